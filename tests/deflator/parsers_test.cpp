// Parsers: the matches they choose, the window limit and the block boundaries.
#include <gtest/gtest.h>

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

}  // namespace
