/*
 * Tests two functions that rearrange an RGBA palette: mirtpng_order_palette and
 * mirtpng_order_palette_by_adjacency. Helpers build palettes as flat runs of four bytes, pack
 * entries into 32-bit words for comparison, and paint images from the entries. The broad sweep
 * checks only that each method and tuning returns a reordering of the same entries. Narrower tests
 * pin down degenerate adjacency inputs, a required neighbour chain, exact orders for some named
 * methods, and that a one-entry palette is untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "mirtpng.h"

namespace {

using Palette = std::vector<uint8_t>;  // RGBA quadruples

Palette make_palette(std::initializer_list<std::array<uint8_t, 4>> entries) {
  Palette p;
  for (auto& e : entries) p.insert(p.end(), e.begin(), e.end());
  return p;
}

// Packs each entry as R<<24 | G<<16 | B<<8 | A, so {1,2,3,4} becomes 0x01020304. Trailing bytes
// short of a full quadruple are skipped because the loop needs i + 3 < size.
std::vector<uint32_t> words(const Palette& p) {
  std::vector<uint32_t> w;
  for (size_t i = 0; i + 3 < p.size(); i += 4)
    w.push_back(uint32_t{p[i]} << 24 | uint32_t{p[i + 1]} << 16 | uint32_t{p[i + 2]} << 8 | p[i + 3]);
  return w;
}

// Compares palettes as multisets: sorting makes order irrelevant, but counts still matter. So an
// output with one entry doubled and another lost fails.
bool is_permutation_of(const Palette& a, const Palette& b) {
  auto wa = words(a), wb = words(b);
  std::sort(wa.begin(), wa.end());
  std::sort(wb.begin(), wb.end());
  return wa == wb;
}

// An image that uses every palette entry, in blocks, with some noise.
std::vector<uint8_t> image_of(const Palette& p, unsigned w, unsigned h, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t n = p.size() / 4;
  std::vector<uint8_t> img(4 * size_t{w} * h);
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    // The first n pixels take entries 0..n-1 in turn, so every entry appears whenever w*h >= n.
    // Later pixels use i/3 to form runs of three, and roughly one in four adds a random offset as
    // noise.
    size_t k = (i < n) ? i : ((i / 3 + (rng() % 4 == 0 ? rng() : 0)) % n);
    std::copy(p.begin() + 4 * k, p.begin() + 4 * k + 4, img.begin() + 4 * i);
  }
  return img;
}

Palette random_palette(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Palette p;
  std::vector<uint32_t> seen;
  // Keeps drawing until there are n distinct words, rejecting repeats, so every entry in the
  // palette is unique.
  while (p.size() < 4 * n) {
    uint32_t v = rng();
    // The low byte becomes the alpha byte, because it is pushed last, so setting it makes the
    // entry opaque.
    if (rng() % 3 == 0) v |= 0xFF;  // many opaque entries
    if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
    seen.push_back(v);
    p.push_back(v >> 24);
    p.push_back(v >> 16);
    p.push_back(v >> 8);
    p.push_back(v);
  }
  return p;
}

MirtPNGPaletteOrder order_of(uint32_t method, uint32_t index_keys = 0, uint32_t descending = 0,
                             uint32_t variant = 0) {
  MirtPNGPaletteOrder o;
  o.index_keys = index_keys;
  o.descending = descending;
  o.variant = variant;
  o.method = method;
  return o;
}

TEST(PaletteOrder, EveryMethodAndTuningGivesAPermutation) {
  struct Img {
    unsigned w, h;
  };
  const Img sizes[] = {{1, 1}, {7, 3}, {1, 13}, {13, 1}, {40, 30}};
  for (size_t n : {1u, 2u, 3u, 17u, 256u}) {
    const Palette pal = random_palette(n, static_cast<uint32_t>(n));
    for (const Img& s : sizes) {
      const auto img = image_of(pal, s.w, s.h, s.w * 31 + s.h);
      for (uint32_t method = 0; method <= 15; ++method)
        for (uint32_t bits = 0; bits < 16; ++bits) {
          Palette p = pal;
          // Splits the 4-bit counter: bit 0 is index_keys, bit 1 is descending, and bits 2–3 give
          // variant 0..3. All sixteen combinations are therefore tried for each method.
          const auto o = order_of(method, bits & 1, (bits >> 1) & 1, bits >> 2);
          mirtpng_order_palette(p.data(), n, img.data(), s.w, s.h, o);
          ASSERT_TRUE(is_permutation_of(p, pal))
              << "method " << method << " n " << n << " size " << s.w << "x" << s.h << " bits " << bits;
        }
    }
  }
}

TEST(PaletteOrder, AdjacencyDegenerateInputsStayPermutations) {
  const Palette pal = make_palette({{0, 0, 0, 255}, {255, 255, 255, 255}, {9, 9, 9, 255}});
  struct Case {
    const char* name;
    unsigned w, h, mode;
    std::vector<int> idx;  // -1: a colour outside the palette
  };
  const Case cases[] = {
      {"vertical stripes, above only", 3, 4, 1, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}},
      {"one row, above only", 5, 1, 1, {0, 1, 2, 1, 0}},
      {"one column, left only", 1, 5, 2, {0, 1, 2, 1, 0}},
      {"single colour", 4, 4, 0, std::vector<int>(16, 2)},
      {"colours outside the palette", 3, 2, 0, {-1, 0, -1, 1, -1, 2}},
      {"only outside colours", 2, 2, 0, {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> img;
    for (int k : c.idx) {
      if (k < 0)
        img.insert(img.end(), {1, 2, 3, 4});
      else
        img.insert(img.end(), pal.begin() + 4 * k, pal.begin() + 4 * k + 4);
    }
    // Pre-filled with 0xEE so that any slot the function never writes makes the permutation check
    // fail.
    Palette out(pal.size(), 0xEE);
    mirtpng_order_palette_by_adjacency(img.data(), pal.data(), 3, out.data(), c.w, c.h, c.mode);
    EXPECT_TRUE(is_permutation_of(out, pal)) << c.name;
  }
}

TEST(PaletteOrder, AdjacencyStartsFromTheMostTouchingPair) {
  // Horizontal runs a-b-a-b... and c only beside b: the ring must keep a and
  // b together and put c at b's end.
  const Palette pal = make_palette({{10, 0, 0, 255}, {0, 10, 0, 255}, {0, 0, 10, 255}, {5, 5, 5, 255}});
  const int row0[] = {0, 1, 0, 1, 0, 1, 2, 3};
  std::vector<uint8_t> img;
  for (int k : row0) img.insert(img.end(), pal.begin() + 4 * k, pal.begin() + 4 * k + 4);
  Palette out(pal.size());
  // Width 8, height 1 and mode 2, so only left neighbours count. The pair 0-1 touches five times,
  // while 1-2 and 2-3 touch once each, which forces the chain 0-1-2-3.
  mirtpng_order_palette_by_adjacency(img.data(), pal.data(), 4, out.data(), 8, 1, 2);
  ASSERT_TRUE(is_permutation_of(out, pal));
  // Looks up the position in the output of input entry k. Since the entries are distinct,
  // std::find hits exactly one slot.
  auto pos = [&](int k) {
    auto w = words(out), pw = words(pal);
    return std::find(w.begin(), w.end(), pw[k]) - w.begin();
  };
  EXPECT_EQ(std::abs(pos(0) - pos(1)), 1);
  EXPECT_EQ(std::abs(pos(1) - pos(2)), 1);
  EXPECT_EQ(std::abs(pos(2) - pos(3)), 1);
}

TEST(PaletteOrder, KnownOrders) {
  const std::array<uint8_t, 4> A{200, 0, 0, 255}, B{0, 200, 0, 100}, C{0, 0, 200, 255}, D{50, 50, 50, 0};
  const std::array<uint8_t, 4> black{0, 0, 0, 255}, white{255, 255, 255, 255}, dark{40, 40, 40, 255};
  const std::array<uint8_t, 4> c1{200, 10, 10, 255}, c2{10, 100, 10, 255}, c3{5, 5, 250, 255}, c4{90, 90, 90, 255};
  const std::array<uint8_t, 4> t1{1, 1, 1, 30}, t2{1, 1, 1, 10}, t3{1, 1, 1, 20};
  struct Case {
    const char* name;
    MirtPNGPaletteOrder order;
    Palette in, want;
  };
  // Luma walk 1 on opaque entries: ascending floor(R + 0.5 G + 0.1 B):
  // c3 = 5 + 2.5 + 25 = 32, c2 = 10 + 50 + 1 = 61, c4 = 90 + 45 + 9 = 144, c1 = 200 + 5 + 1 = 206.
  const Case cases[] = {
      {"keep", order_of(LPO_KEEP), make_palette({A, B, C, D}), make_palette({A, B, C, D})},
      {"alpha split", order_of(LPO_ALPHA_SPLIT), make_palette({A, B, C, D}), make_palette({B, D, A, C})},
      {"nearest chain", order_of(LPO_NEAREST_CHAIN), make_palette({black, white, dark}),
       make_palette({black, dark, white})},
      {"sort by alpha then position", order_of(LPO_SORT, 1, 0, 2), make_palette({t1, t2, t3}),
       make_palette({t2, t3, t1})},
      {"descending sort keeps position", order_of(LPO_SORT, 1, 1, 2), make_palette({t1, t2, t3}),
       make_palette({t1, t2, t3})},
      {"luma walk 1", order_of(LPO_LUMA_WALK_1), make_palette({c1, c2, c3, c4}), make_palette({c3, c2, c4, c1})},
      {"sort by luma", order_of(LPO_SORT, 0, 0, 1), make_palette({white, black, dark}),
       make_palette({black, dark, white})},
      {"descending luma sort", order_of(LPO_SORT, 0, 1, 1), make_palette({black, white, dark}),
       make_palette({white, dark, black})},
  };
  // In the alpha split case, the non-opaque entries B (alpha 100) and D (alpha 0) come first and
  // the opaque A and C follow, each group in input order. The luma walk places c3, c2, c4, c1 by
  // the sums worked above.
  for (const Case& c : cases) {
    Palette p = c.in;
    // No image is given, so these expected orders follow from the palette entries and the order
    // settings alone.
    mirtpng_order_palette(p.data(), p.size() / 4, nullptr, 10, 10, c.order);
    EXPECT_EQ(words(p), words(c.want)) << c.name;
  }
}

TEST(PaletteOrder, OneEntryIsLeftAlone) {
  const Palette pal = make_palette({{7, 8, 9, 255}});
  const std::vector<uint8_t> img(4 * 9, 0);
  // Covers methods 0 to 14 with a single entry and a uniform image, and expects the bytes back
  // unchanged each time.
  for (uint32_t method = 0; method <= 14; ++method) {
    Palette p = pal;
    mirtpng_order_palette(p.data(), 1, img.data(), 3, 3, order_of(method));
    EXPECT_EQ(p, pal) << method;
  }
}

}  // namespace
