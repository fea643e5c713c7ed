// Size measures of blocks in bits: fixed blocks exactly, dynamic blocks from
// smoothed code lengths plus the code-length tree under its run-length flags.
#include <algorithm>
#include <cstdlib>

#include "zopfli_internal.h"

// The fixed-code size uses 8 bits per symbol as the base. Literals from 144 up add 1 bit. A length
// code (7 or 8 bits) plus a 5-bit distance code is 12 or 13 bits, so it adds 4 or 5. The 10 bits
// are the 3 header bits plus the 7-bit end code.
double ZopfliFixedBlockSize(const uint16_t* litlens, const uint16_t* dists, size_t count) {
  double bits = 8.0 * static_cast<double>(count) + 10;
  for (size_t i = 0; i < count; ++i) {
    if (dists[i] == 0) {
      // Fixed literal codes are 9 bits from 144 up.
      if (litlens[i] >= 144) bits += 1;
    } else {
      // Lengths from 115 up fall on the 8-bit length codes.
      bits += (litlens[i] < 115 ? 4 : 5) + ZopfliLengthExtraBits(litlens[i]) +
              ZopfliDistanceExtraBits(dists[i]);
    }
  }
  return bits;
}

// Data cost under given code lengths: count × (length + extra bits). Symbols 286 and 287 and
// distances 30 and 31 are never priced.
double ZopfliHistogramDataBits(const uint64_t* ll_counts, const uint64_t* d_counts,
                               const uint32_t* ll_lengths, const uint32_t* d_lengths) {
  double bits = 0;
  for (int i = 0; i <= 285; ++i) {
    bits += static_cast<double>(ll_counts[i]) * (ll_lengths[i] + (i > 256 ? ZopfliLengthSymbolExtraBits(i) : 0));
  }
  for (int i = 0; i <= 29; ++i) {
    bits += static_cast<double>(d_counts[i]) * (d_lengths[i] + ZopfliDistSymbolExtraBits(i));
  }
  return bits;
}

// Lengths come from smoothed copies of the counts, which can make the tree cheaper to send, but
// the data is priced with the true counts; the output arrays receive the lengths.
double ZopfliDynamicEstimate(const uint64_t* ll_counts, const uint64_t* d_counts,
                             uint32_t* ll_lengths, uint32_t* d_lengths) {
  uint64_t ll[288], d[32];
  std::copy(ll_counts, ll_counts + 288, ll);
  std::copy(d_counts, d_counts + 32, d);
  ZopfliRleSmoothCounts(32, d);
  ZopfliRleSmoothCounts(288, ll);
  ZopfliLimitedCodeLengths(ll, 288, 15, ll_lengths);
  ZopfliLimitedCodeLengths(d, 32, 15, d_lengths);
  return ZopfliHistogramDataBits(ll_counts, d_counts, ll_lengths, d_lengths);
}

double ZopfliCalculateBlockSize(const uint16_t* litlens, const uint16_t* dists, size_t lstart,
                                size_t lend, int btype, int tree_search, int packed) {
  // The fixed-code path reads the arrays directly, so packed data is refused there.
  if (btype == 1) {
    ZOPFLI_CHECK(!packed);
    return ZopfliFixedBlockSize(litlens + lstart, dists + lstart, lend - lstart);
  }
  uint64_t ll_counts[288], d_counts[32];
  ZopfliStoreHistogram(litlens, dists, lstart, lend, ll_counts, d_counts, packed);
  uint32_t ll_lengths[288], d_lengths[32];
  const double data = ZopfliDynamicEstimate(ll_counts, d_counts, ll_lengths, d_lengths);
  int combo;
  // combo is not used here; the + 3 is the block header.
  return data + ZopfliTreeSize(ll_lengths, d_lengths, tree_search, &combo) + 3;
}

// Ensures at least two of the 30 distance codes have a length: none used sets codes 0 and 1, one
// used adds code 1, or code 0 if the used code is not 0.
void ZopfliPatchDistanceCodes(uint32_t* d_lengths) {
  int used = 0;
  for (int i = 0; i < 30; ++i) used += d_lengths[i] != 0;
  if (used == 0) {
    d_lengths[0] = d_lengths[1] = 1;
  } else if (used == 1) {
    d_lengths[d_lengths[0] ? 1 : 0] = 1;
  }
}

double ZopfliTreeSize(const uint32_t* ll_lengths, uint32_t* d_lengths, int effort, int* combo) {
  ZopfliPatchDistanceCodes(d_lengths);
  // Effort 0 prices only combo 7, with repeat symbols 16, 17 and 18 all on and no splits.
  if (effort == 0) {
    *combo = 7;
    return ZopfliTreeBits(ll_lengths, d_lengths, 1, 1, 1, 0, 0);
  }
  return ZopfliTreeSearch(ll_lengths, d_lengths, effort, combo);
}

// Combo bits: 1 is use_16, 2 is use_17, 4 is use_18, 8 is split8, 16 is split7. Effort 1 tries
// combos 0 to 7, effort 2 and up tries all 32; the first smallest wins.
double ZopfliTreeSearch(const uint32_t* ll_lengths, const uint32_t* d_lengths, int effort, int* combo) {
  double best = 0;
  int bestc = -1;
  const int last = effort >= 2 ? 31 : 7;
  for (int c = 0; c <= last; ++c) {
    if (!(c & 1) && (c & 24)) continue;  // split flags need use_16
    const double size = ZopfliTreeBits(ll_lengths, d_lengths, c & 1, (c >> 1) & 1, (c >> 2) & 1,
                                       (c >> 3) & 1, (c >> 4) & 1);
    if (bestc < 0 || size < best) {
      best = size;
      bestc = c;
    }
  }
  // Effort 1 also prices use_16 with both splits on.
  if (effort == 1) {
    const double size = ZopfliTreeBits(ll_lengths, d_lengths, 1, 0, 0, 1, 1);
    if (size < best) {
      best = size;
      bestc = 9;  // written with split7 as well
    }
  }
  *combo = bestc;
  return best;
}

// Each entry of symbols is a code-length symbol in its low bits with its repeat value from bit 8.
// hlit and hdist drop trailing zero lengths but stay at least 257 and 1.
void ZopfliTreeSymbols(const uint32_t* ll_lengths, const uint32_t* d_lengths, int use_16, int use_17,
                       int use_18, int split8, int split7, std::vector<uint32_t>* symbols,
                       int* hlit_out, int* hdist_out) {
  int hlit = 257;
  for (int i = 285; i >= 257; --i)
    if (ll_lengths[i]) {
      hlit = i + 1;
      break;
    }
  int hdist = 1;
  for (int i = 29; i >= 1; --i)
    if (d_lengths[i]) {
      hdist = i + 1;
      break;
    }
  uint32_t seq[286 + 30];
  const int total = hlit + hdist;
  for (int i = 0; i < hlit; ++i) seq[i] = ll_lengths[i];
  for (int i = 0; i < hdist; ++i) seq[hlit + i] = d_lengths[i];
  symbols->clear();
  auto single = [&](uint32_t v, int times) {
    for (int t = 0; t < times; ++t) symbols->push_back(v);
  };
  for (int i = 0; i < total;) {
    const uint32_t v = seq[i];
    int run = 1;
    if (use_16 || (v == 0 && (use_17 || use_18))) {
      // The last length of the sequence always stands alone.
      while (i + run < total - 1 && seq[i + run] == v) ++run;
    }
    i += run;
    if (v == 0 && run >= 3) {
      if (use_18) {
        // Symbol 18 takes 11 to 138 zeros; 140 zeros give one 18 for 138, and the 2 left fall
        // through.
        while (run > 10) {
          const int t = std::min(run, 138);
          symbols->push_back(18 | static_cast<uint32_t>(t - 11) << 8);
          run -= t;
        }
      }
      if (use_17) {
        // Symbol 17 takes 3 to 10 zeros; a remainder of 1 or 2 goes out as plain zeros.
        while (run > 2) {
          const int t = std::min(run, 10);
          symbols->push_back(17 | static_cast<uint32_t>(t - 3) << 8);
          run -= t;
        }
        single(0, run);
        continue;
      }
    }
    // Symbol 16 repeats the previous symbol, so one explicit copy comes first, then repeats of 3
    // to 6.
    if (run >= 4 && use_16) {
      single(v, 1);
      int r = run - 1;
      // Without splits, 8 repeats become 6 plus two plain copies and 7 become 6 plus one; the
      // splits send 4 + 4 or 4 + 3 as two repeat symbols instead.
      if ((split8 && r == 8) || (split7 && r == 7)) {
        symbols->push_back(16 | static_cast<uint32_t>(4 - 3) << 8);
        symbols->push_back(16 | static_cast<uint32_t>(r - 4 - 3) << 8);
        continue;
      }
      while (r > 2) {
        const int t = std::min(r, 6);
        symbols->push_back(16 | static_cast<uint32_t>(t - 3) << 8);
        r -= t;
      }
      single(v, r);
      continue;
    }
    single(v, run);
  }
  *hlit_out = hlit;
  *hdist_out = hdist;
}

double ZopfliTreeBits(const uint32_t* ll_lengths, const uint32_t* d_lengths, int use_16, int use_17,
                      int use_18, int split8, int split7) {
  std::vector<uint32_t> symbols;
  int hlit, hdist;
  ZopfliTreeSymbols(ll_lengths, d_lengths, use_16, use_17, use_18, split8, split7, &symbols, &hlit, &hdist);
  uint64_t counts[19] = {0};
  // The mask 31 drops the repeat values kept from bit 8 up, leaving symbols 0 to 18.
  for (uint32_t s : symbols) counts[s & 31]++;
  uint32_t lengths[19];
  ZopfliLimitedCodeLengths(counts, 19, 7, lengths);
  int hclen = 19;
  while (hclen > 4 && counts[kCodeLengthOrder[hclen - 1]] == 0) --hclen;
  // 14 bits for the HLIT, HDIST and HCLEN fields, plus 3 bits per code-length code length sent.
  double bits = 14 + 3.0 * hclen;
  for (int i = 0; i < 19; ++i) bits += static_cast<double>(counts[i]) * lengths[i];
  // Extra bits of the repeat symbols: 2 for 16, 3 for 17, 7 for 18.
  bits += 2.0 * counts[16] + 3.0 * counts[17] + 7.0 * counts[18];
  return bits;
}

namespace {

// Flags the counts[0, length) that stand in runs the code-length code repeats
// cheaply as they are (5+ zeros, 7+ of another value); smoothing keeps them.
std::vector<uint8_t> runs_to_keep(const uint64_t* counts, int length) {
  // Example: counts {0, 0, 0, 0, 0, 3} flag the five zeros, while a run of six 3s would stay
  // unflagged.
  std::vector<uint8_t> good(static_cast<size_t>(length), 0);
  uint64_t symbol = counts[0];
  int stride = 0;
  // The pass reaches i == length so that the last run is judged too.
  for (int i = 0; i <= length; ++i) {
    if (i == length || counts[i] != symbol) {
      if ((symbol == 0 && stride >= 5) || (symbol != 0 && stride >= 7)) {
        for (int k = 0; k < stride; ++k) good[i - k - 1] = 1;
      }
      stride = 1;
      if (i != length) symbol = counts[i];
    } else {
      ++stride;
    }
  }
  return good;
}

// Sets the stride counts ending before end to their rounded mean (1 rather
// than 0 when any was nonzero); strides shorter than 4 stay as they are.
void flatten_stride(uint64_t* counts, int end, int64_t stride, int64_t sum) {
  if (stride < 4) return;
  // Rounded mean: sum 10 over stride 4 gives (10 + 2) / 4 = 3.
  int64_t v = (sum + stride / 2) / stride;
  if (v == 0 && sum != 0) v = 1;
  for (int64_t k = 0; k < stride; ++k) counts[end - k - 1] = static_cast<uint64_t>(v);
}

}  // namespace

void ZopfliRleSmoothCounts(int n, uint64_t* counts) {
  // Trailing zero counts are left untouched, so smoothing never makes unused symbols used.
  int length = n;
  while (length > 0 && counts[length - 1] == 0) --length;
  if (length == 0) return;
  const std::vector<uint8_t> good = runs_to_keep(counts, length);
  // Signed 64-bit: 256 × count overflows 32 bits above 8.39M.
  auto c = [&](int i) -> int64_t { return i < length ? static_cast<int64_t>(counts[i]) : 0; };
  int64_t stride = 0, sum = 0;
  // Values are scaled by 256 for fixed-point comparison. Example: counts 10, 10, 11 give a limit
  // of 7936 / 3 + 420 = 3065; a count of 10 scales to 2560, which lies 505 away, under 1240, so it
  // joins the stride.
  int64_t limit = 256 * (c(0) + c(1) + c(2)) / 3 + 420;
  for (int i = 0; i <= length; ++i) {
    // A stride ends at a kept run, just after one, at the end, or when the count strays too far
    // from the limit.
    if (i == length || good[i] || (i > 0 && good[i - 1]) || std::llabs(256 * c(i) - limit) >= 1240) {
      flatten_stride(counts, i, stride, sum);
      stride = 1;
      sum = c(i);
      // The new limit is the scaled mean of the next three counts plus the bias, or the count
      // itself near the end.
      limit = i + 2 < length ? 256 * (c(i) + c(i + 1) + c(i + 2)) / 3 + 420 : 256 * c(i);
    } else {
      ++stride;
      sum += c(i);
      if (stride >= 4) {
        // From four counts on, the limit follows the stride's own rounded, scaled mean.
        limit = (256 * sum + stride / 2) / stride;
        if (stride == 4) limit += 120;
      }
    }
  }
}

void ZopfliStrideSmoothCounts(int n, uint64_t* counts) {
  int length = n;
  while (length > 0 && counts[length - 1] == 0) --length;
  if (length == 0) return;
  const std::vector<uint8_t> good = runs_to_keep(counts, length);
  auto c = [&](int i) -> int64_t { return i < length ? static_cast<int64_t>(counts[i]) : 0; };
  int64_t stride = 0, sum = 0;
  int64_t limit = c(0);
  for (int i = 0; i <= length; ++i) {
    // A stride ends at a kept run or when a count differs from the limit by more than 3.
    if (i == length || good[i] || std::llabs(c(i) - limit) > 3) {
      flatten_stride(counts, i, stride, sum);
      stride = 0;
      sum = 0;
      // The new limit is the rounded mean of the next four counts, or the count itself when fewer
      // than four remain.
      limit = i < length - 3 ? (c(i) + c(i + 1) + c(i + 2) + c(i + 3) + 2) / 4 : c(i);
    }
    // The count at i always joins the stride, the new one included after a break.
    ++stride;
    sum += c(i);
  }
}

// Canonical codes, not bit-reversed; lengths {2, 1, 3, 3} give codes 10, 0, 110 and 111. Zero
// lengths get code 0.
void ZopfliLengthsToCodes(const uint32_t* lengths, int count, int maxbits, uint32_t* codes) {
  uint32_t bl_count[16] = {0};
  uint32_t next_code[16] = {0};
  for (int i = 0; i < count; ++i) {
    ZOPFLI_CHECK(lengths[i] <= static_cast<uint32_t>(maxbits));
    bl_count[lengths[i]]++;
  }
  // Zero lengths are counted and then cleared so that they shift no code.
  bl_count[0] = 0;
  uint32_t code = 0;
  for (int bits = 1; bits <= maxbits; ++bits) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = code;
  }
  for (int i = 0; i < count; ++i) {
    codes[i] = lengths[i] ? next_code[lengths[i]]++ : 0;
  }
}
