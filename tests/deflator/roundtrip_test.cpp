// Every level over inputs around the block and stored-block limits, judged by
// zlib's inflater; plus the entry points' bounds and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "deflator_internal.h"
#include "test_support.h"

using namespace deflator_test;

namespace {

constexpr int kLevels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};

struct Freer {
  void operator()(deflator* d) const { deflator_free(d); }
};
using Handle = std::unique_ptr<deflator, Freer>;

Handle make(int level) { return Handle(deflator_alloc(level)); }

struct Input {
  const char* kind;
  Bytes data;
};

std::vector<Input> inputs_of_size(size_t n) {
  return {{"zeros", Bytes(n, 0)},
          {"random", random_bytes(n, n + 1)},
          {"text", text_bytes(n, n + 2)},
          {"mixed", mixed_bytes(n, n + 3)}};
}

constexpr uint8_t kCanary = 0xA5;

// Compresses into exactly out_avail bytes followed by a guard area that must
// stay untouched.
size_t compress_guarded(deflator* d, const Bytes& in, size_t out_avail, Bytes* out, bool zlib) {
  Bytes buf(out_avail + 64, kCanary);
  const size_t n = zlib ? deflator_zlib_compress(d, in.data(), in.size(), buf.data(), out_avail)
                        : deflator_compress(d, in.data(), in.size(), buf.data(), out_avail);
  for (size_t i = out_avail; i < buf.size(); i++)
    if (buf[i] != kCanary) {
      ADD_FAILURE() << "wrote past out_avail " << out_avail << " at " << i;
      break;
    }
  buf.resize(n);
  *out = buf;
  return n;
}

// Every input kind at each of the sizes, through raw and zlib output.
void round_trip(int level, std::initializer_list<size_t> sizes) {
  Handle d = make(level);
  ASSERT_NE(d, nullptr);
  for (size_t n : sizes) {
    for (const Input& in : inputs_of_size(n)) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << in.kind << ", " << n << " bytes");
      const size_t bound = deflator_bound(d.get(), n);
      Bytes raw;
      const size_t size = compress_guarded(d.get(), in.data, bound, &raw, false);
      ASSERT_GT(size, 0u);
      ASSERT_LE(size, bound);
      Bytes back;
      ASSERT_TRUE(inflate_all(raw.data(), raw.size(), -15, n, &back));
      ASSERT_TRUE(back == in.data);

      // Room for the stream but not the writer's 8-byte slack: refused, never truncated.
      Bytes refused;
      EXPECT_EQ(compress_guarded(d.get(), in.data, size + 7, &refused, false), 0u);
      if (n <= 65536) {
        EXPECT_EQ(compress_guarded(d.get(), in.data, size / 2 + 8, &refused, false), 0u);
      }
      // With the slack the same bytes come out: nothing depends on the room given.
      if (n <= 300001) {
        Bytes again;
        ASSERT_EQ(compress_guarded(d.get(), in.data, size + 9, &again, false), size);
        EXPECT_TRUE(again == raw);
      }

      Bytes z;
      const size_t zsize = compress_guarded(d.get(), in.data, deflator_zlib_bound(d.get(), n), &z, true);
      ASSERT_EQ(zsize, size + 6);
      EXPECT_TRUE(std::memcmp(z.data() + 2, raw.data(), size) == 0);
      Bytes zback;
      ASSERT_TRUE(inflate_all(z.data(), z.size(), 15, n, &zback));  // checks the Adler-32 too
      EXPECT_TRUE(zback == in.data);
    }
  }
}

class LevelRoundTrip : public ::testing::TestWithParam<int> {};

// Sizes around the stored-block limit (65535) and the block limit (300,000).
TEST_P(LevelRoundTrip, SmallInputs) { round_trip(GetParam(), {0, 1, 15, 16, 17, 65535, 65536}); }
TEST_P(LevelRoundTrip, BlockLimitInputs) { round_trip(GetParam(), {300000, 300001}); }
TEST_P(LevelRoundTrip, MegabyteInputs) { round_trip(GetParam(), {1000000}); }

INSTANTIATE_TEST_SUITE_P(AllLevels, LevelRoundTrip, ::testing::ValuesIn(kLevels));

// Inputs that end where an inaccessible page begins: no level may load a byte
// past the end, however the input ends (a long match, a short tail, noise).
TEST(DeflatorInputBounds, NoReadPastTheEndOfTheInput) {
  std::vector<size_t> sizes;
  for (size_t n = 16; n <= 40; n++) sizes.push_back(n);
  for (size_t n : {63, 64, 65, 100, 258, 259, 263, 1000, 33000, 70000}) sizes.push_back(n);
  for (int level : kLevels) {
    Handle d = make(level);
    ASSERT_NE(d, nullptr);
    for (size_t n : sizes) {
      Bytes tail_repeat = random_bytes(n, n);  // its last half repeats its first
      std::copy(tail_repeat.begin(), tail_repeat.begin() + n / 2, tail_repeat.end() - n / 2);
      Bytes period3(n);
      for (size_t i = 0; i < n; i++) period3[i] = "abc"[i % 3];
      for (const Bytes& src : {Bytes(n, 0), text_bytes(n, n), random_bytes(n, n + 5), tail_repeat, period3}) {
        SCOPED_TRACE(testing::Message() << "level " << level << ", " << n << " bytes");
        const GuardedBytes in(src);
        ASSERT_NE(in.data(), nullptr);
        Bytes out(deflator_zlib_bound(d.get(), n));
        const size_t size = deflator_zlib_compress(d.get(), in.data(), n, out.data(), out.size());
        ASSERT_GT(size, 0u);
        Bytes back;
        ASSERT_TRUE(inflate_all(out.data(), size, 15, n, &back));
        ASSERT_TRUE(back == src);
      }
    }
  }
}

TEST(DeflatorHandle, UnknownLevelsAreRefused) {
  for (int level : {14, 76, 78, 79, 81, 87, 90, -1, 100}) EXPECT_EQ(deflator_alloc(level), nullptr) << level;
  for (int level : kLevels) {
    Handle d = make(level);
    ASSERT_NE(d, nullptr) << level;
    EXPECT_EQ(deflator_get_level(d.get()), level);
  }
  deflator_free(nullptr);
  EXPECT_EQ(deflator_get_level(nullptr), -1);
}

TEST(DeflatorHandle, NullHandleOrBufferCompressesToZero) {
  const Bytes in = text_bytes(1000, 1);
  Bytes out(2000);
  EXPECT_EQ(deflator_compress(nullptr, in.data(), in.size(), out.data(), out.size()), 0u);
  EXPECT_EQ(deflator_zlib_compress(nullptr, in.data(), in.size(), out.data(), out.size()), 0u);
  Handle d = make(6);
  EXPECT_EQ(deflator_compress(d.get(), nullptr, 10, out.data(), out.size()), 0u);
  EXPECT_EQ(deflator_compress(d.get(), in.data(), in.size(), nullptr, out.size()), 0u);
  EXPECT_EQ(deflator_zlib_compress(d.get(), in.data(), in.size(), nullptr, out.size()), 0u);
}

TEST(DeflatorHandle, AlignedAllocation) {
  for (size_t alignment : {16, 64}) {
    void* p = deflator_detail::deflator_aligned_malloc(alignment, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    std::memset(p, 0x5A, 100);
    deflator_detail::deflator_aligned_free(p);
  }
  // A size that would wrap around when the alignment room is added fails.
  EXPECT_EQ(deflator_detail::deflator_aligned_malloc(16, SIZE_MAX - 8), nullptr);
  deflator_detail::deflator_aligned_free(nullptr);
}

// The bound is room enough for the worst input (noise, where every block
// falls back to stored) at every level and size, and costs little beyond it.
TEST(DeflatorHandle, BoundHoldsTheWorstInput) {
  for (int level : kLevels) {
    Handle d = make(level);
    for (size_t n : {0, 1, 15, 16, 9999, 10000, 10001, 65535, 65536, 131071, 300001}) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << n << " bytes");
      const Bytes in = random_bytes(n, n + 11);
      const size_t bound = deflator_bound(d.get(), n);
      EXPECT_LE(bound, n + n / 1000 + 64);
      Bytes raw;
      const size_t size = compress_guarded(d.get(), in, bound, &raw, false);
      ASSERT_GT(size, 0u);
      Bytes back;
      ASSERT_TRUE(inflate_all(raw.data(), size, -15, n, &back) && back == in);
      Bytes z;
      ASSERT_GT(compress_guarded(d.get(), in, deflator_zlib_bound(d.get(), n), &z, true), 0u);
    }
  }
}

TEST(DeflatorHandle, EmptyAndTinyInputsAreOneStoredBlock) {
  Handle d = make(1);
  Bytes out(64, kCanary);
  ASSERT_EQ(deflator_compress(d.get(), nullptr, 0, out.data(), 14), 5u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(deflator_compress(d.get(), nullptr, 0, out.data(), 13), 0u);
  EXPECT_EQ(deflator_compress(d.get(), nullptr, 0, out.data(), 7), 0u);
  EXPECT_EQ(deflator_zlib_compress(d.get(), nullptr, 0, out.data(), 6), 0u);

  const Bytes fifteen = text_bytes(15, 3);
  const Bytes sixteen(16, 'x');
  for (int level : kLevels) {
    Handle h = make(level);
    Bytes o(64);
    ASSERT_EQ(deflator_compress(h.get(), fifteen.data(), 15, o.data(), o.size()), 20u) << level;
    EXPECT_EQ(o[0], 0x01);
    EXPECT_EQ(0, std::memcmp(o.data() + 5, fifteen.data(), 15));
    // Sixteen bytes go through the level's parser: anything but a stored block.
    const size_t n = deflator_compress(h.get(), sixteen.data(), 16, o.data(), o.size());
    ASSERT_GT(n, 0u);
    EXPECT_NE(o[0] & 6, 0) << level;
  }
}

TEST(DeflatorHandle, ZlibHeaderByLevel) {
  struct Case {
    int level;
    uint8_t second;
  } cases[] = {{0, 0x01}, {1, 0x01},  {2, 0x5E},  {5, 0x5E},  {6, 0x9C},  {7, 0x9C},
               {8, 0xDA}, {9, 0xDA}, {13, 0xDA}, {77, 0xDA}, {80, 0xDA}, {89, 0xDA}};
  const Bytes in = text_bytes(5000, 9);
  for (const Case& c : cases) {
    Handle d = make(c.level);
    Bytes out(deflator_zlib_bound(d.get(), in.size()));
    ASSERT_GT(deflator_zlib_compress(d.get(), in.data(), in.size(), out.data(), out.size()), 0u);
    EXPECT_EQ(out[0], 0x78) << c.level;
    EXPECT_EQ(out[1], c.second) << c.level;
    EXPECT_EQ((out[0] * 256 + out[1]) % 31, 0) << c.level;
  }
}

}  // namespace
