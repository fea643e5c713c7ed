// Both Adler-32 forms against zlib's adler32, and the one-time dispatch.
#include <gtest/gtest.h>

#include <thread>

#include "deflator_internal.h"
#include "test_support.h"

using namespace deflator_detail;
using namespace deflator_test;

namespace {

// One Adler-32 implementation; forms that need AVX2 are skipped on processors without it.
struct Form {
  const char* name;
  deflator_adler32_fn fn;
  bool needs_avx2;
};

const Form kForms[] = {{"sse2", deflator_adler32_sse2, false}, {"avx2", deflator_adler32_avx2, true}};

bool has_avx2() { return (deflator_probe_cpu() & kCpuAvx2) != 0; }

TEST(Adler32, KnownValues) {
  // Worked value for "abc": the low sum is 1+97+98+99 = 295 = 0x127, the high sum 98+196+295 = 589
  // = 0x24D.
  EXPECT_EQ(deflator_adler32(1, nullptr, 5), 1u);
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(deflator_adler32(1, abc, 3), 0x024D0127u);
  for (const Form& f : kForms) {
    if (f.needs_avx2 && !has_avx2()) continue;
    EXPECT_EQ(f.fn(1, abc, 3), 0x024D0127u) << f.name;
  }
}

TEST(Adler32, BothFormsMatchZlibOverLengthsAndAlignments) {
  // Lengths around the segment (32) and both chunk sizes (4096, 5536), every
  // alignment of the start, and starting values including the largest sums.
  Bytes data = random_bytes(20000 + 64, 5);
  const Bytes ones(20000 + 64, 0xFF);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 130; n++) lengths.push_back(n);
  for (size_t n : {4095, 4096, 4097, 4127, 4128, 4129, 5535, 5536, 5537, 5567, 5568, 5569, 11072, 11105, 20000})
    lengths.push_back(n);
  // 1 is the standard initial value; 0xFFF0FFF0 puts 65520, the largest value mod 65521, in both
  // halves, the case most likely to overflow.
  const uint32_t starts[] = {1, 0, 0xFFF0FFF0u, 0x12345678u % 65521 + (0x0BADu << 16)};
  for (const Form& f : kForms) {
    if (f.needs_avx2 && !has_avx2()) {
      std::printf("no AVX2 on this processor: %s form not run\n", f.name);
      continue;
    }
    // The all-0xFF buffer drives the sums up fastest; the 64 spare bytes keep alignment up to 31
    // plus the longest length inside the buffer.
    for (const Bytes* buf : {static_cast<const Bytes*>(&data), &ones})
      for (size_t align = 0; align < 32; align++)
        for (size_t n : lengths)
          for (uint32_t start : starts) {
            const uint8_t* p = buf->data() + align;
            const uint32_t expect = static_cast<uint32_t>(adler32(start, p, static_cast<uInt>(n)));
            ASSERT_EQ(f.fn(start, p, n), expect)
                << f.name << " align " << align << " length " << n << " start " << start;
          }
  }
}

TEST(Adler32, ExactLengthBuffersAreNotOverread) {
  // Heap blocks of exactly n bytes: the sanitizer build catches any wide load past the end.
  for (const Form& f : kForms) {
    if (f.needs_avx2 && !has_avx2()) continue;
    for (size_t n : {1, 17, 31, 33, 63, 100, 4099, 5600}) {
      std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
      for (size_t i = 0; i < n; i++) buf[i] = static_cast<uint8_t>(i * 7);
      EXPECT_EQ(f.fn(1, buf.get(), n), adler32(1, buf.get(), static_cast<uInt>(n))) << f.name << " " << n;
    }
  }
}

TEST(Adler32, InputEndingAtAGuardPageIsNotOverread) {
  const Bytes src = random_bytes(6000, 9);
  for (const Form& f : kForms) {
    if (f.needs_avx2 && !has_avx2()) continue;
    // Every length up to 100, then steps of 97, each ending exactly at the guard, so any read past
    // the end faults.
    for (size_t n = 0; n <= 6000; n += (n < 100 ? 1 : 97)) {
      const GuardedBytes in(Bytes(src.begin(), src.begin() + n));
      ASSERT_NE(in.data(), nullptr);
      ASSERT_EQ(f.fn(1, in.data(), n), adler32(1, in.data(), static_cast<uInt>(n))) << f.name << " " << n;
    }
  }
}

TEST(Adler32, FirstUseFromManyThreadsAgrees) {
  // Resetting the feature bits and restoring the dispatcher makes the next call probe the CPU
  // again, so eight threads race that first call; all must get zlib's value, the probed bit must
  // be set, and the chosen form must match the processor.
  deflator_cpu_features.store(0);
  deflator_adler32_impl.store(deflator_adler32_dispatch);
  const Bytes data = text_bytes(100000, 2);
  const uint32_t expect = static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
  std::vector<uint32_t> results(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); t++)
    threads.emplace_back([&, t] { results[t] = deflator_adler32(1, data.data(), data.size()); });
  for (auto& th : threads) th.join();
  for (uint32_t r : results) EXPECT_EQ(r, expect);
  EXPECT_NE(deflator_cpu_features.load() & kCpuProbed, 0u);
  const deflator_adler32_fn chosen = deflator_adler32_impl.load();
  EXPECT_EQ(chosen, has_avx2() ? deflator_adler32_avx2 : deflator_adler32_sse2);
}

}  // namespace
