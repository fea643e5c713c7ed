// The binary-tree finder against brute force, and the greedy parser's worked cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "memory_budget.h"
#include "test_support.h"
#include "zopfli_internal.h"

using namespace zopfli_test;

namespace {

size_t brute_longest(const Bytes& in, size_t p, size_t* dist) {
  size_t best = 0;
  const size_t limit = std::min<size_t>(258, in.size() - p);
  for (size_t d = 1; d <= 32767 && d <= p; ++d) {
    size_t l = 0;
    while (l < limit && in[p - d + l] == in[p + l]) ++l;
    if (l > best) {
      best = l;
      *dist = d;
    }
  }
  return best;
}

TEST(ZopfliFinder, MatchesAreRealAndTheLongestIsFound) {
  Bytes in = text_bytes(6000, 11);
  const Bytes r = random_bytes(2000, 12);
  in.insert(in.end(), r.begin(), r.end());
  in.insert(in.end(), in.begin() + 100, in.begin() + 3000);
  in.insert(in.end(), 600, 0x20);
  ZopfliMatchFinder f;
  ZopfliFinderInit(&f);
  f.buffer = in.data();
  f.end = in.data() + in.size();
  uint16_t list[520];
  for (size_t p = 0; p < in.size(); ++p) {
    const uint32_t n = ZopfliFinderMatches(&f, list);
    if (in.size() - p <= 2) {
      EXPECT_EQ(n, 0u);
      break;
    }
    size_t bd = 0;
    const size_t longest = brute_longest(in, p, &bd);
    uint32_t prev = 2;
    for (uint32_t i = 0; i < n; i += 2) {
      const uint32_t len = list[i], d = list[i + 1];
      ASSERT_GT(len, prev);
      ASSERT_LE(d, p);
      for (uint32_t k = 0; k < len; ++k) ASSERT_EQ(in[p - d + k], in[p + k]) << p;
      prev = len;
    }
    const size_t got = n ? list[n - 2] : 0;
    EXPECT_EQ(got, longest >= 3 ? longest : 0) << p;
  }
}

TEST(ZopfliFinder, WindowEdgesAndTinyInputs) {
  for (size_t dist : {32767u, 32768u}) {
    Bytes in = random_bytes(dist, 3);
    const Bytes head(in.begin(), in.begin() + 20);
    in.insert(in.end(), head.begin(), head.end());
    ZopfliMatchFinder f;
    ZopfliFinderInit(&f);
    f.buffer = in.data();
    f.end = in.data() + in.size();
    ZopfliFinderSkip(&f, dist);
    uint16_t list[520];
    const uint32_t n = ZopfliFinderMatches(&f, list);
    if (dist == 32767) {
      ASSERT_GE(n, 2u);
      EXPECT_EQ(list[n - 2], 20);
      EXPECT_EQ(list[n - 1], 32767);
    } else {
      EXPECT_TRUE(n == 0 || list[n - 2] < 20);
    }
  }
  const Bytes abc = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'};
  ZopfliMatchFinder f;
  ZopfliFinderInit(&f);
  f.buffer = abc.data();
  f.end = abc.data() + abc.size();
  uint16_t list[520];
  EXPECT_EQ(ZopfliFinderMatches(&f, list), 0u);
  ZopfliFinderSkip(&f, 2);
  ASSERT_EQ(ZopfliFinderMatches(&f, list), 2u);
  EXPECT_EQ(list[0], 9);
  EXPECT_EQ(list[1], 3);
}

TEST(ZopfliGreedy, RunsAndLazyCutoff) {
  const Bytes run(1000, 7);
  ZopfliLZ77Store s;
  Zopflioptions o = options(5, 1);
  ZopfliLZ77Greedy(&o, run.data(), 0, run.size(), &s);
  // One literal, three 258 entries, then (225, 1).
  ASSERT_EQ(s.size, 5u);
  EXPECT_EQ(s.litlens[0], 7);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(s.litlens[i], 285 + (58 << 9));
    EXPECT_EQ(s.dists[i], 1);
  }
  EXPECT_EQ(ZopfliStoreEntryLength(s, 4), 225u);
  // Entries always cover the range exactly, also from an offset with history.
  const Bytes t = text_bytes(60000, 5);
  for (uint32_t lazy : {50u, 258u}) {
    o.lazy_cutoff = lazy;
    ZopfliLZ77Store g;
    ZopfliLZ77Greedy(&o, t.data(), 40000, t.size(), &g);
    size_t covered = 0;
    for (size_t i = 0; i < g.size; ++i) covered += ZopfliStoreEntryLength(g, i);
    EXPECT_EQ(covered, t.size() - 40000);
  }
}

TEST(ZopfliStatistics, CostsOfEmptyAndFullHistograms) {
  uint64_t d[32] = {0};
  float costs[32];
  ZopfliSymbolCosts(d, 32, costs);
  EXPECT_NEAR(costs[5], 3.4657f, 1e-4);
  uint64_t ll[288] = {0};
  float llc[288];
  ZopfliSymbolCosts(ll, 288, llc);
  EXPECT_NEAR(llc[0], 5.6630f, 1e-4);
  d[3] = 4096;
  ZopfliSymbolCosts(d, 32, costs);
  EXPECT_EQ(costs[3], 0.0f);
  EXPECT_EQ(costs[4], 10.0f);
  ll[3] = 4096;
  ZopfliSymbolCosts(ll, 288, llc);
  EXPECT_EQ(llc[4], 12.0f);
}

}  // namespace

namespace {

TEST(ZopfliOptimalRun, CacheStopsRecordingAtItsLimitAndReplaysOtherwise) {
  const Bytes in = text_bytes(20000, 17);
  std::vector<uint32_t> path, replayed, codes, codes2;
  ZopfliMatchCache cache;
  ZopfliLZ77OptimalRun(in.data(), 0, in.size(), nullptr, &path, 1, &cache, 0);
  EXPECT_FALSE(cache.overflow);
  ZopfliLZ77Replay(in.data(), 0, in.size(), nullptr, &replayed, &cache);
  ZopfliLZ77Traceback(in.size(), path, &codes);
  ZopfliLZ77Traceback(in.size(), replayed, &codes2);
  EXPECT_EQ(codes, codes2);
  ZopfliMatchCache small;
  small.limit = 1000;
  ZopfliLZ77OptimalRun(in.data(), 0, in.size(), nullptr, &path, 1, &small, 0);
  EXPECT_TRUE(small.overflow);
  EXPECT_TRUE(small.values.empty());
}

// The cache's memory comes on loan from the memory budget: where none fits,
// every block searches again in each iteration, to the same bytes; the loans
// all come back. Several iterations and threads, on content whose lists are
// long (repeats) and short (noise).
TEST(ZopfliMatchCacheLoan, WithoutRoomTheBytesAreTheSameAndLoansComeBack) {
  Bytes in = filtered_rows(700, 300, 5);
  const Bytes t = text_bytes(60000, 6), r = random_bytes(20000, 7);
  in.insert(in.end(), t.begin(), t.end());
  in.insert(in.end(), r.begin(), r.end());
  const uint64_t before = memory_budget_capacity();
  for (const uint32_t threads : {1u, 3u}) {
    const Zopflioptions o = options(5, threads, 4);
    memory_budget_set_capacity(uint64_t{1} << 30);
    const Compressed cached = compress(o, in);
    EXPECT_GT(memory_budget_peak(), 0u) << threads;  // the cache was lent memory
    memory_budget_set_capacity(64);                  // nothing fits on loan
    const Compressed searched = compress(o, in);
    EXPECT_EQ(memory_budget_peak(), 0u) << threads;
    ASSERT_EQ(cached.status, ZOPFLI_OK);
    ASSERT_EQ(searched.status, ZOPFLI_OK);
    EXPECT_EQ(cached.bytes, searched.bytes) << threads;
    EXPECT_EQ(cached.bp, searched.bp) << threads;
    // Every loan came back: the whole capacity can be lent again.
    memory_budget_set_capacity(uint64_t{1} << 30);
    ASSERT_TRUE(memory_budget_lend(uint64_t{1} << 30)) << threads;
    memory_budget_return(uint64_t{1} << 30);
  }
  memory_budget_set_capacity(before);
}

// Storage the allocator refuses (here more than the machine has) leaves no
// loan behind: the budget would never see it again.
TEST(ZopfliMatchCacheLoan, AFailedAllocationGivesTheLoanBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process on such a request";
#endif
  const uint64_t before = memory_budget_capacity();
  memory_budget_set_capacity(uint64_t{1} << 50);
  {
    ZopfliMatchCache cache;
    cache.limit = SIZE_MAX;
    EXPECT_THROW((void)ZopfliCacheReserve(&cache, size_t{1} << 46), std::bad_alloc);
  }
  EXPECT_TRUE(memory_budget_lend(uint64_t{1} << 50));
  memory_budget_return(uint64_t{1} << 50);
  memory_budget_set_capacity(before);
}

}  // namespace

TEST(ZopfliGreedy, ShortMatchNeedsFourBytesLeft) {
  // The short hash reads four bytes: a repeat of the first three bytes is a
  // (3, 6) match when a fourth byte follows it, and three literals when it
  // ends the range.
  struct Case {
    const char* text;
    size_t entries;
    bool match_at_6;
  };
  const Case cases[] = {{"abcXYZabc", 9, false}, {"abcXYZabcQ", 8, true}};
  for (const Case& c : cases) {
    const std::string t = c.text;
    const Bytes in(t.begin(), t.end());
    Zopflioptions o = options(5, 1);
    ZopfliLZ77Store s;
    ZopfliLZ77Greedy(&o, in.data(), 0, in.size(), &s);
    ASSERT_EQ(s.size, c.entries) << c.text;
    if (c.match_at_6) {
      EXPECT_EQ(ZopfliStoreEntryLength(s, 6), 3u) << c.text;
      EXPECT_EQ(s.dists[6], ZopfliDistanceSymbol(6) + 1) << c.text;
    } else {
      for (size_t i = 0; i < s.size; ++i) EXPECT_EQ(s.dists[i], 0) << c.text << " entry " << i;
    }
  }
}

TEST(ZopfliOptimalRun, BulkRunStepsCostWhatASearchedStepCosts) {
  // On one repeated byte every position from 1 on has the single match (min(258, rest), 1).
  // A plain walk over the positions, summing every step's costs left to right and
  // filling (258, 1) steps in bulk once 259 bytes of the run lie behind, gives the
  // path the optimal run must find. Equal costs per alphabet make many paths tie
  // exactly, so the order of each sum decides between them in these cases.
  struct Case {
    size_t n;
    float ll, d, literal;
  };
  const Case cases[] = {{1295, 14.9287729f, 2.75026274f, 4.01425457f},
                        {3614, 8.31241512f, 14.1799736f, 1.75751567f},
                        {2598, 11.5466061f, 14.6789169f, 1.4542377f},
                        {3877, 8.78561783f, 10.0701637f, 1.23914933f},
                        {3872, 6.76334286f, 10.5740461f, 11.3200989f}};
  for (const Case& t : cases) {
    const size_t n = t.n;
    const Bytes in(n, 'a');
    ZopfliSymbolStats model{};
    for (float& c : model.ll_costs) c = t.ll;
    for (float& c : model.d_costs) c = t.d;
    model.ll_costs['a'] = t.literal;
    float len[259];
    for (int l = 3; l <= 258; ++l) len[l] = t.ll + static_cast<float>(ZopfliLengthExtraBits(l));
    std::vector<float> cost(n + 1, 3.0e38f);
    std::vector<uint32_t> want(n + 1, 0);
    cost[0] = 0;
    int flag = 0;
    for (size_t p = 0; p < n;) {
      if (flag == 3 && p >= 259 && n - p >= 258) {
        const size_t L = n - p - 257;
        for (size_t i = 0; i < L; ++i) {
          cost[p + i + 258] = cost[p + i] + len[258] + t.d;
          want[p + i + 258] = (1u << 9) | 258;
        }
        p += L;
      }
      const size_t rest = n - p;
      flag = 0;
      if (p > 0 && rest >= 258) {
        cost[p + 258] = cost[p] + len[258] + t.d;
        want[p + 258] = (1u << 9) | 258;
        flag = 3;
      } else if (p > 0 && rest >= 3) {
        for (size_t l = 3; l <= rest; ++l) {
          const float c = t.d + cost[p] + len[l];
          if (c < cost[p + l]) {
            cost[p + l] = c;
            want[p + l] = (1u << 9) | static_cast<uint32_t>(l);
          }
        }
      }
      if (cost[p] + t.literal < cost[p + 1]) {
        cost[p + 1] = cost[p] + t.literal;
        want[p + 1] = uint32_t{'a'} << 24 | 1;
      }
      ++p;
    }
    std::vector<uint32_t> path, got_codes, want_codes;
    ZopfliMatchCache cache;
    ZopfliLZ77OptimalRun(in.data(), 0, n, &model, &path, 0, &cache, 0);
    ZopfliLZ77Traceback(n, path, &got_codes);
    ZopfliLZ77Traceback(n, want, &want_codes);
    EXPECT_EQ(got_codes, want_codes) << "n " << n;
  }
}
