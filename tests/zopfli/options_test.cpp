// Option initialiser rules, the symbol functions against RFC 1951's tables, and
// the exact bytes of the smallest streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "compute_budget.h"
#include "test_support.h"
#include "zopfli_internal.h"

using namespace zopfli_test;

namespace {

// Each row pins every field ZopfliInitOptions derives from level, threads, tuning and iteration
// argument. An iteration argument of -1 takes the level's count, e.g. 8 at level 5, while 4 gives
// 4. Level 7 with one and two threads differs only in carry_stats (1, then 0).
TEST(ZopfliOptions, LevelRules) {
  struct Case {
    uint32_t level, threads;
    int tuning, iterations;
    uint32_t want_iterations, tree_search, extra_passes, split_points, refine_rounds, lazy_cutoff,
        carry_stats, min_split_bytes, fixed_try_symbols;
  };
  const Case cases[] = {
      {0, 1, 1, -1, 1, 0, 0, 3, 1, 258, 0, 800, 0},
      {1, 1, 0, -1, 1, 0, 0, 3, 1, 258, 1, 800, 0},
      {12, 1, 1, -1, 12, 2, 0, 9, 1001, 258, 1, 800, 3000},
      {10003, 1, 1, -1, 1, 1, 1, 3, 1001, 50, 0, 2000, 0},
      {20000, 1, 1, -1, 1, 0, 2, 3, 1, 258, 0, 800, 0},
      {5, 1, 1, -1, 8, 1, 0, 3, 1001, 258, 0, 1300, 800},
      {5, 1, 1, 4, 4, 1, 0, 3, 1001, 258, 0, 1300, 800},
      {3, 1, 0, -1, 1, 1, 0, 3, 1001, 258, 1, 2000, 0},
      {6, 1, 1, -1, 8, 1, 0, 9, 1001, 258, 0, 1300, 800},
      {7, 1, 1, -1, 13, 1, 0, 9, 1001, 258, 1, 1000, 1800},
      {7, 2, 1, -1, 13, 1, 0, 9, 1001, 258, 0, 1000, 1800},
      {9, 2, 0, -1, 60, 2, 0, 9, 1001, 258, 0, 800, 3000},
  };
  for (const Case& c : cases) {
    Zopflioptions o;
    // The initialiser returns the struct it was given.
    EXPECT_EQ(ZopfliInitOptions(&o, c.level, c.threads, c.tuning, c.iterations, 0x101), &o);
    // Failures below are tagged with the row's level.
    SCOPED_TRACE(c.level);
    EXPECT_EQ(o.iterations, c.want_iterations);
    EXPECT_EQ(o.tree_search, c.tree_search);
    EXPECT_EQ(o.extra_passes, c.extra_passes);
    EXPECT_EQ(o.split_points, c.split_points);
    EXPECT_EQ(o.refine_rounds, c.refine_rounds);
    EXPECT_EQ(o.lazy_cutoff, c.lazy_cutoff);
    EXPECT_EQ(o.carry_stats, c.carry_stats);
    EXPECT_EQ(o.min_split_bytes, c.min_split_bytes);
    EXPECT_EQ(o.fixed_try_symbols, c.fixed_try_symbols);
    // These four fields hold the same value in every row.
    EXPECT_EQ(o.match_cache, 1u);
    EXPECT_EQ(o.final_rounds, 0u);
    EXPECT_EQ(o.split_alt_cost, 0u);
    EXPECT_EQ(o.no_seed_stats, 1);
    // Only level modulo 10000 decides this. For example 12 gives 1, while 10003 (3) and 20000 (0)
    // give 0.
    EXPECT_EQ(o.thorough_writer, (c.level % 10000) > 4 ? 1u : 0u);
  }
}

TEST(ZopfliSymbols, MatchRfc1951Tables) {
  // RFC 1951 3.2.5: length codes 257..285 with their extra bits and base lengths.
  const int base[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                        35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  const int extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  for (int s = 0; s < 29; ++s) {
    // Lengths base[s] to base[s] + 2^extra - 1 share symbol 257 + s. Symbol 27 would reach 227 +
    // 31 = 258, but 258 has symbol 285 of its own, so 27 stops at 257 and 28 covers only 258.
    const int hi = s == 28 ? 258 : (s == 27 ? 257 : base[s] + (1 << extra[s]) - 1);
    for (int l = base[s]; l <= hi; ++l) {
      EXPECT_EQ(ZopfliLengthSymbol(l), 257 + s) << l;
      EXPECT_EQ(ZopfliLengthExtraBits(l), extra[s]) << l;
      EXPECT_EQ(ZopfliLengthExtraValue(l), l - base[s]) << l;
    }
  }
  const int dbase[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
                         257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  for (int s = 0; s < 30; ++s) {
    // Distance codes 0 to 3 carry no extra bits. From code 4 on, each pair of codes adds one bit.
    // For example code 29 has 13 bits and covers 24577 to 32768.
    const int bits = s < 4 ? 0 : s / 2 - 1;
    for (int d = dbase[s]; d < dbase[s] + (1 << bits); ++d) {
      EXPECT_EQ(ZopfliDistanceSymbol(d), s) << d;
      EXPECT_EQ(ZopfliDistanceExtraBits(d), bits) << d;
      EXPECT_EQ(ZopfliDistanceExtraValue(d), d - dbase[s]) << d;
    }
  }
  // 32768 is the last distance of code 29: 32768 - 24577 = 8191.
  EXPECT_EQ(ZopfliDistanceSymbol(32768), 29);
  EXPECT_EQ(ZopfliDistanceExtraValue(32768), 8191);
  // 257 falls in the range of base 227, so its extra value is 30.
  EXPECT_EQ(ZopfliLengthSymbol(257), 284);
  EXPECT_EQ(ZopfliLengthExtraValue(257), 30);
}

TEST(ZopfliExactBytes, EmptyInputAndSingleLiteral) {
  const Zopflioptions o = options(5, 1);
  Compressed c = compress(o, {});
  ASSERT_EQ(c.status, ZOPFLI_OK);
  EXPECT_EQ(c.bytes, (Bytes{0x03, 0x00}));
  EXPECT_EQ(c.bp, 2);

  // Bit position 5 on a zero byte: bits 5 and 6 set, one byte added, bp 7.
  unsigned char* out = static_cast<unsigned char*>(std::malloc(1));
  out[0] = 0x00;
  size_t outsize = 1;
  unsigned char bp = 5;
  // A null input with size 0 is accepted here, unlike the size-3 call with null input below.
  // ZopfliDeflate appends to the one byte already in `out`, starting at bit position `bp`, and
  // advances both outsize and bp.
  ASSERT_EQ(ZopfliDeflate(&o, 1, nullptr, 0, &bp, &out, &outsize), ZOPFLI_OK);
  ASSERT_EQ(outsize, 2u);
  EXPECT_EQ(out[0], 0x60);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(bp, 7);
  std::free(out);

  // A single literal yields a three-byte stream.
  c = compress(o, {0x41});
  ASSERT_EQ(c.status, ZOPFLI_OK);
  EXPECT_EQ(c.bytes, (Bytes{0x73, 0x04, 0x00}));
}

// Each call is refused: bit position 8, null options, and null input with a nonzero size. The
// check after them shows `out` and `outsize` keep their values.
TEST(ZopfliErrors, BadArgumentsFailWithoutTouchingOutput) {
  const Zopflioptions o = options(5, 1);
  unsigned char* out = nullptr;
  size_t outsize = 0;
  unsigned char bp = 8;
  const unsigned char in[3] = {1, 2, 3};
  EXPECT_EQ(ZopfliDeflate(&o, 1, in, 3, &bp, &out, &outsize), ZOPFLI_ERROR_ARGUMENT);
  bp = 0;
  EXPECT_EQ(ZopfliDeflate(nullptr, 1, in, 3, &bp, &out, &outsize), ZOPFLI_ERROR_ARGUMENT);
  EXPECT_EQ(ZopfliDeflate(&o, 1, nullptr, 3, &bp, &out, &outsize), ZOPFLI_ERROR_ARGUMENT);
  EXPECT_EQ(outsize, 0u);
  EXPECT_EQ(out, nullptr);
}

TEST(ZopfliOptions, IterationArgumentsBelowOneGiveOne) {
  // Only -1 selects the level default (8 at level 5). Zero and other negative values all clamp to
  // one iteration.
  for (int it : {0, -2, -1000}) {
    Zopflioptions o;
    ZopfliInitOptions(&o, 5, 1, 1, it, 0);
    EXPECT_EQ(o.iterations, 1u) << it;
  }
}

TEST(ZopfliEstimate, BothModesGiveSizes) {
  const Bytes in = text_bytes(20000, 4);
  uint64_t bytes = 0, bits = 0;
  ASSERT_EQ(ZopfliEstimateSize(in.data(), 0, in.size(), 3, &bytes), ZOPFLI_OK);
  ASSERT_EQ(ZopfliEstimateSize(in.data(), 0, in.size(), 0, &bits), ZOPFLI_OK);
  // Mode 3 yields a byte count equal to the real output size at level 4 with no worker threads.
  EXPECT_EQ(bytes, compress(options(4, 0, -1, 0), in).bytes.size());
  // The greedy estimate is a little above the optimised stream.
  EXPECT_GT(bits, bytes * 8);
  // Mode 0 yields bits, which must lie strictly between 8 and 10.4 times that byte count. For
  // example, 5000 bytes bounds it to 40000 to 52000 bits.
  EXPECT_LT(bits, bytes * 8 * 13 / 10);
}

TEST(ZopfliComputeBudget, SlotsAreCountedAndReturned) {
  const unsigned before = compute_budget_capacity();
  compute_budget_set_capacity(2);
  EXPECT_EQ(compute_budget_capacity(), 2u);
  {
    // With capacity 2, the first two slots taken without waiting succeed and the third does not.
    compute_slot a(false), b(false), c(false);
    EXPECT_TRUE(a.held());
    EXPECT_TRUE(b.held());
    EXPECT_FALSE(c.held());
    EXPECT_EQ(compute_slots_held_by_this_thread(), 2);
    // Compression with no free slot still runs, on the calling thread.
    const Bytes in = text_bytes(50000, 9);
    // Eight threads are requested while this thread holds every slot. The count of 2 afterwards
    // shows compress neither took nor returned this thread's slots.
    const Compressed z = compress(options(5, 8, 1), in);
    ASSERT_EQ(z.status, ZOPFLI_OK);
    Bytes back;
    ASSERT_TRUE(inflate_raw(z.bytes, &back));
    EXPECT_EQ(back, in);
    EXPECT_EQ(compute_slots_held_by_this_thread(), 2);
  }
  // Leaving the scope returns both slots.
  EXPECT_EQ(compute_slots_held_by_this_thread(), 0);
  // With the slots back, a slot taken with `true` is held, and release() frees it before the
  // capacity is restored.
  compute_slot d(true);
  EXPECT_TRUE(d.held());
  d.release();
  compute_budget_set_capacity(before);
}

}  // namespace

// A thread that holds no slot parses only once one is free: with the only
// slot held elsewhere it waits, and finishes once the slot comes back.
TEST(ZopfliComputeBudget, ParsingWaitsForAFreeSlot) {
  const unsigned before = compute_budget_capacity();
  compute_budget_set_capacity(1);
  auto held = std::make_unique<compute_slot>(true);
  const Bytes in = text_bytes(20000, 3);
  std::atomic<bool> done{false};
  Compressed z;
  std::thread parser([&] {
    z = compress(options(5, 1, 1), in);
    done = true;
  });
  // The 200 ms pause only shows the parser has not finished while the slot is held elsewhere. A
  // slow machine cannot make this check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  // Returning the only slot lets the waiting parser go on; join() then waits for it.
  held.reset();
  parser.join();
  EXPECT_TRUE(done.load());
  ASSERT_EQ(z.status, ZOPFLI_OK);
  EXPECT_EQ(compute_slots_held_by_this_thread(), 0);
  compute_budget_set_capacity(before);
}
