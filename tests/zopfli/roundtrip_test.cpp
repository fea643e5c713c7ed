// Round trips judged by zlib's inflate across inputs, levels, iteration counts,
// thread counts and start bit positions.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace zopfli_test;

namespace {

// The buffer starts with `distance` random bytes, and each later byte copies the one `distance`
// back. The whole input therefore repeats with that period, e.g. 32767 or 32768 (the largest
// deflate distance) over 70000 bytes.
Bytes repeat_at(size_t distance, size_t n) {
  Bytes b = random_bytes(distance, 5);
  while (b.size() < n) b.push_back(b[b.size() - distance]);
  return b;
}

struct Input {
  const char* name;
  Bytes data;
};

// Thirteen inputs cover empty and tiny cases, lengths on either side of 80, one long run, both
// window-edge periods, text, noise, text then noise, and filtered rows.
std::vector<Input> small_inputs() {
  std::vector<Input> v;
  v.push_back({"empty", {}});
  v.push_back({"one", {0x41}});
  v.push_back({"two", {0, 255}});
  v.push_back({"three", {7, 7, 7}});
  v.push_back({"80", text_bytes(80, 1)});
  v.push_back({"81", text_bytes(81, 2)});
  v.push_back({"40000 equal", Bytes(40000, 0x55)});
  v.push_back({"distance 32767", repeat_at(32767, 70000)});
  v.push_back({"distance 32768", repeat_at(32768, 70000)});
  v.push_back({"text", text_bytes(30000, 3)});
  v.push_back({"random", random_bytes(20000, 4)});
  Bytes tr = text_bytes(20000, 5);
  Bytes r = random_bytes(15000, 6);
  tr.insert(tr.end(), r.begin(), r.end());
  v.push_back({"text then random", tr});
  v.push_back({"filtered rows", filtered_rows(200, 60, 7)});
  return v;
}

void expect_round_trip(const Zopflioptions& o, const Bytes& in, unsigned prefix, const std::string& what) {
  const Compressed c = compress(o, in, 1, prefix);
  ASSERT_EQ(c.status, ZOPFLI_OK) << what;
  // The stream starts after `prefix` zero bits: drop them before inflating.
  Bytes stream(c.bytes.begin() + prefix / 8, c.bytes.end());
  // Each output byte takes stream[i]'s high bits and the low `sh` bits of the next byte. For
  // example, with prefix 3, shifted[i] = stream[i] >> 3 | stream[i+1] << 5. The last byte's top
  // bits are left zero.
  if (prefix % 8) {
    Bytes shifted(stream.size());
    const unsigned sh = prefix % 8;
    for (size_t i = 0; i < stream.size(); ++i) {
      shifted[i] = static_cast<unsigned char>(stream[i] >> sh);
      if (i + 1 < stream.size()) shifted[i] |= static_cast<unsigned char>(stream[i + 1] << (8 - sh));
    }
    stream = shifted;
  }
  Bytes back;
  ASSERT_TRUE(inflate_raw(stream, &back)) << what;
  EXPECT_TRUE(back == in) << what;
}

// Each setting pairs a level, an iteration count (-1 for the level default), a thread count and a
// prefix of 0 to 7 bits. That puts the stream's start at every bit position across the 14
// settings, for each of the 13 inputs.
TEST(ZopfliRoundTrip, InputsAcrossLevelsThreadsAndBitPositions) {
  struct Setting {
    uint32_t level;
    int iterations;
    uint32_t threads;
    unsigned prefix;
  };
  const Setting settings[] = {
      {0, -1, 1, 0}, {2, 1, 1, 3}, {3, -1, 2, 0}, {4, -1, 3, 5}, {5, 1, 1, 0}, {5, 2, 8, 1},
      {5, 16, 2, 0}, {6, -1, 1, 7}, {7, -1, 8, 0}, {8, 3, 3, 2}, {9, 2, 1, 0}, {12, -1, 2, 4},
      {10003, 1, 1, 0}, {20005, 2, 3, 0},
  };
  for (const Input& in : small_inputs()) {
    for (const Setting& s : settings) {
      const Zopflioptions o = options(s.level, s.threads, s.iterations);
      // The message names the input and setting, so a failing combination can be found.
      expect_round_trip(o, in.data, s.prefix,
                        std::string(in.name) + " level " + std::to_string(s.level) + " it " +
                            std::to_string(s.iterations) + " threads " + std::to_string(s.threads));
    }
  }
}

}  // namespace
