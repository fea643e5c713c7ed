#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mirtpng.h"

namespace {

using Bytes = std::vector<uint8_t>;

MirtPNGColorMode mode_of(MirtPNGColorType type, unsigned depth, bool key = false) {
  MirtPNGColorMode m;
  m.colortype = type;
  m.bitdepth = depth;
  m.key_defined = key ? 1 : 0;
  return m;
}

struct Filtered {
  unsigned error;
  Bytes data;
};

Filtered run_filter(const Bytes& img, unsigned w, unsigned h, const MirtPNGColorMode& mode, unsigned strategy,
                    bool predict = true, const uint8_t* predefined = nullptr) {
  MirtPNGEncoderSettings s;
  s.filter_strategy = strategy;
  s.predict_transparent = predict ? 1 : 0;
  s.predefined_filters = predefined;
  const size_t linebytes = (size_t{w} * mirtpng_get_bpp(&mode) + 7) / 8;
  Filtered f{0, Bytes(h * (linebytes + 1), 0xCD)};
  f.error = mirtpng_filter(f.data.data(), img.data(), w, h, &mode, &s, false);
  return f;
}

Bytes ramp(size_t n, unsigned mul) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * mul + (i / 7) * 13);
  return b;
}

// Strategies that choose per row; the trial ones measure with the deflate.
const unsigned kAdaptive[] = {LFS_TRIAL_FILTERED, LFS_MINSUM,          LFS_ENTROPY,
                              LFS_TRIAL_RLE,      LFS_INCREMENTAL_FILTERED, LFS_INCREMENTAL_RLE,
                              LFS_INCREMENTAL_RLE_FAST, LFS_TRIAL_RLE_FAST};

TEST(Filter, ErrorsAndFixedChoices) {
  const auto rgba = mode_of(LCT_RGBA, 8);
  const Bytes img = ramp(4 * 5 * 3, 7);
  const uint8_t bad_list[] = {1, 5, 0};
  EXPECT_EQ(run_filter(img, 5, 3, rgba, 14).error, 88u);
  EXPECT_EQ(run_filter(img, 5, 3, rgba, LFS_PREDEFINED, true, nullptr).error, 88u);
  EXPECT_EQ(run_filter(img, 5, 3, rgba, LFS_PREDEFINED, true, bad_list).error, 88u);
  MirtPNGColorMode odd = rgba;
  odd.colortype = static_cast<MirtPNGColorType>(7);
  EXPECT_EQ(run_filter(img, 5, 3, odd, LFS_NONE).error, 31u);
  odd.colortype = static_cast<MirtPNGColorType>(1);
  EXPECT_EQ(run_filter(img, 5, 3, odd, LFS_NONE).error, 31u);

  // Up on a single row: the row is written unchanged.
  const Bytes row = ramp(4 * 5, 11);
  Filtered up = run_filter(row, 5, 1, rgba, LFS_UP);
  ASSERT_EQ(up.error, 0u);
  EXPECT_EQ(up.data[0], 2);
  EXPECT_EQ(Bytes(up.data.begin() + 1, up.data.end()), row);

  // Predefined types, and an all-zero image under the residual sum: type 0.
  const uint8_t list[] = {4, 0, 3};
  Filtered pre = run_filter(img, 5, 3, rgba, LFS_PREDEFINED, true, list);
  ASSERT_EQ(pre.error, 0u);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(pre.data[y * 21], list[y]);
  Filtered zero = run_filter(Bytes(4 * 5 * 3, 0), 5, 3, rgba, LFS_MINSUM);
  ASSERT_EQ(zero.error, 0u);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(zero.data[y * 21], 0);
}

TEST(Filter, PredictionOnlyWhereItMayApply) {
  // Opaque image: prediction changes nothing.
  const Bytes opaque = [] {
    Bytes b = ramp(4 * 6 * 4, 5);
    for (size_t i = 3; i < b.size(); i += 4) b[i] = 255;
    return b;
  }();
  // Half the pixels transparent with varied colours.
  const Bytes holes = [] {
    Bytes b = ramp(4 * 6 * 4, 9);
    for (size_t i = 3; i < b.size(); i += 8) b[i] = 0;
    return b;
  }();
  for (unsigned strategy : kAdaptive) {
    const auto rgba = mode_of(LCT_RGBA, 8);
    Filtered on = run_filter(opaque, 6, 4, rgba, strategy, true);
    Filtered off = run_filter(opaque, 6, 4, rgba, strategy, false);
    ASSERT_EQ(on.error, 0u) << strategy;
    EXPECT_EQ(on.data, off.data) << "opaque, strategy " << strategy;

    // A colour key or 16-bit samples turn prediction off.
    const auto keyed = mode_of(LCT_RGBA, 8, true);
    EXPECT_EQ(run_filter(holes, 6, 4, keyed, strategy, true).data, run_filter(holes, 6, 4, keyed, strategy, false).data)
        << "keyed, strategy " << strategy;
    const auto wide = mode_of(LCT_RGBA, 16);
    EXPECT_EQ(run_filter(holes, 3, 4, wide, strategy, true).data, run_filter(holes, 3, 4, wide, strategy, false).data)
        << "16-bit, strategy " << strategy;
  }
  // Everything transparent under the entropy estimate: type 0, rows of zeros.
  Bytes clear = ramp(4 * 6 * 4, 3);
  for (size_t i = 3; i < clear.size(); i += 4) clear[i] = 0;
  Filtered f = run_filter(clear, 6, 4, mode_of(LCT_RGBA, 8), LFS_ENTROPY, true);
  ASSERT_EQ(f.error, 0u);
  EXPECT_EQ(f.data, Bytes(f.data.size(), 0));
}

TEST(Filter, PredictTransparentByType) {
  // Row: opaque (10,20,30,255), transparent (1,2,3,0), transparent (4,5,6,0).
  // Row above: (100,110,120,255), (50,60,70,255), (8,9,10,255).
  const Bytes row = {10, 20, 30, 255, 1, 2, 3, 0, 4, 5, 6, 0};
  const Bytes above = {100, 110, 120, 255, 50, 60, 70, 255, 8, 9, 10, 255};
  struct Case {
    unsigned type;
    bool with_above, sub_paeth;
    Bytes want;
  };
  const Case cases[] = {
      {1, true, false, row},
      {4, true, false, row},
      {1, true, true, {10, 20, 30, 255, 10, 20, 30, 0, 10, 20, 30, 0}},
      {2, true, false, {10, 20, 30, 255, 50, 60, 70, 0, 8, 9, 10, 0}},
      {2, false, false, {10, 20, 30, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Average: (left + above) >> 1, the left being the already predicted pixel.
      {3, true, false, {10, 20, 30, 255, 30, 40, 50, 0, 19, 24, 30, 0}},
      {3, false, false, {10, 20, 30, 255, 5, 10, 15, 0, 2, 5, 7, 0}},
      // Paeth of (left, above, upper left): pixel 1 -> (10,20,30) vs ... computed per channel.
      {4, true, true, {10, 20, 30, 255, 10, 20, 30, 0, 8, 9, 10, 0}},
      {4, false, true, {10, 20, 30, 255, 10, 20, 30, 0, 10, 20, 30, 0}},
  };
  for (const Case& c : cases) {
    Bytes r = row;
    mirtpng_predict_transparent(r.data(), c.with_above ? above.data() : nullptr, r.size(), c.type, c.sub_paeth);
    EXPECT_EQ(r, c.want) << "type " << c.type << " above " << c.with_above << " sub/paeth " << c.sub_paeth;
  }
  // First pixel transparent: Sub and Paeth without a row above zero it.
  Bytes first = {7, 8, 9, 0};
  mirtpng_predict_transparent(first.data(), nullptr, 4, 1, true);
  EXPECT_EQ(first, Bytes(4, 0));
}

}  // namespace

#include "zdeflate.h"

namespace {

// Raw DEFLATE size of the given pieces, fed one call each and finished,
// written for real by the project's deflate.
uint64_t written_size(const std::vector<Bytes>& pieces, int level, int window_bits, const int tune[4]) {
  z_stream z{};
  EXPECT_EQ(deflateInit2_(&z, level, Z_DEFLATED, window_bits, 9, level == 9 ? Z_FILTERED : Z_RLE, ZDEFLATE_VERSION,
                          static_cast<int>(sizeof(z_stream))),
            Z_OK);
  deflateTune(&z, tune[0], tune[1], tune[2], tune[3]);
  Bytes out(1 << 20);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    z.next_in = const_cast<uint8_t*>(pieces[i].data());
    z.avail_in = static_cast<uInt>(pieces[i].size());
    deflate(&z, i + 1 == pieces.size() ? Z_FINISH : Z_NO_FLUSH);
  }
  const uint64_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

int window_bits(uint64_t bytes) {
  int log2 = 0;
  while ((uint64_t{2} << log2) <= bytes) ++log2;
  return -std::max(9, std::min(15, log2 + 1));
}

// The trial strategies pick, per row, the type whose filtered row alone
// deflates smallest (lower type on ties); the incremental ones the type that
// makes the whole stream so far smallest (higher type on ties). Judged here
// with streams that are really written.
TEST(Filter, MeasuredStrategiesPickTheSmallestStream) {
  struct Case {
    unsigned strategy;
    int level;
    int tune[4];
    bool incremental;
  };
  const Case cases[] = {{LFS_TRIAL_FILTERED, 9, {4, 32, 32, 25}, false},
                        {LFS_TRIAL_RLE, 1, {4, 32, 32, 25}, false},
                        {LFS_TRIAL_RLE_FAST, 1, {1, 8, 8, 24}, false},
                        {LFS_INCREMENTAL_FILTERED, 9, {4, 32, 32, 25}, true},
                        {LFS_INCREMENTAL_RLE, 1, {4, 32, 32, 25}, true},
                        {LFS_INCREMENTAL_RLE_FAST, 1, {1, 8, 8, 24}, true}};
  const unsigned w = 37, h = 12;
  Bytes img(3 * w * h);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < 3 * w; ++x)
      img[y * 3 * w + x] = static_cast<uint8_t>((x * x / 7 + y * 5) ^ ((x + y) % 9 == 0 ? 0x55 : 0));
  const auto rgb = mode_of(LCT_RGB, 8);
  const size_t linebytes = 3 * w;
  for (const Case& c : cases) {
    Filtered f = run_filter(img, w, h, rgb, c.strategy);
    ASSERT_EQ(f.error, 0u);
    std::vector<Bytes> stream;  // the chosen scanlines so far
    for (unsigned y = 0; y < h; ++y) {
      const uint8_t* prev = y ? &img[(y - 1) * linebytes] : nullptr;
      uint64_t best = UINT64_MAX;
      unsigned want = 0;
      Bytes chosen;
      for (unsigned k = 0; k < 5; ++k) {
        const unsigned type = c.incremental ? 4 - k : k;
        Bytes line(linebytes + 1);
        line[0] = static_cast<uint8_t>(type);
        mirtpng_filter_scanline(line.data() + 1, &img[y * linebytes], prev, linebytes, 3, type);
        uint64_t size;
        if (c.incremental) {
          std::vector<Bytes> pieces = stream;
          pieces.push_back(line);
          size = written_size(pieces, c.level, window_bits(uint64_t{linebytes + 1} * h), c.tune);
        } else {
          size = written_size({Bytes(line.begin() + 1, line.end())}, c.level, window_bits(linebytes), c.tune);
        }
        if (size < best) best = size, want = type, chosen = line;
      }
      ASSERT_EQ(f.data[y * (linebytes + 1)], want) << "strategy " << c.strategy << " row " << y;
      stream.push_back(chosen);
    }
  }
}

}  // namespace
