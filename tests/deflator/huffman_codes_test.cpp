// Length-limited code construction: completeness, limits, optimality when the
// limit does not bind, canonical codewords, and the fixed codes.
#include <gtest/gtest.h>

#include "deflator_internal.h"
#include "optimal_code_cost.h"
#include "test_support.h"

using namespace deflator_detail;
using namespace deflator_test;

namespace {

struct Code {
  std::vector<uint8_t> lens;
  std::vector<uint32_t> codewords;
};

Code make(const std::vector<uint32_t>& freqs, unsigned max_len) {
  // Filler values expose any entry the builder leaves unwritten; for example, a length of 0xEE
  // fails the max_len check.
  Code c{std::vector<uint8_t>(freqs.size(), 0xEE), std::vector<uint32_t>(freqs.size(), 0xDEADBEEF)};
  deflator_make_code(static_cast<unsigned>(freqs.size()), max_len, freqs.data(), c.lens.data(), c.codewords.data());
  return c;
}

// Reverses the low n bits: v = 0b011 with n = 3 gives 0b110. Codewords are held least significant
// bit first, so this recovers the canonical value.
uint32_t reversed(uint32_t v, unsigned n) {
  uint32_t r = 0;
  for (unsigned i = 0; i < n; i++) r = (r << 1) | ((v >> i) & 1);
  return r;
}

// Checks the structural rules; returns the code's cost.
uint64_t check_code(const std::vector<uint32_t>& freqs, const Code& c, unsigned max_len) {
  // A codeword of length L adds 2^(max_len − L); a complete code sums to exactly 2^max_len.
  uint64_t kraft = 0;  // in units of 2^-max_len
  uint64_t cost = 0;
  unsigned used = 0;
  for (size_t s = 0; s < freqs.size(); s++) {
    EXPECT_LE(c.lens[s], max_len) << "symbol " << s;
    if (freqs[s] != 0) {
      used++;
      EXPECT_GT(c.lens[s], 0) << "used symbol " << s << " has no codeword";
    }
    if (c.lens[s] != 0) kraft += uint64_t{1} << (max_len - c.lens[s]);
    cost += uint64_t{freqs[s]} * c.lens[s];
  }
  // An all-zero alphabet gets no codewords, so completeness is required only once a symbol is
  // used.
  if (used > 0) {
    EXPECT_EQ(kraft, uint64_t{1} << max_len) << "code is not complete";
  }
  // Canonical: by (length, symbol) the un-reversed codewords count up, shifting left at each new length.
  uint32_t expect = 0;
  unsigned prev_len = 0;
  for (unsigned len = 1; len <= max_len; len++) {
    for (size_t s = 0; s < freqs.size(); s++) {
      if (c.lens[s] != len) continue;
      // For example, lengths 1, 2, 2 give codewords 0, then (0 + 1) shifted left to 10, then 11.
      if (prev_len != 0) expect <<= (len - prev_len);
      prev_len = len;
      EXPECT_EQ(reversed(c.codewords[s], len), expect) << "symbol " << s;
      expect++;
    }
  }
  return cost;
}

TEST(HuffmanCodes, EdgeAlphabets) {
  struct Case {
    const char* name;
    std::vector<uint32_t> freqs;
    std::vector<uint8_t> lens;  // expected, for the first symbols
  };
  std::vector<uint32_t> zeros(288, 0), only65(288, 0), only0(288, 0), two_equal(32, 0);
  only65[65] = 7;
  only0[0] = 3;
  two_equal[4] = 9;
  two_equal[9] = 9;
  // A lone used symbol is paired with another 1-bit codeword to keep the code complete: symbol 0
  // for 65, and symbol 1 for 0.
  const Case cases[] = {{"all zero", zeros, {0, 0, 0}}, {"only 65", only65, {1, 0}}, {"only 0", only0, {1, 1, 0}}};
  for (const Case& c : cases) {
    const Code code = make(c.freqs, 14);
    for (size_t s = 0; s < c.lens.size(); s++) EXPECT_EQ(code.lens[s], c.lens[s]) << c.name << " symbol " << s;
    for (size_t s = 3; s < code.lens.size(); s++)
      if (s != 65) {
        EXPECT_EQ(code.lens[s], 0) << c.name << " symbol " << s;
      }
  }
  const Code c65 = make(only65, 14);
  EXPECT_EQ(c65.lens[65], 1);
  // Canonical order puts symbol 0 first, so it takes codeword 0 and 65 takes 1.
  EXPECT_EQ(c65.codewords[0], 0u);
  EXPECT_EQ(c65.codewords[65], 1u);
  const Code c0 = make(only0, 14);
  EXPECT_EQ(c0.codewords[0], 0u);
  EXPECT_EQ(c0.codewords[1], 1u);
  const Code eq = make(two_equal, 15);
  EXPECT_EQ(eq.lens[4], 1);
  EXPECT_EQ(eq.lens[9], 1);
  EXPECT_EQ(eq.codewords[4], 0u);
  EXPECT_EQ(eq.codewords[9], 1u);
}

TEST(HuffmanCodes, LimitsKraftAndOptimality) {
  struct Case {
    const char* name;
    unsigned n, max_len;
    std::vector<uint32_t> freqs;
  };
  std::vector<Case> cases;
  std::vector<uint32_t> doubling(288, 0), fib(32, 0), pre_doubling(19, 0);
  // An unlimited Huffman tree over these counts is 19 deep, so the limit of 14 binds.
  for (unsigned i = 0; i < 20; i++) doubling[i * 7] = 1u << (i == 0 ? 0 : i - 1);  // 1, 1, 2, 4, ...: depth 19
  fib[0] = fib[1] = 1;
  for (unsigned i = 2; i < 30; i++) fib[i] = fib[i - 1] + fib[i - 2];
  // Counts 1, 2, 4, …, 2^18 form a chain 18 deep, past the limit of 7.
  for (unsigned i = 0; i < 19; i++) pre_doubling[i] = 1u << i;
  cases.push_back({"doubling litlen", 288, 14, doubling});
  cases.push_back({"fibonacci offsets", 32, 15, fib});
  cases.push_back({"doubling precode", 19, 7, pre_doubling});
  for (uint64_t seed = 1; seed <= 40; seed++) {
    uint64_t s = seed;
    // The seeds cycle through the three alphabet sizes, each with its limit: 19 with 7, 32 with
    // 15, and 288 with 14.
    const unsigned n = seed % 3 == 0 ? 19 : seed % 3 == 1 ? 32 : 288;
    const unsigned max_len = n == 19 ? 7 : n == 32 ? 15 : 14;
    std::vector<uint32_t> f(n);
    const unsigned spread = static_cast<unsigned>(next_random(s) % 14);
    for (auto& x : f) {
      const uint64_t r = next_random(s);
      // Roughly a quarter of the counts are zero; the rest lie below 2^spread + 2.
      x = (r % 4 == 0) ? 0 : static_cast<uint32_t>((r >> 8) % (1u << spread) + (r >> 40) % 3);
    }
    cases.push_back({"random", n, max_len, f});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Code code = make(c.freqs, c.max_len);
    const uint64_t cost = check_code(c.freqs, code, c.max_len);
    unsigned longest = 0;
    for (uint8_t l : code.lens) longest = l > longest ? l : longest;
    // Where the limit does not bind the result is an optimal prefix code.
    const uint64_t best = optimal_code_cost(c.freqs);
    // Only when no length reaches max_len is the limit sure not to have bound.
    if (longest < c.max_len) {
      EXPECT_EQ(cost, best);
    }
    EXPECT_GE(cost, best);
  }
}

TEST(HuffmanCodes, FixedCodesAreTheStandardOnes) {
  deflator* d = deflator_alloc(1);
  ASSERT_NE(d, nullptr);
  const deflator_codes& f = d->fixed_codes;
  struct Case {
    unsigned sym, len;
    uint32_t code;  // most significant bit first
  } cases[] = {{0, 8, 0x30}, {143, 8, 0xBF}, {144, 9, 0x190}, {255, 9, 0x1FF}, {256, 7, 0},
               {279, 7, 0x17}, {280, 8, 0xC0}, {287, 8, 0xC7}, {288 + 0, 5, 0}, {288 + 29, 5, 29}};
  // Entries from 288 on are the offset codes: 5 bits each, with the codeword equal to the symbol.
  for (const Case& c : cases) {
    EXPECT_EQ(f.lens[c.sym], c.len) << c.sym;
    EXPECT_EQ(f.codewords[c.sym], reversed(c.code, c.len)) << c.sym;
  }
  deflator_free(d);
}

}  // namespace
