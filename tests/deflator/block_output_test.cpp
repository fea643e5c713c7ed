// Block output: code-length run-length coding, block type choice and stored pieces.
#include <gtest/gtest.h>

#include "deflator_internal.h"
#include "test_support.h"

using namespace deflator_detail;
using namespace deflator_test;

namespace {

// One entry of the precode list: the code-length symbol (0–18) and the value of its extra bits.
struct Item {
  unsigned sym, extra;
  bool operator==(const Item& o) const { return sym == o.sym && extra == o.extra; }
};

// Runs the run-length coder over lens and unpacks the precode list. The handle is reused across
// cases, so this also checks that precode_freq counts only the symbols of this call's list.
std::vector<Item> run_length_code(deflator* d, const std::vector<uint8_t>& lens) {
  deflator_run_length_code(d, lens.data(), static_cast<unsigned>(lens.size()));
  std::vector<Item> items;
  uint32_t freq[19] = {};
  for (unsigned k = 0; k < d->precode_list_len; k++) {
    // Each list entry keeps the symbol in its low 5 bits and the extra-bits value above them.
    items.push_back({d->precode_list[k] & 0x1F, d->precode_list[k] >> 5});
    freq[d->precode_list[k] & 0x1F]++;
  }
  for (unsigned s = 0; s < 19; s++) EXPECT_EQ(d->precode_freq[s], freq[s]) << "precode symbol " << s;
  return items;
}

std::vector<uint8_t> rep(uint8_t v, size_t n) { return std::vector<uint8_t>(n, v); }
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BlockOutput, CodeLengthRunLengthCoding) {
  deflator* d = deflator_alloc(1);
  ASSERT_NE(d, nullptr);
  struct Case {
    const char* name;
    std::vector<uint8_t> lens;
    std::vector<Item> items;
  };
  // Symbol 18 codes 11 + extra zeros, so 140 zeros become 18/127 (138 zeros) plus two literal
  // zeros. Symbol 17 codes 3 + extra zeros, so 10 zeros become 17/7. Symbol 16 repeats the
  // previous length 3 + extra times, so 7 fives become a literal 5 and 16/3. With 3 fives only two
  // repeats remain, which is too few for 16.
  const Case cases[] = {
      {"140 zeros", rep(0, 140), {{18, 127}, {0, 0}, {0, 0}}},
      {"149 zeros", rep(0, 149), {{18, 127}, {18, 0}}},
      {"11 zeros", rep(0, 11), {{18, 0}}},
      {"10 zeros", rep(0, 10), {{17, 7}}},
      {"3 zeros", rep(0, 3), {{17, 0}}},
      {"2 zeros", rep(0, 2), {{0, 0}, {0, 0}}},
      {"7 fives", rep(5, 7), {{5, 0}, {16, 3}}},
      {"8 fives", rep(5, 8), {{5, 0}, {16, 3}, {5, 0}}},
      {"4 fives", rep(5, 4), {{5, 0}, {16, 0}}},
      {"3 fives", rep(5, 3), {{5, 0}, {5, 0}, {5, 0}}},
      {"14 nines", rep(9, 14), {{9, 0}, {16, 3}, {16, 3}, {9, 0}}},
      {"mixed runs", cat(cat(rep(8, 2), rep(0, 5)), rep(7, 5)), {{8, 0}, {8, 0}, {17, 2}, {7, 0}, {16, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_length_code(d, c.lens), c.items) << c.name;
  deflator_free(d);
}

// Walks a stream made only of stored blocks: (length, final) per block.
std::vector<std::pair<size_t, bool>> stored_blocks(const Bytes& s) {
  std::vector<std::pair<size_t, bool>> blocks;
  size_t pos = 0;
  // Each stored block starts byte-aligned with five bytes: a header byte with BFINAL in bit 0 and
  // BTYPE in bits 1–2, then LEN and NLEN, both little-endian.
  while (pos + 5 <= s.size()) {
    const uint8_t hdr = s[pos];
    EXPECT_EQ((hdr >> 1) & 3, 0) << "not a stored block at byte " << pos;
    const size_t len = s[pos + 1] | s[pos + 2] << 8;
    const size_t nlen = s[pos + 3] | s[pos + 4] << 8;
    EXPECT_EQ(len ^ 0xFFFF, nlen);
    blocks.push_back({len, (hdr & 1) != 0});
    pos += 5 + len;
    if (hdr & 1) break;
  }
  // The walk must end exactly at the stream's end, after the final block.
  EXPECT_EQ(pos, s.size());
  return blocks;
}

TEST(BlockOutput, IncompressibleBlockIsStoredInPieces) {
  const Bytes in = random_bytes(300000, 77);
  for (int level : {1, 6, 9, 77}) {
    deflator* d = deflator_alloc(level);
    Bytes out(deflator_bound(d, in.size()));
    const size_t n = deflator_compress(d, in.data(), in.size(), out.data(), out.size());
    out.resize(n);
    // Random data cannot shrink, so it is cut into full stored blocks: 4 × 65535 = 262140 bytes,
    // leaving 37860 bytes for the final block.
    const std::vector<std::pair<size_t, bool>> expect = {
        {65535, false}, {65535, false}, {65535, false}, {65535, false}, {37860, true}};
    EXPECT_EQ(stored_blocks(out), expect) << "level " << level;
    // Five blocks with 5 header bytes each add 25 bytes.
    EXPECT_EQ(n, in.size() + 25);
    deflator_free(d);
  }
}

TEST(BlockOutput, BlockTypeFollowsPrice) {
  struct Case {
    const char* name;
    int level;
    Bytes in;
    unsigned btype;  // of the first block
  };
  const std::string few = "abcdefghijklmnopq";
  const Case cases[] = {
      {"few literals: fixed beats a dynamic header", 77, Bytes(few.begin(), few.end()), 1},
      {"ordinary text: dynamic", 77, text_bytes(5000, 1), 2},
      {"ordinary text at level 6: dynamic", 6, text_bytes(5000, 1), 2},
      {"short repeat: fixed", 1, Bytes(40, 'z'), 1},
  };
  for (const Case& c : cases) {
    deflator* d = deflator_alloc(c.level);
    Bytes out(deflator_bound(d, c.in.size()));
    const size_t n = deflator_compress(d, c.in.data(), c.in.size(), out.data(), out.size());
    ASSERT_GT(n, 0u) << c.name;
    // The first block's header starts at bit 0, so bits 1–2 of the first byte are its BTYPE: 1 for
    // fixed, 2 for dynamic.
    EXPECT_EQ((out[0] >> 1) & 3, c.btype) << c.name;
    Bytes back;
    EXPECT_TRUE(inflate_all(out.data(), n, -15, c.in.size(), &back) && back == c.in) << c.name;
    deflator_free(d);
  }
}

TEST(BlockOutput, StoredWinsATieWithFixed) {
  // 40 distinct literals, k of them from 144 up (9 fixed bits each): the fixed
  // form costs 320 + k + 7 bits, the stored form 5 padding bits + 32 + 320. At
  // k = 30 the two tie. Gaps between the byte values keep the dynamic form's
  // code-length header too dear to compete.
  struct Case {
    unsigned high;
    unsigned btype;
  } cases[] = {{29, 1}, {30, 0}, {31, 0}};
  deflator* d = deflator_alloc(77);
  for (const Case& c : cases) {
    Bytes in;
    for (unsigned i = 0; i < 40; i++) in.push_back(static_cast<uint8_t>(i < c.high ? 146 + 2 * i : 2 * i));
    Bytes out(deflator_bound(d, in.size()));
    const size_t n = deflator_compress(d, in.data(), in.size(), out.data(), out.size());
    ASSERT_EQ(n, 45u) << c.high;  // 359 or 360 bits either way
    // At high = 30 the two costs tie and the stored form (BTYPE 0) is chosen.
    EXPECT_EQ((out[0] >> 1) & 3, c.btype) << c.high;
    Bytes back;
    EXPECT_TRUE(inflate_all(out.data(), n, -15, in.size(), &back) && back == in) << c.high;
  }
  deflator_free(d);
}

// Bits of a literals-only block in each coded form, from the codes the handle
// built for it (header fields and end of block included).
uint64_t dynamic_bits(const deflator* d) {
  // Extra bits carried by precode symbols 16, 17 and 18.
  static const unsigned extra[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
  // HLIT, HDIST and HCLEN fields plus 3 bits per sent precode length. The 3-bit block header is
  // left out of both counts.
  uint64_t bits = 5 + 5 + 4 + 3 * d->precode_sent;
  for (unsigned s = 0; s < 19; s++) bits += d->precode_freq[s] * (d->precode_len[s] + extra[s]);
  // Symbols 0–256 only: the block holds literals and the end-of-block symbol.
  for (unsigned s = 0; s <= 256; s++) bits += d->block_freq[s] * d->dyn_codes.lens[s];
  return bits;
}
uint64_t fixed_bits(const deflator* d) {
  uint64_t bits = 0;
  // Fixed lengths are 8 bits for 0–143, 9 bits for 144–255 and 7 bits for end of block.
  for (unsigned s = 0; s <= 256; s++) bits += d->block_freq[s] * (s < 144 ? 8 : s < 256 ? 9 : 7);
  return bits;
}

TEST(BlockOutput, FixedWinsATieWithDynamic) {
  const std::string tie = "ccebegddaegedgicibfdbgi";  // found by search: both forms cost 191 bits
  deflator* d = deflator_alloc(77);
  const Bytes in(tie.begin(), tie.end());
  Bytes out(deflator_bound(d, in.size()));
  const size_t n = deflator_compress(d, in.data(), in.size(), out.data(), out.size());
  ASSERT_GT(n, 0u);
  // This guards the premise: without an exact tie, the next check proves nothing.
  ASSERT_EQ(dynamic_bits(d), fixed_bits(d));
  // On a tie the fixed form (BTYPE 1) is chosen.
  EXPECT_EQ((out[0] >> 1) & 3, 1);
  Bytes back;
  EXPECT_TRUE(inflate_all(out.data(), n, -15, in.size(), &back) && back == in);
  deflator_free(d);
}

TEST(BlockOutput, LiteralsOnlyLevelSendsNoMatchSymbols) {
  const Bytes in = text_bytes(40000, 4);
  deflator* d = deflator_alloc(77);
  Bytes out(deflator_bound(d, in.size()));
  const size_t n = deflator_compress(d, in.data(), in.size(), out.data(), out.size());
  ASSERT_GT(n, 0u);
  // Indices 257–287 are match-length symbols and the 32 offset symbols follow from 288.
  for (unsigned s = 257; s < 288 + 32; s++) EXPECT_EQ(d->block_freq[s], 0u) << "symbol " << s;
  // A block without matches still sends one (zero) offset code length.
  EXPECT_EQ(d->offset_count, 1u);
  // Offset symbol 0, kept at index 288, is sent with length zero.
  EXPECT_EQ(d->dyn_codes.lens[288], 0);
  Bytes back;
  EXPECT_TRUE(inflate_all(out.data(), n, -15, in.size(), &back) && back == in);
  deflator_free(d);
}

}  // namespace
