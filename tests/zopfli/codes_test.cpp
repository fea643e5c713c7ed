// Package-merge code lengths, smoothing, and measure-equals-write: the bits the
// writer emits match what the size functions predict.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "../deflator/optimal_code_cost.h"
#include "test_support.h"
#include "zopfli_internal.h"

using namespace zopfli_test;

namespace {

// Each case lists counts, a length limit and the expected lengths. One used symbol still gets
// length 1, and two used symbols get 1 each. {1,1,2,4} gives 3,3,2,1 when free, and 2,2,2,2 under
// a limit of 2.
TEST(ZopfliPackageMerge, WorkedCases) {
  struct Case {
    std::vector<uint64_t> counts;
    int maxbits;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {{0, 0, 5, 0}, 15, {0, 0, 1, 0}},
      {{3, 0, 7}, 15, {1, 0, 1}},
      {{1, 1, 2, 4}, 15, {3, 3, 2, 1}},
      {{1, 1, 2, 4}, 2, {2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> len(c.counts.size());
    ZopfliLimitedCodeLengths(c.counts.data(), static_cast<int>(c.counts.size()), c.maxbits, len.data());
    EXPECT_EQ(len, c.want);
  }
  // Nineteen equal counts under a limit of 7 must fill the code exactly: 6 lengths of 5 and 13 of
  // 4 give 6/32 + 26/32 = 1.
  std::vector<uint64_t> eq19(19, 10);
  std::vector<uint32_t> len19(19);
  ZopfliLimitedCodeLengths(eq19.data(), 19, 7, len19.data());
  for (int i = 0; i < 19; ++i) EXPECT_EQ(len19[i], i < 6 ? 5u : 4u) << i;
  // 256 equal counts form a complete balanced tree, so every length is 8.
  std::vector<uint64_t> eq256(256, 3);
  std::vector<uint32_t> len256(256);
  ZopfliLimitedCodeLengths(eq256.data(), 256, 15, len256.data());
  for (uint32_t l : len256) EXPECT_EQ(l, 8u);
}

TEST(ZopfliPackageMerge, RandomHistogramsAreCompleteLimitedAndOptimal) {
  uint32_t seed = 12345;
  // A fixed linear congruential generator keeps every trial reproducible; the shift drops its
  // weakest low bits.
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int trial = 0; trial < 300; ++trial) {
    const int n = trial % 3 == 0 ? 19 : (trial % 3 == 1 ? 32 : 288);
    const int maxbits = n == 19 ? 7 : (trial % 5 == 0 ? 9 : 15);
    std::vector<uint64_t> counts(n);
    int used = 0;
    for (auto& c : counts) {
      const uint32_t r = rnd();
      // About a quarter of symbols are unused. Some get a power of two up to 2^39, which skews the
      // histogram enough to make deep trees and push against the limit.
      c = r % 4 == 0 ? 0 : (r % 7 == 0 ? (uint64_t{1} << (r % 40)) : r % 1000);
      used += c != 0;
    }
    // Histograms with fewer than two used symbols are skipped, since the Kraft sum below is then
    // not 1.
    if (used < 2) continue;
    std::vector<uint32_t> len(n);
    ZopfliLimitedCodeLengths(counts.data(), n, maxbits, len.data());
    double kraft = 0;
    uint64_t cost = 0;
    bool slack = true;
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(len[i], static_cast<uint32_t>(maxbits));
      EXPECT_EQ(len[i] == 0, counts[i] == 0);
      if (len[i]) kraft += std::ldexp(1.0, -static_cast<int>(len[i]));
      cost += counts[i] * len[i];
    }
    // A sum of exactly 1 means the lengths form a complete prefix code.
    EXPECT_DOUBLE_EQ(kraft, 1.0) << trial;
    // With a limit that does not bind, the cost equals plain Huffman's.
    std::vector<uint32_t> free_len(n);
    // A limit of 31 stands in for no limit. If those free lengths already fit maxbits, the limited
    // result must cost the same.
    ZopfliLimitedCodeLengths(counts.data(), n, 31, free_len.data());
    for (uint32_t l : free_len) slack = slack && l <= static_cast<uint32_t>(maxbits);
    if (slack) {
      EXPECT_EQ(cost, optimal_code_cost(counts)) << trial;
    }
    uint64_t free_cost = 0;
    uint32_t deepest = 0;
    for (int i = 0; i < n; ++i) {
      free_cost += counts[i] * free_len[i];
      deepest = std::max(deepest, free_len[i]);
    }
    // The free result is checked against the optimum only when its deepest length stays below 31,
    // where the limit cannot have bound.
    if (deepest < 31) {
      EXPECT_EQ(free_cost, optimal_code_cost(counts)) << trial;
    }
  }
}

// All-zero counts stay zero, and zeros after the last used symbol are not filled by averaging.
TEST(ZopfliSmoothing, KeepsZerosAndTrailingZeros) {
  std::vector<uint64_t> zeros(288, 0);
  ZopfliRleSmoothCounts(288, zeros.data());
  for (uint64_t c : zeros) EXPECT_EQ(c, 0u);
  std::vector<uint64_t> v(32, 0);
  for (int i = 0; i < 10; ++i) v[i] = 100 + i;  // a stride that averages
  v[12] = 5;
  ZopfliRleSmoothCounts(32, v.data());
  for (int i = 13; i < 32; ++i) EXPECT_EQ(v[i], 0u);
  // The zero gap between the averaged stride and the lone count at 12 also stays zero.
  EXPECT_EQ(v[11], 0u);
  // Counts above 8.39M: 256 × count needs more than 32 bits.
  std::vector<uint64_t> big(32, 0);
  // These eight counts average 20000003.5. A result within 4 of that shows the sum did not wrap at
  // 32 bits.
  for (int i = 0; i < 8; ++i) big[i] = 20000000 + i;
  ZopfliRleSmoothCounts(32, big.data());
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(static_cast<double>(big[i]), 20000003.5, 4.0);
}

// Counts the bits written by f from bit position 0.
template <typename F>
size_t bits_written(F f) {
  unsigned char* out = nullptr;
  size_t outsize = 0;
  unsigned char bp = 0;
  ZopfliBitOut o{&out, &outsize, &bp, 0};
  f(&o);
  // bp is the used bit position in the last byte, with 0 meaning that byte is full. For example, 3
  // bytes with bp 5 give 24 - 3 = 21 bits.
  const size_t bits = outsize * 8 - (bp ? 8 - bp : 0);
  std::free(out);
  return bits;
}

TEST(ZopfliMeasure, TreeBitsEqualWrittenBitsForEveryCombination) {
  const Bytes in = filtered_rows(120, 40, 3);
  ZopfliLZ77Store store;
  const Zopflioptions o = options(5, 1, 1);
  ZopfliLZ77Greedy(&o, in.data(), 0, in.size(), &store);
  uint64_t ll_counts[288], d_counts[32];
  ZopfliStoreHistogram(store.litlens.data(), store.dists.data(), 0, store.size, ll_counts, d_counts, 1);
  uint32_t ll[288], d[32];
  ZopfliDynamicEstimate(ll_counts, d_counts, ll, d);
  ZopfliPatchDistanceCodes(d);
  // The five low bits of combo are passed to ZopfliTreeBits as separate flags, and to
  // ZopfliWriteTree packed as one value. This covers all 32 settings on both sides.
  for (int combo = 0; combo < 32; ++combo) {
    const double predicted = ZopfliTreeBits(ll, d, combo & 1, (combo >> 1) & 1, (combo >> 2) & 1,
                                            (combo >> 3) & 1, (combo >> 4) & 1);
    const size_t written = bits_written([&](ZopfliBitOut* out) { ZopfliWriteTree(out, ll, d, combo, 0); });
    EXPECT_EQ(written, static_cast<size_t>(predicted)) << combo;
  }
  // A dynamic block with no matches: two distance codes of length 1.
  uint32_t d0[32] = {0};
  ZopfliPatchDistanceCodes(d0);
  EXPECT_EQ(d0[0], 1u);
  EXPECT_EQ(d0[1], 1u);
}

TEST(ZopfliMeasure, BlocksWriteThePredictedSize) {
  const Zopflioptions o = options(5, 1, 1);
  const Bytes inputs[] = {text_bytes(3000, 1), filtered_rows(64, 20, 2), Bytes(500, 9), random_bytes(700, 3)};
  for (const Bytes& in : inputs) {
    ZopfliLZ77Store store;
    ZopfliLZ77OptimalFixed(&o, in.data(), 0, in.size(), &store, 0);
    // The fixed-code size depends only on the symbols, so it is measured once and reused for every
    // tree_search value.
    const double fixed = ZopfliCalculateBlockSize(store.litlens.data(), store.dists.data(), 0, store.size, 1, 0, 0);
    for (int btype = 1; btype <= 2; ++btype) {
      for (int tree_search = 0; tree_search <= 2; ++tree_search) {
        // Each write works on its own copy, so every measurement and write starts from the same
        // symbols.
        ZopfliLZ77Store copy = store;
        const double predicted = btype == 1 ? fixed
                                            : ZopfliCalculateBlockSize(copy.litlens.data(), copy.dists.data(), 0,
                                                                       copy.size, 2, tree_search, 0);
        // No refinement and not thorough: the writer uses exactly the measured code.
        const size_t written = bits_written([&](ZopfliBitOut* out) {
          ZopfliAddLZ77Block(btype, 1, &copy, in.size(), out, tree_search, in.data(), 0, 0, 0);
        });
        EXPECT_EQ(written, static_cast<size_t>(predicted)) << btype << " " << tree_search;
      }
    }
  }
}

}  // namespace

namespace {

TEST(ZopfliWriter, RefusesSymbolsThatDoNotReproduceTheInput) {
  const Bytes in = text_bytes(400, 8);
  struct Case {
    std::vector<uint16_t> litlens, dists;
  };
  const Case cases[] = {
      {{in[0], 5}, {0, 1}},          // a match whose bytes differ
      {{static_cast<uint16_t>(in[0] ^ 1)}, {0}},  // a wrong literal
      {{in[0], 3}, {0, 2}},          // a distance before the input
  };
  for (const Case& c : cases) {
    ZopfliLZ77Store s;
    s.litlens = c.litlens;
    s.dists = c.dists;
    s.size = c.litlens.size();
    size_t covered = 0;
    // The summed entry lengths are passed as the input size. The block then covers exactly what
    // its symbols claim, and only the bad symbols can cause the refusal.
    for (size_t i = 0; i < s.size; ++i) covered += ZopfliStoreEntryLength(s, i);
    unsigned char* out = nullptr;
    size_t outsize = 0;
    unsigned char bp = 0;
    ZopfliBitOut o{&out, &outsize, &bp, 0};
    bool failed = false;
    // Only a ZopfliFailure with the internal-error status counts as a refusal. Any other exception
    // propagates and fails the test.
    try {
      ZopfliAddLZ77Block(1, 1, &s, covered, &o, 0, in.data(), 0, 0, 0);
    } catch (const ZopfliFailure& f) {
      failed = f.status == ZOPFLI_ERROR_INTERNAL;
    }
    // The buffer is freed after the try, whether or not the writer threw.
    std::free(out);
    EXPECT_TRUE(failed);
  }
}

}  // namespace
