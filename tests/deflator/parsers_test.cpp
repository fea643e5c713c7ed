// Parsers: the matches they choose, the window limit and the block boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "deflator_internal.h"
#include "test_support.h"

using namespace deflator_detail;
using namespace deflator_test;

namespace {

Bytes compress(deflator* d, const Bytes& in) {
  Bytes out(deflator_bound(d, in.size()));
  out.resize(deflator_compress(d, in.data(), in.size(), out.data(), out.size()));
  return out;
}

TEST(Parsers, SixteenEqualBytesAtLevelOne) {
  // The first position is filed under bucket 0 of both tables, so the second
  // finds no candidate: two literals, then a match of 14 at offset 1.
  deflator* d = deflator_alloc(1);
  const Bytes in(16, 'q');
  ASSERT_GT(compress(d, in).size(), 0u);
  const deflator_sequence* seq = d->chain.seq_list;
  EXPECT_EQ(seq[0].run_and_length & 0x7FFFFF, 2u);
  EXPECT_EQ(seq[0].run_and_length >> 23, 14u);
  EXPECT_EQ(seq[0].offset, 1u);
  EXPECT_EQ(seq[1].run_and_length, 0u);  // closing entry: no trailing literals
  deflator_free(d);
}

TEST(Parsers, MatchesReachBackAtMost32767Bytes) {
  // A 2,000-byte random stretch repeated exactly `distance` bytes later, with
  // random bytes around it: only the repeat can shrink the output.
  const int levels[] = {0, 1, 4, 5, 7, 8, 9, 13, 80, 89};
  for (int level : levels) {
    deflator* d = deflator_alloc(level);
    size_t size_at[2] = {};
    for (size_t k = 0; k < 2; k++) {
      const size_t distance = 32767 + k;
      Bytes in = random_bytes(distance + 2000, 31);
      std::copy(in.begin(), in.begin() + 2000, in.begin() + distance);
      const Bytes out = compress(d, in);
      Bytes back;
      ASSERT_TRUE(inflate_all(out.data(), out.size(), -15, in.size(), &back) && back == in);
      size_at[k] = out.size();
    }
    EXPECT_LT(size_at[0] + 1500, size_at[1]) << "level " << level << ": repeat at 32767 not used";
    EXPECT_GT(size_at[1], 32768u + 2000u) << "level " << level << ": repeat at 32768 used";
    deflator_free(d);
  }
}

TEST(Parsers, BlockBoundaries) {
  // Text alternating with low-entropy binary stretches changes statistics
  // often; every block stays coded (no stored pieces), so the inflater's block
  // boundaries are the parser's.
  Bytes alternating;
  for (uint64_t part = 0; alternating.size() < 1000000; part++) {
    const Bytes p = part % 2 ? random_bytes(37000, part, 16) : text_bytes(45000, part);
    alternating.insert(alternating.end(), p.begin(), p.end());
  }
  alternating.resize(1000000);
  const Bytes short_alternating(alternating.begin() + 30000, alternating.begin() + 49999);
  const Bytes text_300001 = text_bytes(300001, 8);

  struct Case {
    const char* name;
    const Bytes* in;
    size_t min_blocks, max_blocks;
  };
  const Case cases[] = {{"1,000,000 alternating", &alternating, 4, 100},
                        {"19,999 alternating: never split", &short_alternating, 1, 1},
                        {"300,001 text", &text_300001, 2, 100}};
  for (int level : {1, 5, 77, 8, 9, 10, 13}) {
    deflator* d = deflator_alloc(level);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << c.name);
      const Bytes out = compress(d, *c.in);
      const std::vector<size_t> sizes = block_sizes(out, c.in->size());
      size_t total = 0;
      for (size_t i = 0; i < sizes.size(); i++) {
        total += sizes[i];
        if (i + 1 < sizes.size()) {
          EXPECT_GE(sizes[i], kMinBlockLength) << "block " << i;
        }
        EXPECT_LE(sizes[i], kMaxBlockLength + kMaxMatchLen - 1) << "block " << i;
      }
      EXPECT_EQ(total, c.in->size());
      EXPECT_GE(sizes.size(), c.min_blocks);
      EXPECT_LE(sizes.size(), c.max_blocks);
    }
    deflator_free(d);
  }
}

TEST(Parsers, LevelsNineAndTenCutTheSameBlocks) {
  Bytes in = mixed_bytes(700000, 5);
  deflator* nine = deflator_alloc(9);
  deflator* ten = deflator_alloc(10);
  const Bytes a = compress(nine, in);
  const Bytes b = compress(ten, in);
  EXPECT_EQ(block_sizes(a, in.size()), block_sizes(b, in.size()));
  deflator_free(nine);
  deflator_free(ten);
}

TEST(Parsers, FullMatchCacheEndsTheBlock) {
  // Two-symbol noise gives every position several matches of rising length,
  // so the cache fills long before 195,000 bytes. Neither the split check
  // (which leaves at least 10,000 bytes after a block) nor the 300,000-byte
  // limit can cut this input so close to its end.
  const Bytes in = random_bytes(195000, 3, 2);
  for (int level : {9, 13}) {
    deflator* d = deflator_alloc(level);
    const Bytes out = compress(d, in);
    Bytes back;
    ASSERT_TRUE(inflate_all(out.data(), out.size(), -15, in.size(), &back) && back == in);
    const std::vector<size_t> sizes = block_sizes(out, in.size());
    ASSERT_GE(sizes.size(), 2u) << "level " << level;
    EXPECT_LT(sizes.back(), kMinBlockLength) << "level " << level;
    deflator_free(d);
  }
}

TEST(Parsers, NearOptimalPathEndsAtBlockEnd) {
  // The last block's chosen items tile it exactly and every match is real.
  for (int level : {8, 9, 12, 13, 80}) {
    // Inputs whose last block is coded, so the inflater shows where it starts.
    for (const Bytes& in : {text_bytes(60000, 3), text_bytes(350000, 4), Bytes(70000, 0), random_bytes(50000, 6, 16)}) {
      deflator* d = deflator_alloc(level);
      const Bytes out = compress(d, in);
      const std::vector<size_t> sizes = block_sizes(out, in.size());
      ASSERT_FALSE(sizes.empty());
      const size_t block_length = sizes.back();
      const size_t begin = in.size() - block_length;
      size_t i = 0;
      while (i < block_length) {
        const uint32_t item = d->near.path_nodes[i].item;
        const size_t len = item & 511;
        const size_t value = item >> 9;
        ASSERT_TRUE(len == 1 || (len >= 3 && len <= 258)) << "level " << level << " at " << i;
        if (len == 1) {
          ASSERT_EQ(value, in[begin + i]);
        } else {
          ASSERT_GE(value, 1u);
          ASSERT_LE(value, 32767u);
          ASSERT_LE(value, begin + i);
          for (size_t k = 0; k < len; k++) ASSERT_EQ(in[begin + i + k], in[begin + i + k - value]);
        }
        i += len;
      }
      EXPECT_EQ(i, block_length) << "level " << level;
      deflator_free(d);
    }
  }
}

// A noisy grayscale picture stored as RGBA, rows Sub-filtered with their
// filter byte: R, G and B repeat each other, so a match found one byte late
// often also covers the byte before it.
Bytes gray_rgba_sub_rows(int w, int h, int noise, uint64_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 3;
  Bytes rows;
  for (int y = 0; y < h; y++) {
    rows.push_back(1);
    int prev = 0;
    for (int x = 0; x < w; x++) {
      const double v = 128 + 60 * std::sin(x * 0.05 + seed) * std::cos(y * 0.07) + (x + y) * 0.2;
      const int g = std::min(255, std::max(0, static_cast<int>(v) + static_cast<int>(next_random(s) >> 40) % (2 * noise + 1) - noise));
      const uint8_t d = static_cast<uint8_t>(g - prev);
      rows.insert(rows.end(), {d, d, d, static_cast<uint8_t>(x == 0 ? 255 : 0)});
      prev = g;
    }
  }
  return rows;
}

TEST(Parsers, LazyLevelsNoLargerThanGreedyOnGrayRgbaRows) {
  for (int noise : {1, 2, 4}) {
    const Bytes in = gray_rgba_sub_rows(128, 128, noise, static_cast<uint64_t>(noise));
    size_t size_at[14] = {};
    for (int level = 0; level <= 13; level++) {
      deflator* d = deflator_alloc(level);
      const Bytes out = compress(d, in);
      Bytes back;
      EXPECT_TRUE(inflate_all(out.data(), out.size(), -15, in.size(), &back) && back == in)
          << "noise " << noise << ", level " << level;
      size_at[level] = out.size();
      deflator_free(d);
    }
    for (int level : {5, 6, 7}) EXPECT_LE(size_at[level], size_at[4]) << "noise " << noise << ", level " << level;
    EXPECT_LE(size_at[6], size_at[5]) << "noise " << noise;
    EXPECT_LE(size_at[7], size_at[6]) << "noise " << noise;
  }
}

TEST(Parsers, LazyMatchStartsOneByteEarlierOnlyWhereItMay) {
  // At a 'Q', more short decoys "Q r0 r1 r2 ..." than the search depth hide the
  // real copy of "Q R", so the look-ahead at r0 finds R one byte late. Where R lies at the input's very start, or is 258 bytes
  // long, the match cannot start at the 'Q': the 'Q' stays a literal.
  // The input's first position is filed under hash bucket 0, so R starts with
  // four bytes that hash there: the look-ahead can then find R at position 0.
  uint32_t inverse = kHashMultiplier;  // of the multiplier, modulo 2^32
  for (int i = 0; i < 5; i++) inverse *= 2 - kHashMultiplier * inverse;
  Bytes r = random_bytes(400, 77);
  for (int i = 0; i < 4; i++) r[i] = static_cast<uint8_t>(inverse >> (8 * i));
  auto decoys = [&r](Bytes* in) {
    for (int k = 0; k < 120; k++) {
      in->push_back('Q');
      in->insert(in->end(), r.begin(), r.begin() + 3);
      const Bytes junk = random_bytes(9, 1000 + k);
      in->insert(in->end(), junk.begin(), junk.end());
    }
  };
  // R (200 bytes) first; the byte before the input is a 'Q' too, so a match
  // reaching back before the input would not decode.
  Bytes at_start(1, 'Q');
  at_start.insert(at_start.end(), r.begin(), r.begin() + 200);
  decoys(&at_start);
  at_start.push_back('Q');
  at_start.insert(at_start.end(), r.begin(), r.begin() + 200);
  // "Q R" earlier in the input, but R only 258 bytes long after its 'Q'.
  Bytes longest(1, '-');
  longest.push_back('Q');
  longest.insert(longest.end(), r.begin(), r.begin() + 258);
  longest.push_back('-');
  decoys(&longest);
  longest.push_back('Q');
  longest.insert(longest.end(), r.begin(), r.end());
  struct Case {
    const char* name;
    const Bytes* buffer;
    size_t skip;  // bytes of the buffer before the input
  };
  for (const Case& c : {Case{"copy at the input's start", &at_start, 1}, Case{"copy of 258 bytes", &longest, 0}})
    for (int level : {5, 6, 7}) {
      deflator* d = deflator_alloc(level);
      const size_t n = c.buffer->size() - c.skip;
      Bytes out(deflator_bound(d, n));
      out.resize(deflator_compress(d, c.buffer->data() + c.skip, n, out.data(), out.size()));
      Bytes back;
      EXPECT_TRUE(inflate_all(out.data(), out.size(), -15, n, &back) &&
                  std::equal(back.begin(), back.end(), c.buffer->begin() + c.skip, c.buffer->end()) &&
                  back.size() == n)
          << c.name << ", level " << level;
      deflator_free(d);
    }
}

}  // namespace
