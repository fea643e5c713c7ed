// Runs of one byte value: the finder's run search against its general search,
// position by position, and whole outputs against CRCs recorded from the
// general-search-only finder.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "test_support.h"
#include "zopfli_internal.h"

using namespace zopfli_test;

namespace {

void append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }
void append_run(Bytes* b, size_t n, unsigned char v) { b->insert(b->end(), n, v); }

// Rows of a PNG from a Debian package (desktop-base), filtered per row with the smallest sum
// of absolute values, as an encoder would store them; empty when the package is not installed.
Bytes png_rows(const char* path, size_t max_rows) {
  png_image img;
  std::memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path)) return {};
  const size_t bpp = (img.format & PNG_FORMAT_FLAG_COLORMAP) ? 1 : 4;
  Bytes pixels(PNG_IMAGE_SIZE(img)), cmap;
  if (bpp == 1) {
    img.format = PNG_FORMAT_RGB_COLORMAP;
    cmap.resize(PNG_IMAGE_COLORMAP_SIZE(img));
    pixels.resize(PNG_IMAGE_SIZE(img));
  } else {
    img.format = PNG_FORMAT_RGBA;
    pixels.resize(PNG_IMAGE_SIZE(img));
  }
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, bpp == 1 ? cmap.data() : nullptr)) return {};
  const size_t stride = img.width * bpp, rows = std::min<size_t>(img.height, max_rows);
  Bytes out, zero(stride, 0), cand(stride), best;
  for (size_t y = 0; y < rows; ++y) {
    const unsigned char* row = &pixels[y * stride];
    const unsigned char* up = y ? row - stride : zero.data();
    long best_sum = -1;
    int best_f = 0;
    for (int f = 0; f < (bpp == 1 ? 1 : 5); ++f) {
      long sum = 0;
      for (size_t i = 0; i < stride; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
        int pred = 0;
        if (f == 1) pred = a;
        if (f == 2) pred = b;
        if (f == 3) pred = (a + b) / 2;
        if (f == 4) {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        }
        cand[i] = static_cast<unsigned char>(row[i] - pred);
        sum += cand[i] < 128 ? cand[i] : 256 - cand[i];
      }
      if (best_sum < 0 || sum < best_sum) {
        best_sum = sum;
        best_f = f;
        best = cand;
      }
    }
    out.push_back(static_cast<unsigned char>(best_f));
    append(&out, best);
  }
  return out;
}

struct Case {
  std::string name;
  Bytes in;
};

// Run-heavy and mixed inputs.
std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"one run of 100,000", Bytes(100000, 0)});
  {
    Bytes b = text_bytes(5000, 1);
    append_run(&b, 40000, 'a');
    append(&b, text_bytes(3000, 2));
    append_run(&b, 70000, 0);
    append(&b, random_bytes(2000, 3));
    append_run(&b, 300, 0xFF);
    append(&b, text_bytes(1000, 4));
    c.push_back({"long runs after other data", b});
  }
  {
    // The same run 32,767 and 32,768 bytes later, and runs across the point
    // where the window first fills.
    Bytes b = random_bytes(1000, 5);
    append_run(&b, 500, 'r');
    append(&b, random_bytes(32767 - 500, 6));
    append_run(&b, 500, 'r');
    append(&b, random_bytes(32768 - 500, 7));
    append_run(&b, 700, 'r');
    b.resize(65536 - 200);
    append_run(&b, 600, 'q');
    append(&b, random_bytes(3000, 8));
    c.push_back({"runs at window edges", b});
  }
  {
    // Runs of many lengths and bytes, each followed by a byte above or below it.
    Bytes b;
    uint32_t s = 77;
    auto next = [&s] {
      s = s * 1103515245u + 12345u;
      return s >> 16;
    };
    while (b.size() < 150000) {
      const unsigned char v = static_cast<unsigned char>("\x00\x01\x7f\x80\xfe\xff" [next() % 6]);
      const uint32_t kind = next() % 8;
      const size_t len = kind < 4 ? 1 + next() % 20 : kind < 7 ? 200 + next() % 120 : 500 + next() % 3000;
      append_run(&b, len, v);
      if (next() % 3 == 0) b.push_back(static_cast<unsigned char>(next()));
    }
    c.push_back({"runs of many lengths", b});
  }
  for (size_t tail : {257, 258, 259, 260, 261, 516, 517, 518, 1000, 40000}) {
    Bytes b = text_bytes(2000, 9);
    append_run(&b, tail, 'z');
    c.push_back({"run of " + std::to_string(tail) + " to the end", b});
  }
  {
    Bytes b(300, 0);
    b.push_back(1);
    append_run(&b, 258, 0);
    c.push_back({"short input", b});
  }
  c.push_back({"filtered rows", filtered_rows(300, 200, 10)});
  {
    Bytes b = png_rows("/usr/share/plymouth/themes/spacefun/rocket0.png", 240);
    if (!b.empty()) c.push_back({"rocket icon rows", b});
    b = png_rows("/usr/share/plymouth/themes/spacefun/background.png", 60);
    if (!b.empty()) c.push_back({"palette background rows", b});
  }
  return c;
}

struct Setting {
  uint32_t level, threads;
  int iterations;
};
const Setting kSettings[] = {{2, 1, -1}, {5, 1, 1}, {5, 2, 1}, {5, 1, -1}, {5, 0, 1}, {9, 4, 1}};

// CRC-32 of each case's output under each setting, recorded from the finder
// that searched every position with its general search.
const struct {
  const char* name;
  uint32_t crc[6];
} kRecorded[] = {
    {"one run of 100,000", {0x50737f9au, 0xf678c9f3u, 0xf678c9f3u, 0xf678c9f3u, 0xf678c9f3u, 0xf678c9f3u}},
    {"long runs after other data", {0x7080378eu, 0x96931252u, 0x96931252u, 0xe0fd0d0au, 0x1dbbfb78u, 0xb265f49fu}},
    {"runs at window edges", {0xfd119b03u, 0xa902c6f1u, 0xa902c6f1u, 0x80feb4eeu, 0xa902c6f1u, 0xa902c6f1u}},
    {"runs of many lengths", {0xd92722ecu, 0x050ea5efu, 0x050ea5efu, 0xaed55c87u, 0x050ea5efu, 0x050ea5efu}},
    {"run of 257 to the end", {0xbb03e233u, 0xf58954d9u, 0xf58954d9u, 0xd4a92380u, 0x356de9b7u, 0x5df1572cu}},
    {"run of 258 to the end", {0xb2191b57u, 0xf104286bu, 0xf104286bu, 0xc69cd148u, 0x3c7710d3u, 0x15269c0cu}},
    {"run of 259 to the end", {0x8029ffacu, 0xedfdc262u, 0xedfdc262u, 0x53aaab47u, 0xe36995eau, 0xff049477u}},
    {"run of 260 to the end", {0x5104b05bu, 0x74b25900u, 0x74b25900u, 0x691a8f0bu, 0x5d17216au, 0x660f9c5au}},
    {"run of 261 to the end", {0x31eabff7u, 0x31eabff7u, 0x31eabff7u, 0x49d44df4u, 0xe9d5c54du, 0x31eabff7u}},
    {"run of 516 to the end", {0x8a2b95d8u, 0x8a2b95d8u, 0x8a2b95d8u, 0x82a89f04u, 0x3ad82fd7u, 0xcc8a8922u}},
    {"run of 517 to the end", {0x2aa80b17u, 0x7847c3eeu, 0x7847c3eeu, 0xaefd9161u, 0xa8ce4224u, 0x2b1fe37du}},
    {"run of 518 to the end", {0x33ad9a49u, 0x33ad9a49u, 0x33ad9a49u, 0xfd36f9f5u, 0xc6ca9082u, 0x33ad9a49u}},
    {"run of 1000 to the end", {0x8d9ebe2bu, 0x2eefb9e5u, 0x2eefb9e5u, 0x86ee0373u, 0x90caf90eu, 0x2eefb9e5u}},
    {"run of 40000 to the end", {0x1476ad47u, 0x8310a44eu, 0x8310a44eu, 0x9c12e9c7u, 0x725a3c85u, 0x4e4a0ca6u}},
    {"short input", {0xea0e8e6du, 0x70829fabu, 0x70829fabu, 0x70829fabu, 0x70829fabu, 0x70829fabu}},
    {"filtered rows", {0x123d9825u, 0x0c888e09u, 0x0c888e09u, 0x2fcbc382u, 0x474b489au, 0xb9df6c56u}},
    {"rocket icon rows", {0x99410a3eu, 0xbc355bc7u, 0xbc355bc7u, 0xd933e2a9u, 0xb0a11b84u, 0xff3bd4e2u}},
    {"palette background rows", {0x97f5da14u, 0xd80d0712u, 0xd80d0712u, 0x47568a97u, 0x69cf290fu, 0xbbd44e2au}},
};

TEST(ZopfliRuns, OutputsKeepTheirRecordedBytes) {
  const std::vector<Case> all = cases();
  // The two picture cases join only where desktop-base is installed (the
  // benchmark machine); every other case is made here and always runs.
  ASSERT_GE(all.size(), std::size(kRecorded) - 2);
  for (size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    ASSERT_EQ(c.name, kRecorded[i].name);
    for (size_t j = 0; j < std::size(kSettings); ++j) {
      const Setting& s = kSettings[j];
      const Compressed z = compress(options(s.level, s.threads, s.iterations), c.in);
      ASSERT_EQ(z.status, ZOPFLI_OK);
      Bytes back;
      ASSERT_TRUE(inflate_raw(z.bytes, &back));
      ASSERT_EQ(back, c.in) << c.name;
      EXPECT_EQ(crc32(0, z.bytes.data(), static_cast<uInt>(z.bytes.size())), kRecorded[i].crc[j])
          << c.name << ", level " << s.level << ", threads " << s.threads << ", iterations " << s.iterations;
    }
  }
}

// Two finders over one input in step: a searches every position with the
// general search; b takes the run search wherever it may apply (it falls back
// by itself elsewhere). With bulk, stretches inside long runs are skipped the
// way the optimal parse does: a with the run skip, b with the long-run skip,
// which starts afresh beyond 32,768 positions (so the trees are compared only
// until then). Returns the number of positions b searched as runs.
size_t lockstep(const Bytes& in, bool bulk) {
  ZopfliMatchFinder a, b;
  ZopfliFinderInit(&a);
  ZopfliFinderInit(&b);
  a.buffer = b.buffer = in.data();
  a.end = b.end = in.data() + in.size();
  uint16_t la[520], lb[520];
  size_t runs = 0;
  bool restarted = false;
  uint32_t na = 0;
  for (size_t p = 0; p < in.size(); ++p) {
    if (bulk && na == 2 && la[0] == 258 && la[1] == 1) {
      size_t r = 0;
      while (p + r < in.size() && in[p + r] == in[p - 1]) ++r;
      if (r >= 258) {
        const size_t n = r - 257;
        ZopfliFinderSkipRun(&a, n);
        ZopfliFinderSkipLongRun(&b, n);
        restarted |= n > 32768;
        p += n;
        if (p == in.size()) break;
      }
    }
    na = ZopfliFinderMatches(&a, la);
    const bool run = in.size() - p >= 259 && p > 0 && in[p - 1] == in[p] && in[p] == in[p + 1] && in[p] == in[p + 2];
    runs += run;
    const uint32_t nb = in.size() - p >= 259 ? ZopfliFinderRunMatches(&b, lb) : ZopfliFinderMatches(&b, lb);
    if (std::vector<uint16_t>(la, la + na) != std::vector<uint16_t>(lb, lb + nb)) {
      ADD_FAILURE() << "lists differ at " << p;
      return runs;
    }
    if (!restarted && (p % 509 == 0 || p + 1 == in.size()) &&
        !(a.block == b.block && a.pos == b.pos && a.cyclic_pos == b.cyclic_pos)) {
      ADD_FAILURE() << "trees differ at " << p;
      return runs;
    }
  }
  EXPECT_EQ(a.buffer, b.buffer);
  return runs;
}

TEST(ZopfliRuns, RunSearchGivesTheGeneralSearchListsAndTree) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (bool bulk : {false, true}) {
      const size_t runs = lockstep(c.in, bulk);
      // Only the inputs that end in a run shorter than 260 have none.
      if (c.in.size() - 2000 >= 260 && c.name != "short input") {
        EXPECT_GT(runs, 0u);
      }
    }
  }
}

TEST(ZopfliRuns, FinderRestartAfterLongRunKeepsMatches) {
  // After more than 32,768 run positions the restarted finder stands where the
  // run-skipped one does and reports the same matches; shorter stretches stay run skips.
  Bytes in = text_bytes(3000, 31);
  append_run(&in, 50000, 0x41);
  append(&in, text_bytes(3000, 31));
  for (size_t n : {32768u, 32769u, 45000u}) {
    ZopfliMatchFinder a, b;
    ZopfliFinderInit(&a);
    ZopfliFinderInit(&b);
    a.buffer = b.buffer = in.data();
    a.end = b.end = in.data() + in.size();
    ZopfliFinderSkip(&a, 3001);
    ZopfliFinderSkip(&b, 3001);
    ZopfliFinderSkipRun(&a, n);
    ZopfliFinderSkipLongRun(&b, n);
    EXPECT_EQ(b.pos == a.pos, n <= 32768) << n;
    ASSERT_EQ(a.buffer, b.buffer);
    uint16_t la[520], lb[520];
    for (size_t p = 3001 + n; p < in.size(); ++p) {
      const uint32_t na = ZopfliFinderMatches(&a, la), nb = ZopfliFinderMatches(&b, lb);
      ASSERT_EQ(std::vector<uint16_t>(la, la + na), std::vector<uint16_t>(lb, lb + nb)) << n << " at " << p;
    }
  }
}

TEST(ZopfliRuns, InputsEndingInsideARunAreNotReadPast) {
  // Exactly 259 bytes left: the run search runs; 258 left: it falls back to
  // the general search. The vectors are exact, so the sanitizer sees any overread.
  for (size_t left : {258u, 259u, 260u}) {
    const Bytes in(1 + left, 9);
    ZopfliMatchFinder f;
    ZopfliFinderInit(&f);
    f.buffer = in.data();
    f.end = in.data() + in.size();
    ZopfliFinderSkip(&f, 1);
    uint16_t list[520];
    ASSERT_EQ(ZopfliFinderRunMatches(&f, list), 2u);
    EXPECT_EQ(list[0], std::min<size_t>(258, left));
    EXPECT_EQ(list[1], 1);
    EXPECT_EQ(f.buffer, in.data() + 2);
  }
}

// The optimal parse with recording searches every position with the general
// search; without, runs go through the run search and the long-run skip: the
// paths must agree, also across the finder hand-over between two blocks.
TEST(ZopfliRuns, ParsesWithAndWithoutRunSearchAgree) {
  ZopfliSymbolStats flat;
  ZopfliFlatStatistics(&flat);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const size_t mid = c.in.size() / 2;
    const ZopfliSymbolStats* models[] = {nullptr, &flat};
    for (const ZopfliSymbolStats* model : models) {
      std::vector<uint32_t> paths[2][2];
      for (int record = 0; record < 2; ++record) {
        ZopfliResetThreadState();
        ZopfliMatchCache cache;
        ZopfliLZ77OptimalRun(c.in.data(), 0, mid, model, &paths[record][0], record, &cache, 2);
        ZopfliMatchCache cache2;
        ZopfliLZ77OptimalRun(c.in.data(), mid, c.in.size(), model, &paths[record][1], record, &cache2, 3);
      }
      ZopfliResetThreadState();
      EXPECT_TRUE(paths[0][0] == paths[1][0]) << "first block";
      EXPECT_TRUE(paths[0][1] == paths[1][1]) << "second block";
    }
  }
}

}  // namespace
