// Output bytes depend only on the input and the options: not on the thread
// count (2 and up), free compute slots, or what a thread compressed before.
#include <gtest/gtest.h>

#include <thread>

#include "compute_budget.h"
#include "test_support.h"

using namespace zopfli_test;

namespace {

Bytes mixed_input() {
  Bytes in = text_bytes(40000, 21);
  const Bytes r = random_bytes(12000, 22);
  in.insert(in.end(), r.begin(), r.end());
  const Bytes f = filtered_rows(300, 80, 23);
  in.insert(in.end(), f.begin(), f.end());
  return in;
}

// The two-thread output is the reference at each level. Three larger thread counts must match it
// byte for byte, and so must a run where the caller holds the only compute slot. The third
// argument of options() is the iteration count, here 2.
TEST(ZopfliDeterminism, ThreadCountsGiveIdenticalBytes) {
  const Bytes in = mixed_input();
  for (uint32_t level : {2u, 5u, 8u}) {
    const Compressed two = compress(options(level, 2, 2), in);
    ASSERT_EQ(two.status, ZOPFLI_OK);
    for (uint32_t t : {3u, 8u, 64u}) {
      const Compressed c = compress(options(level, t, 2), in);
      ASSERT_EQ(c.status, ZOPFLI_OK);
      EXPECT_EQ(c.bytes, two.bytes) << level << " threads " << t;
    }
    // With no free compute slot the caller parses every block itself.
    const unsigned cap = compute_budget_capacity();
    // The capacity drops to one, and this thread takes that slot for the scope below. The saved
    // capacity is restored afterwards, so later tests see the budget unchanged.
    compute_budget_set_capacity(1);
    {
      // The slot is scoped so it is given back before the capacity is restored.
      compute_slot mine(true);
      const Compressed c = compress(options(level, 8, 2), in);
      EXPECT_EQ(c.bytes, two.bytes) << level;
    }
    compute_budget_set_capacity(cap);
  }
}

// `fresh` comes from a new thread that has compressed nothing before. The same thread here then
// compresses a, b and a again, so anything a call leaves behind on its thread would change `first`
// or `again`.
TEST(ZopfliDeterminism, EarlierCallsOnAThreadDoNotChangeLaterOnes) {
  const Bytes a = mixed_input();
  const Bytes b = text_bytes(70000, 99);
  for (uint32_t threads : {0u, 1u, 4u}) {
    for (uint32_t level : {2u, 7u, 9u}) {
      // Level 9 runs three iterations and the other levels one. The fourth argument is 0 only at
      // level 2.
      const Zopflioptions o = options(level, threads, level == 9 ? 3 : 1, level == 2 ? 0 : 1);
      Compressed fresh;
      // The lambda writes `fresh` by reference, and join() finishes before it is read.
      std::thread([&] { fresh = compress(o, a); }).join();
      const Compressed first = compress(o, a);
      const Compressed other = compress(o, b);
      const Compressed again = compress(o, a);
      ASSERT_EQ(fresh.status, ZOPFLI_OK);
      ASSERT_EQ(other.status, ZOPFLI_OK);
      EXPECT_EQ(first.bytes, fresh.bytes) << level << " " << threads;
      EXPECT_EQ(again.bytes, fresh.bytes) << level << " " << threads;
    }
  }
}

// Four threads compress the same input at once. Each writes only its own element of `got`, which
// is never resized while they run.
TEST(ZopfliDeterminism, ConcurrentCallsMatchSerialOnes) {
  const Bytes a = mixed_input();
  const Zopflioptions o = options(5, 3, 2);
  const Compressed want = compress(o, a);
  std::vector<Compressed> got(4);
  std::vector<std::thread> ts;
  for (auto& g : got) ts.emplace_back([&g, &o, &a] { g = compress(o, a); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g.bytes, want.bytes);
}

}  // namespace
