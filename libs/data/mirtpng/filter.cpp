// Row filters: each scanline gets a PNG filter type chosen by the encoder's
// filter strategy, and fully transparent RGBA pixels may take the colour the
// chosen filter predicts so that they cost next to nothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mirtpng.h"
#include "filter_trial.h"
#include "memory_failures.h"

namespace {

// Paeth predictor from left a, above b and upper-left c: it returns whichever is closest to a + b
// - c, with ties going to a, then b. Example: a 10, b 20, c 15 give p 15 and distances 5, 5, 0, so
// c.
uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// Zeroes every fully transparent pixel: the candidate for filter type None.
void clear_transparent(uint8_t* row, size_t length) {
  // Steps one whole 4-byte pixel at a time; i + 3 < length keeps a trailing partial pixel out of
  // reach.
  for (size_t i = 0; i + 3 < length; i += 4)
    if (row[i + 3] == 0) std::memset(row + i, 0, 4);
}

// Cost for the minimum-sum strategy: raw bytes for type 0; for other types each byte counts as the
// magnitude of a signed residual, so 250 counts 5 and 3 counts 3.
uint64_t minsum(const uint8_t* data, size_t n, unsigned type) {
  uint64_t sum = 0;
  if (type == 0) {
    for (size_t i = 0; i < n; ++i) sum += data[i];
  } else {
    for (size_t i = 0; i < n; ++i) sum += data[i] < 128 ? data[i] : 255 - data[i];
  }
  return sum;
}

// Entropy estimate in single precision with a polynomial log2, evaluated in
// a fixed order so that the choice is the same on every build.
float entropy(const uint8_t* data, size_t n, unsigned type) {
  uint32_t count[256] = {};
  for (size_t i = 0; i < n; ++i) ++count[data[i]];
  // The filter type byte belongs to the scanline, so it enters the histogram and the total becomes
  // n + 1.
  ++count[type];
  const float inv = 1.0f / static_cast<float>(n + 1);
  float sum = 0.0f;
  for (unsigned v = 0; v < 256; ++v) {
    if (count[v] == 0) continue;
    const float p = inv * static_cast<float>(count[v]);
    // x = 1/p is brought into (1, 2] by dividing by 16 and then by 2, with e counting the
    // halvings; the polynomial, scaled by 1/ln 2, gives log2 of what is left. Example: p 1/64
    // gives x 64, then 4 with e 4, then 2 with e 5, so 6 bits.
    float x = 1.0f / p;
    int e = 0;
    while (x > 32.0f) x *= 0.0625f, e += 4;
    while (x > 2.0f) x *= 0.5f, e += 1;
    const float l = (x * (x * x * 0.33333334f + 3.0f) + (-1.83333f - 1.5f * x * x)) * 1.442695f + static_cast<float>(e);
    // Summing p times log2(1/p) gives the Shannon entropy in bits per byte.
    sum += l * p;
  }
  return sum;
}

}  // namespace

void mirtpng_filter_scanline(uint8_t* out, const uint8_t* row, const uint8_t* prev, size_t linebytes,
                             size_t bytewidth, unsigned type) {
  // bw caps the first-pixel span at the row length, so the first-pixel loops never run past
  // linebytes.
  const size_t bw = std::min(bytewidth, linebytes);
  switch (type) {
    case 0: std::memcpy(out, row, linebytes); break;
    case 1:
      // The first pixel has no left neighbour, which counts as zero, so its bytes pass through
      // unchanged.
      std::memcpy(out, row, bw);
      for (size_t i = bw; i < linebytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bytewidth]);
      break;
    case 2:
      if (prev) {
        for (size_t i = 0; i < linebytes; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
      } else {
        // With no row above, Up predicts zero and the row is copied.
        std::memcpy(out, row, linebytes);
      }
      break;
    case 3:
      if (prev) {
        // The sum is formed in int before the shift, so left + above (up to 510) does not wrap;
        // the leftmost pixel averages zero with the byte above.
        for (size_t i = 0; i < bw; ++i) out[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
        for (size_t i = bw; i < linebytes; ++i)
          out[i] = static_cast<uint8_t>(row[i] - ((row[i - bytewidth] + prev[i]) >> 1));
      } else {
        std::memcpy(out, row, bw);
        for (size_t i = bw; i < linebytes; ++i) out[i] = static_cast<uint8_t>(row[i] - (row[i - bytewidth] >> 1));
      }
      break;
    case 4:
      if (prev) {
        for (size_t i = 0; i < bw; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
        for (size_t i = bw; i < linebytes; ++i)
          out[i] = static_cast<uint8_t>(row[i] - paeth(row[i - bytewidth], prev[i], prev[i - bytewidth]));
      } else {
        // Above and upper-left count as zero, so Paeth predicts the left byte.
        std::memcpy(out, row, bw);
        for (size_t i = bw; i < linebytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bytewidth]);
      }
      break;
    default: break;
  }
}

void mirtpng_predict_transparent(uint8_t* row, const uint8_t* prev, size_t length, unsigned type,
                                 bool predict_sub_paeth) {
  // Without predict_sub_paeth, Sub and Paeth leave transparent pixels as they are.
  if ((type == 1 || type == 4) && !predict_sub_paeth) return;
  // Works left to right and in place, so left points at an already predicted pixel and a run of
  // transparent pixels carries one colour along.
  for (size_t i = 0; i + 3 < length; i += 4) {
    if (row[i + 3] != 0) continue;
    uint8_t* px = row + i;
    const bool first = i == 0;
    const uint8_t* left = first ? nullptr : px - 4;
    const uint8_t* up = prev ? prev + i : nullptr;
    switch (type) {
      case 1:
      case 4:
        if (type == 4 && up) {
          if (first) {
            // With the left and upper-left bytes zero, Paeth picks the byte above, so the first
            // pixel copies it.
            std::memcpy(px, up, 3);
          } else {
            // up[c - 4] is the upper-left pixel's byte; only RGB changes and alpha stays 0.
            for (int c = 0; c < 3; ++c) px[c] = paeth(left[c], up[c], up[c - 4]);
          }
        } else if (first) {
          std::memset(px, 0, 4);
        } else {
          std::memcpy(px, left, 3);
        }
        break;
      case 2:
        if (up)
          std::memcpy(px, up, 3);
        else
          std::memset(px, 0, 4);
        break;
      case 3:
        if (up) {
          // With no left pixel, Average halves the byte above, as filter_scanline does for the
          // first pixel.
          for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(first ? up[c] >> 1 : (left[c] + up[c]) >> 1);
        } else if (first) {
          std::memset(px, 0, 4);
        } else {
          for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(left[c] >> 1);
        }
        break;
      default: break;
    }
  }
}

unsigned mirtpng_filter(uint8_t* out, const uint8_t* in, unsigned w, unsigned h, const MirtPNGColorMode* mode,
                        const MirtPNGEncoderSettings* settings, bool predict_sub_paeth) {
  // 31 is MIRTPNG_ERR_COLOR_TYPE; types 1 and 5 pass this test but have 0 channels, so they fail
  // at bpp.
  if (mode->colortype > 6) return 31;
  const uint64_t bpp = uint64_t{mirtpng_get_num_channels(mode->colortype)} * mode->bitdepth;
  if (bpp == 0) return 31;
  const unsigned strategy = settings->filter_strategy;
  // 88 is MIRTPNG_ERR_FILTER_STRATEGY, for strategy numbers past 13.
  if (strategy > LFS_TRIAL_RLE_FAST) return 88;
  // An empty image has no scanlines, so nothing is written and the call succeeds.
  if (w == 0 || h == 0) return 0;
  // Bytes per whole pixel, at least 1: bpp 1 gives 1, and 16-bit RGBA (64 bits) gives 8.
  const size_t bytewidth = static_cast<size_t>((bpp + 7) / 8);
  // Packed row bytes, rounded up: w 3 at 2 bits gives (6 + 7) / 8 = 1.
  const size_t linebytes = static_cast<size_t>((uint64_t{w} * bpp + 7) / 8);
  const size_t stride = linebytes + 1;

  // Strategies 0 to 4 use their own number as the filter type on every row, with no prediction and
  // no measuring.
  if (strategy <= LFS_PAETH || strategy == LFS_PREDEFINED) {
    if (strategy == LFS_PREDEFINED && !settings->predefined_filters) return 88;
    const uint8_t* prev = nullptr;
    for (size_t y = 0; y < h; ++y) {
      // predefined_filters must hold one entry per row, h in all.
      const unsigned type = strategy == LFS_PREDEFINED ? settings->predefined_filters[y] : strategy;
      // A type outside 0..4 would make a stream that no decoder accepts.
      if (type > 4) return 88;
      const uint8_t* row = in + y * linebytes;
      out[y * stride] = static_cast<uint8_t>(type);
      mirtpng_filter_scanline(out + y * stride + 1, row, prev, linebytes, bytewidth, type);
      prev = row;
    }
    return 0;
  }

  // Prediction applies only to 8-bit RGBA without a colour key, the 4-byte layout that
  // predict_transparent and clear_transparent assume.
  const bool predict = settings->predict_transparent && mode->colortype == 6 && mode->bitdepth == 8 &&
                       !mode->key_defined;
  enum class Measure { MinSum, Entropy, Trial, Incremental };
  Measure measure = Measure::Trial;
  if (strategy == LFS_MINSUM) measure = Measure::MinSum;
  if (strategy == LFS_ENTROPY) measure = Measure::Entropy;
  if (strategy >= LFS_INCREMENTAL_FILTERED && strategy <= LFS_INCREMENTAL_RLE_FAST) measure = Measure::Incremental;

  std::vector<uint8_t> candidates, cand_rows, prev_pred, cur_pred;
  try {
    // One slot of linebytes per filter type, indexed by type.
    candidates.resize(5 * linebytes);
    if (predict) {
      cand_rows.resize(5 * linebytes);
      prev_pred.resize(linebytes);
      cur_pred.resize(linebytes);
    }
  } catch (const std::bad_alloc&) {
    return 83;
  }

  RowSizerPtr sizer;
  if (measure == Measure::Trial || measure == Measure::Incremental) {
    sizer = row_sizer_create(strategy, linebytes, h);
    if (!sizer) return 83;
  }

  const uint8_t* prev = nullptr;  // the row above, as it was filtered (predicted when predicting)
  for (size_t y = 0; y < h; ++y) {
    // Rows measured by trial compression are slow: once memory ran out in
    // the file's work, whose result can no longer be written, stop here.
    if (sizer && memory_failure_noted_here()) return MIRTPNG_ERR_MEMORY;
    const uint8_t* row = in + y * linebytes;
    uint8_t* dest = out + y * stride;
    // The row a candidate filters: the input row, or its prediction for that
    // candidate's filter type.
    auto candidate_row = [&](unsigned type) -> const uint8_t* {
      if (!predict) return row;
      uint8_t* r = cand_rows.data() + type * linebytes;
      std::memcpy(r, row, linebytes);
      if (type == 0)
        clear_transparent(r, linebytes);
      else
        mirtpng_predict_transparent(r, prev, linebytes, type, predict_sub_paeth);
      return r;
    };

    unsigned best = 0;
    if (measure == Measure::Incremental) {
      uint64_t best_size = UINT64_MAX;
      // Candidates are filtered straight into dest with their type byte and measured as whole
      // scanlines against the running stream; trying 4 down to 0 with a strict less-than lets the
      // higher type win ties.
      for (int type = 4; type >= 0; --type) {
        const uint8_t* r = candidate_row(static_cast<unsigned>(type));
        dest[0] = static_cast<uint8_t>(type);
        mirtpng_filter_scanline(dest + 1, r, prev, linebytes, bytewidth, static_cast<unsigned>(type));
        const uint64_t size = row_sizer_measure(sizer.get(), dest, stride);
        if (size < best_size) best_size = size, best = static_cast<unsigned>(type);
      }
    } else {
      uint64_t best_int = UINT64_MAX;
      float best_float = 0.0f;
      // Ascending with a strict less-than: type 0 seeds the best, and ties keep the lower type.
      for (unsigned type = 0; type < 5; ++type) {
        uint8_t* filtered = candidates.data() + type * linebytes;
        mirtpng_filter_scanline(filtered, candidate_row(type), prev, linebytes, bytewidth, type);
        if (measure == Measure::Entropy) {
          const float e = entropy(filtered, linebytes, type);
          if (type == 0 || e < best_float) best_float = e, best = type;
        } else {
          const uint64_t m = measure == Measure::MinSum ? minsum(filtered, linebytes, type)
                                                        : row_sizer_measure(sizer.get(), filtered, linebytes);
          if (type == 0 || m < best_int) best_int = m, best = type;
        }
      }
    }

    const uint8_t* chosen = row;
    // The next row reuses the cand_rows slots, so the chosen prediction is kept in cur_pred.
    if (predict) {
      // The chosen prediction becomes the row above the next scanline.
      std::memcpy(cur_pred.data(), candidate_row(best), linebytes);
      chosen = cur_pred.data();
    }
    dest[0] = static_cast<uint8_t>(best);
    if (measure == Measure::Incremental) {
      // dest still holds the last candidate tried (type 0), so the chosen row is filtered again
      // before it joins the running stream that later rows are measured against.
      mirtpng_filter_scanline(dest + 1, chosen, prev, linebytes, bytewidth, best);
      row_sizer_append(sizer.get(), dest, stride);
    } else {
      // The other measures kept every candidate, so the chosen one is copied as it stands.
      std::memcpy(dest + 1, candidates.data() + best * linebytes, linebytes);
    }
    if (predict) {
      // The swap keeps this row's prediction as prev while cur_pred's buffer is reused, so the
      // next row is filtered against the pixels the decoder will see rather than the input.
      std::swap(prev_pred, cur_pred);
      prev = prev_pred.data();
    } else {
      prev = row;
    }
  }
  return 0;
}
