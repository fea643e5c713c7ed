// The decoder against libpng's decoding of the same files, and a table of
// damaged files with the error each must give.
#include "mirtpng.h"
#include "png_oracle.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#if defined(__SANITIZE_ADDRESS__)
// The memory-limit tests below expect a failed allocation to come back as a
// null pointer, as it does without the sanitizer, not to end the process.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

using oracle::Bytes;
using oracle::Chunk;

// A PNG colour type and bit depth as written in IHDR; for example, {3, 4} is a 4-bit palette.
struct Kind {
    int color_type;
    int depth;
};
// Fifteen type and depth pairs; this count enters the file total checked at the end of
// EveryKindMatchesLibpng.
constexpr Kind kKinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8},  {2, 16}, {3, 1},
                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8},  {6, 16}};

// Random pixels, and for every kind that can have one, a palette, palette
// alphas or a colour key taken from a pixel, so transparency is exercised.
oracle::Image make_image(Kind k, unsigned w, unsigned h, int interlace, bool transparency, std::mt19937& rng)
{
    oracle::Image img;
    img.w = w;
    img.h = h;
    img.color_type = k.color_type;
    img.bit_depth = k.depth;
    img.interlace = interlace;
    // Rows are filled wholly at random, so padding bits at row ends and palette indices hold
    // arbitrary values.
    img.rows.resize(oracle::row_bytes(img) * h);
    for (auto& b : img.rows) b = uint8_t(rng());
    // Palette images get a full table of 1 << depth random RGB entries, so every random index is
    // in range.
    if (k.color_type == 3) {
        const unsigned n = 1u << k.depth;
        for (unsigned i = 0; i < n * 3; ++i) img.palette.push_back(uint8_t(rng()));
        // The tRNS list has n / 2 + 1 entries (2 for a 1-bit palette, 9 for a 4-bit one), so
        // higher indices get no alpha entry. Each listed alpha is random two times in three and
        // 255 otherwise.
        if (transparency)
            for (unsigned i = 0; i < n / 2 + 1 && i < n; ++i) img.trns.push_back(uint8_t(rng() % 3 ? rng() : 255));
    } else if (transparency && (k.color_type == 0 || k.color_type == 2)) {
        img.key = true;
        // The key is the first pixel's value, so at least one pixel matches it.
        const unsigned char* p = img.rows.data();
        // A sub-byte grey key takes the top depth bits of the first byte, which belong to the
        // first pixel. A 16-bit sample is read big-endian from two bytes.
        if (k.color_type == 0) {
            if (k.depth == 16)
                img.key_r = uint16_t((p[0] << 8) | p[1]);
            else if (k.depth == 8)
                img.key_r = p[0];
            else
                img.key_r = uint16_t(p[0] >> (8 - k.depth));
        } else if (k.depth == 8) {
            img.key_r = p[0], img.key_g = p[1], img.key_b = p[2];
        } else {
            img.key_r = uint16_t((p[0] << 8) | p[1]);
            img.key_g = uint16_t((p[2] << 8) | p[3]);
            img.key_b = uint16_t((p[4] << 8) | p[5]);
        }
    }
    return img;
}

// Writes one file per kind, interlace mode and width from 1 to 9. Each file is checked against
// libpng at RGBA8, at RGBA16 and in the file's own mode.
TEST(Decode, EveryKindMatchesLibpng)
{
    std::mt19937 rng(12345);
    int files = 0;
    for (const Kind& k : kKinds) {
        for (int interlace = 0; interlace <= 1; ++interlace) {
            for (unsigned w = 1; w <= 9; ++w) {
                // Heights run from 1 to 9. For example, w = 1 without interlace gives 1 + 5 % 9 =
                // 6, and w = 2 with interlace gives 1 + 13 % 9 = 5.
                const unsigned h = 1 + (w * 5 + unsigned(interlace) * 3) % 9;
                // Odd widths get tRNS or a key and even widths get none, so each kind is tried
                // both ways.
                const bool transparency = (w % 2) == 1;
                SCOPED_TRACE(testing::Message() << "type " << k.color_type << " depth " << k.depth << " interlace "
                                                << interlace << " " << w << "x" << h << " trns " << transparency);
                oracle::Image img = make_image(k, w, h, interlace, transparency, rng);
                Bytes file = oracle::write_png(img);
                ASSERT_FALSE(file.empty());
                ++files;

                // Only the target depth is set. The colour type stays at the State default, and
                // the result must equal libpng's RGBA rows.
                for (int depth : {8, 16}) {
                    Bytes expected;
                    unsigned ew = 0, eh = 0;
                    ASSERT_TRUE(oracle::read_rgba(file, depth, expected, ew, eh));
                    mirtpng::State state;
                    state.info_raw.bitdepth = unsigned(depth);
                    Bytes got = {0xEE}; // decode appends
                    unsigned w2 = 0, h2 = 0;
                    ASSERT_EQ(0u, mirtpng::decode(got, w2, h2, state, file));
                    EXPECT_EQ(0u, state.error);
                    EXPECT_EQ(w, w2);
                    EXPECT_EQ(h, h2);
                    // The 0xEE byte must still come first after decoding, and it is removed before
                    // the pixels are compared.
                    ASSERT_EQ(0xEE, got[0]);
                    got.erase(got.begin());
                    EXPECT_EQ(expected, got) << "RGBA " << depth;
                }

                // Without conversion the pixels stay in the file's own mode,
                // rows unpadded: compare bit for bit with libpng's rows.
                Bytes rows;
                unsigned rw = 0, rh = 0;
                int ct = 0, bd = 0;
                ASSERT_TRUE(oracle::read_raw(file, rows, rw, rh, ct, bd));
                mirtpng::State raw_state;
                // With color_convert at 0, pixels stay in the file's own mode, and info_raw then
                // reports that mode.
                raw_state.decoder.color_convert = 0;
                Bytes raw;
                unsigned w3 = 0, h3 = 0;
                ASSERT_EQ(0u, mirtpng::decode(raw, w3, h3, raw_state, file));
                EXPECT_EQ(unsigned(ct), unsigned(raw_state.info_raw.colortype));
                EXPECT_EQ(unsigned(bd), raw_state.info_raw.bitdepth);
                EXPECT_EQ(img.palette.size() / 3, raw_state.info_raw.palettesize);
                const size_t bpp = mirtpng_get_bpp(&raw_state.info_raw);
                // libpng pads each row to whole bytes, while mirtpng packs rows end to end. Bit b
                // of row y is therefore at y * padded + b in one and at y * rowbits + b in the
                // other. For 1-bit grey with w = 3, rowbits is 3 and padded is 8.
                const size_t rowbits = w * bpp, padded = (rowbits + 7) / 8 * 8;
                ASSERT_EQ(mirtpng_get_raw_size(w, h, &raw_state.info_raw), raw.size());
                bool same = true;
                for (size_t y = 0; y < h && same; ++y)
                    for (size_t b = 0; b < rowbits; ++b) {
                        size_t ib = y * padded + b, ob = y * rowbits + b;
                        // Bits are taken most significant first within each byte.
                        if (((rows[ib / 8] >> (7 - ib % 8)) & 1) != ((raw[ob / 8] >> (7 - ob % 8)) & 1)) {
                            same = false;
                            break;
                        }
                    }
                EXPECT_TRUE(same) << "raw rows differ";
            }
        }
    }
    // 15 kinds x 2 interlace modes x 9 widths = 270 files.
    EXPECT_EQ(15 * 2 * 9, files);
}

TEST(Decode, LargerImagesMatchLibpng)
{
    // Rows long enough for the vector paths and several inflate pieces.
    std::mt19937 rng(99);
    struct Case {
        Kind kind;
        unsigned w, h;
        int interlace;
    };
    const Case cases[] = {{{6, 8}, 301, 200, 0}, {{2, 8}, 257, 190, 1}, {{3, 8}, 333, 111, 0},
                          {{0, 4}, 123, 77, 1},  {{6, 16}, 97, 64, 0},  {{4, 8}, 250, 40, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.kind.color_type << " " << c.w << "x" << c.h);
        // Every case has transparency. In the loop below, i % 7 is 0 at i = 0, so rows[i - 1] is
        // never read before the buffer, and every seventh byte keeps its random value.
        oracle::Image img = make_image(c.kind, c.w, c.h, c.interlace, true, rng);
        // Smooth content so every filter type is chosen somewhere.
        for (size_t i = 0; i < img.rows.size(); ++i)
            if (i % 7) img.rows[i] = uint8_t(img.rows[i - 1] + (i % 3));
        Bytes file = oracle::write_png(img);
        Bytes expected;
        unsigned ew, eh;
        ASSERT_TRUE(oracle::read_rgba(file, 8, expected, ew, eh));
        // A default State must decode to the same RGBA8 that read_rgba gives at depth 8.
        mirtpng::State state;
        Bytes got;
        unsigned w, h;
        ASSERT_EQ(0u, mirtpng::decode(got, w, h, state, file));
        EXPECT_EQ(expected, got);
    }
}

// ---------------------------------------------------------------------------
// Damaged files
// ---------------------------------------------------------------------------

// 3 x 2 RGB, every row filter type 0, plus one row with a chosen filter byte.
Bytes rgb_scanlines(uint8_t filter = 0)
{
    // Two rows of 3 RGB pixels, each with 1 filter byte plus 9 sample bytes. Only the first row's
    // filter byte varies.
    return {filter, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
}

std::vector<Chunk> base_rgb()
{
    // IHDR is 3 x 2 at depth 8 with colour type 2, and the rows sit in a stored zlib stream.
    return {{"IHDR", oracle::ihdr_data(3, 2, 8, 2)}, {"IDAT", oracle::zlib_stored(rgb_scanlines())}, {"IEND", {}}};
}

// 3 x 2 palette of three entries.
std::vector<Chunk> base_palette(Bytes plte = {255, 0, 0, 0, 255, 0, 0, 0, 255})
{
    // Each row is filter 0 followed by one index byte per pixel: 0 1 2 in the first row and 2 1 0
    // in the second.
    return {{"IHDR", oracle::ihdr_data(3, 2, 8, 3)},
            {"PLTE", plte},
            {"IDAT", oracle::zlib_stored({0, 0, 1, 2, 0, 2, 1, 0})},
            {"IEND", {}}};
}

// Replaces only the IDAT payload, keeping the valid header and IEND.
Bytes with_zlib(Bytes z)
{
    auto c = base_rgb();
    c[1].data = z;
    return oracle::serialize(c);
}

// Only IHDR changes. IDAT still holds the 3 x 2 RGB rows, so a header with other dimensions or
// formats describes data of a different size.
Bytes header_with(uint32_t w, uint32_t h, uint8_t depth, uint8_t type, uint8_t interlace = 0)
{
    auto c = base_rgb();
    c[0].data = oracle::ihdr_data(w, h, depth, type, interlace);
    return oracle::serialize(c);
}

// Overwrites bytes starting at offset at. The file is taken by value, so the caller's copy is
// unchanged.
Bytes patched(Bytes b, size_t at, std::initializer_list<uint8_t> v)
{
    for (uint8_t x : v) b[at++] = x;
    return b;
}

TEST(Decode, DamagedFilesTable)
{
    const Bytes valid = oracle::serialize(base_rgb());
    // 8 signature bytes plus the IHDR chunk (4 length, 4 type, 13 data and 4 CRC bytes) give 33.
    const size_t idat_at = 33;           // the IDAT chunk's length field
    // IEND has no data, so its chunk is 12 bytes: length, type and CRC.
    const size_t iend_at = valid.size() - 12;
    const Bytes zvalid = oracle::zlib_stored(rgb_scanlines());

    auto edit = [](std::vector<Chunk> c, auto f) {
        f(c);
        return oracle::serialize(c);
    };
    // The stream is cut after 7 bytes and spread over two IDAT chunks, which must decode as if
    // joined.
    Bytes split_a(zvalid.begin(), zvalid.begin() + 7), split_b(zvalid.begin() + 7, zvalid.end());
    Bytes extra_tail = zvalid;
    extra_tail.insert(extra_tail.end(), {1, 2, 3, 4});
    // Two bytes are inserted before the Adler-32 bytes, so the checksum still ends the data; the
    // table expects this to decode.
    Bytes extra_tail_adler = zvalid;
    extra_tail_adler.insert(extra_tail_adler.end() - 4, {9, 9});
    Bytes bad_adler = zvalid;
    bad_adler.back() ^= 1;
    Bytes cut_stream(zvalid.begin(), zvalid.end() - 10); // stored block shorter than it says
    Bytes long_rows = rgb_scanlines();
    // short_rows keeps only the first 10-byte scanline. long_rows adds ten zero bytes after both
    // rows.
    const Bytes short_rows(long_rows.begin(), long_rows.begin() + 10);
    long_rows.insert(long_rows.end(), 10, 0);

    struct Case {
        const char* name;
        Bytes file;
        unsigned error;
    };
    // Expected error number per file, with 0 for success. At the size boundary, 16384 x 16384 is
    // 2^28 pixels and gives 92, while 16383 x 16385 is 2^28 - 1 and gets past that check to 91.
    // The 32-byte file stops one byte short of the end of the IHDR CRC. Some damage is accepted:
    // bytes after IEND, a bad IDAT CRC when an ancillary chunk precedes it, and a bad CRC on an
    // ancillary chunk.
    const Case cases[] = {
        {"valid", valid, 0},
        {"empty input", {}, 48},
        {"shorter than header", Bytes(valid.begin(), valid.begin() + 32), 27},
        {"bad signature", patched(valid, 1, {'Q'}), 28},
        {"IHDR length 14", patched(valid, 8, {0, 0, 0, 14}), 94},
        {"first chunk not IHDR",
         edit(base_rgb(), [](auto& c) { c[0].type = "IHDX"; }), 29},
        {"width 0", header_with(0, 2, 8, 2), 93},
        {"height 0", header_with(3, 0, 8, 2), 93},
        {"IHDR CRC", edit(base_rgb(), [](auto& c) { c[0].bad_crc = true; }), 57},
        {"compression method 1", edit(base_rgb(), [](auto& c) { c[0].data[10] = 1; }), 32},
        {"filter method 1", edit(base_rgb(), [](auto& c) { c[0].data[11] = 1; }), 33},
        {"interlace method 2", header_with(3, 2, 8, 2, 2), 34},
        {"colour type 1", header_with(3, 2, 8, 1), 31},
        {"colour type 7", header_with(3, 2, 8, 7), 31},
        {"RGB at 4 bits", header_with(3, 2, 4, 2), 37},
        {"palette at 16 bits", header_with(3, 2, 16, 3), 37},
        {"16384 x 16384 pixels", header_with(16384, 16384, 8, 2), 92},
        {"16383 x 16385 passes the size check", header_with(16383, 16385, 8, 2), 91},
        {"hostile header over a tiny file", header_with(16383, 16383, 16, 6), 91},
        {"cut before IEND", Bytes(valid.begin(), valid.begin() + long(iend_at)), 30},
        {"cut inside IEND", Bytes(valid.begin(), valid.end() - 1), 30},
        {"bytes after IEND", [&] { Bytes b = valid; b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}); return b; }(), 0},
        {"IDAT CRC", edit(base_rgb(), [](auto& c) { c[1].bad_crc = true; }), 57},
        {"IEND CRC", edit(base_rgb(), [](auto& c) { c[2].bad_crc = true; }), 57},
        {"IDAT CRC after an ancillary chunk is not checked",
         edit(base_rgb(), [](auto& c) { c[1].bad_crc = true; c.insert(c.begin() + 1, Chunk{"gAMA", {0, 0, 177, 143}}); }), 0},
        {"ancillary chunk CRC is not checked",
         edit(base_rgb(), [](auto& c) { c.insert(c.begin() + 1, Chunk{"tIME", {1, 2}, true}); }), 0},
        {"unknown ancillary chunk", edit(base_rgb(), [](auto& c) { c.insert(c.begin() + 2, Chunk{"quRK", {7}}); }), 0},
        {"unknown critical chunk", edit(base_rgb(), [](auto& c) { c.insert(c.begin() + 1, Chunk{"QURK", {}}); }), 69},
        {"second IHDR", edit(base_rgb(), [](auto& c) { c.insert(c.begin() + 1, c[0]); }), 69},
        {"unknown chunk starting with P", edit(base_rgb(), [](auto& c) { c.insert(c.begin() + 1, Chunk{"PLTx", {}}); }), 69},
        {"chunk length above 2^31 - 1", patched(valid, idat_at, {0x80, 0, 0, 0}), 63},
        {"chunk beyond the end", patched(valid, idat_at, {0, 0, 1, 0}), 64},
        {"split IDAT", edit(base_rgb(), [&](auto& c) { c[1].data = split_a; c.insert(c.begin() + 2, Chunk{"IDAT", split_b}); }), 0},
        {"empty IDAT chunks around the data",
         edit(base_rgb(), [](auto& c) { c.insert(c.begin() + 1, Chunk{"IDAT", {}}); c.insert(c.begin() + 3, Chunk{"IDAT", {}}); }), 0},
        {"no IDAT", edit(base_rgb(), [](auto& c) { c.erase(c.begin() + 1); }), 53},
        {"one byte of IDAT", with_zlib({0x78}), 53},
        {"zlib check value", with_zlib(patched(zvalid, 1, {0x02})), 24},
        {"zlib method 7", with_zlib(patched(zvalid, 0, {0x77, 0x09})), 25},
        {"zlib window field 8", with_zlib(patched(zvalid, 0, {0x88, 0x1C})), 25},
        {"zlib preset dictionary", with_zlib(patched(zvalid, 0, {0x78, 0x20})), 26},
        {"Adler-32 mismatch", with_zlib(bad_adler), 58},
        {"bytes after the zlib stream", with_zlib(extra_tail), 58},
        {"Adler-32 in the last four bytes after extra bytes", with_zlib(extra_tail_adler), 0},
        {"truncated deflate data", with_zlib(cut_stream), 95},
        {"corrupt deflate block type", with_zlib(patched(zvalid, 2, {0x07})), 95},
        {"too few scanlines", with_zlib(oracle::zlib_stored(short_rows)), 91},
        {"too many scanlines", with_zlib(oracle::zlib_stored(long_rows)), 91},
        {"filter type 5", with_zlib(oracle::zlib_stored(rgb_scanlines(5))), 36},
        {"filter type 255", with_zlib(oracle::zlib_stored(rgb_scanlines(255))), 36},
        {"tRNS in an RGBA image",
         edit(base_rgb(), [](auto& c) { c[0].data = oracle::ihdr_data(2, 2, 8, 6); c.insert(c.begin() + 1, Chunk{"tRNS", {0}}); }), 42},
        {"tRNS in a grey-alpha image",
         edit(base_rgb(), [](auto& c) { c[0].data = oracle::ihdr_data(3, 1, 8, 4); c.insert(c.begin() + 1, Chunk{"tRNS", {0, 0}}); }), 42},
        {"grey image with a 3-byte tRNS",
         edit(base_rgb(), [](auto& c) { c[0].data = oracle::ihdr_data(9, 2, 8, 0); c.insert(c.begin() + 1, Chunk{"tRNS", {0, 0, 0}}); }), 0},
        {"tRNS CRC", edit(base_palette(), [](auto& c) { c.insert(c.begin() + 2, Chunk{"tRNS", {0}, true}); }), 57},
        {"PLTE CRC", edit(base_palette(), [](auto& c) { c[1].bad_crc = true; }), 57},
        {"PLTE of 768 bytes", oracle::serialize(base_palette(Bytes(768, 7))), 0},
        {"PLTE of 771 bytes", oracle::serialize(base_palette(Bytes(771, 7))), 38},
        {"tRNS longer than the palette",
         edit(base_palette(), [](auto& c) { c.insert(c.begin() + 2, Chunk{"tRNS", {1, 2, 3, 4}}); }), 38},
        {"tRNS before PLTE", edit(base_palette(), [](auto& c) { c.insert(c.begin() + 1, Chunk{"tRNS", {1}}); }), 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mirtpng::State state;
        // out starts as {1, 2, 3} so a failing decode can be seen to leave it untouched. On
        // success its contents are not checked here.
        Bytes out = {1, 2, 3};
        unsigned w = 0, h = 0;
        EXPECT_EQ(c.error, mirtpng::decode(out, w, h, state, c.file));
        EXPECT_EQ(c.error, state.error);
        if (c.error) {
            EXPECT_EQ(Bytes({1, 2, 3}), out) << "output must be untouched on error";
        }
    }
}

// PLTE lengths that are not a multiple of 3 lose their trailing bytes: 769 and 770 bytes still
// give 256 entries, 771 bytes would be 257 and fail with 38, and 10 bytes give 3 entries.
TEST(Decode, PaletteLengthsAndTransparency)
{
    struct Case {
        const char* name;
        size_t plte_bytes;
        Bytes trns;
        size_t entries;
        unsigned error;
    };
    const Case cases[] = {
        {"768 bytes", 768, {}, 256, 0},
        {"769 bytes", 769, {}, 256, 0},
        {"770 bytes", 770, {}, 256, 0},
        {"771 bytes", 771, {}, 0, 38},
        {"4 bytes", 10, {9, 8}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plte(c.plte_bytes);
        // With plte[i] = i, entry k is (3k, 3k + 1, 3k + 2), which the pixel check below relies
        // on.
        for (size_t i = 0; i < plte.size(); ++i) plte[i] = uint8_t(i);
        auto chunks = base_palette(plte);
        if (!c.trns.empty()) chunks.insert(chunks.begin() + 2, Chunk{"tRNS", c.trns});
        mirtpng::State state;
        Bytes out;
        unsigned w, h;
        ASSERT_EQ(c.error, mirtpng::decode(out, w, h, state, oracle::serialize(chunks)));
        if (c.error) continue;
        EXPECT_EQ(c.entries, state.info_png.color.palettesize);
        // Pixels: indices 0 1 2 / 2 1 0 with alphas from tRNS, 255 beyond it.
        const uint8_t a0 = c.trns.size() > 0 ? c.trns[0] : 255, a1 = c.trns.size() > 1 ? c.trns[1] : 255;
        // Worked for tRNS {9, 8}: the first row's indices 0, 1, 2 give (0, 1, 2, 9), (3, 4, 5, 8)
        // and (6, 7, 8, 255).
        EXPECT_EQ(Bytes({0, 1, 2, a0, 3, 4, 5, a1, 6, 7, 8, 255}), Bytes(out.begin(), out.begin() + 12));
        // The file's palette takes entries up to 256 like any other.
        if (c.entries == 256) continue;
        // For 3 entries, 253 more are added to reach 256, and the last entry starts at byte 255 x
        // 4 = 1020.
        for (size_t i = c.entries; i < 256; ++i)
            ASSERT_EQ(0u, mirtpng_palette_add(&state.info_png.color, 1, 2, 3, 4));
        EXPECT_EQ(Bytes({1, 2, 3, 4}), Bytes(state.info_png.color.palette + 1020, state.info_png.color.palette + 1024));
    }
}

TEST(Decode, IndexBeyondThePaletteIsTransparentBlack)
{
    // A one-entry palette. The first row holds indices 0, 1 and 200, so only the first pixel has a
    // colour and the other two are expected as (0, 0, 0, 0).
    auto chunks = base_palette({10, 20, 30});
    chunks[2].data = oracle::zlib_stored({0, 0, 1, 200, 0, 0, 0, 0});
    mirtpng::State state;
    Bytes out;
    unsigned w, h;
    ASSERT_EQ(0u, mirtpng::decode(out, w, h, state, oracle::serialize(chunks)));
    EXPECT_EQ(Bytes({10, 20, 30, 255, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes(out.begin(), out.begin() + 12));
}

TEST(Decode, TargetModes)
{
    const Bytes file = oracle::serialize(base_rgb());
    struct Case {
        const char* name;
        MirtPNGColorType type;
        unsigned depth;
        unsigned error;
        Bytes first_pixel;
    };
    // The file's first pixel is RGB (1, 2, 3). In the error rows, decode must return the error
    // while state.error stays 0 and out stays empty. In the RGB 16 row each sample is widened by
    // repeating its byte, so 1 becomes bytes 1, 1.
    const Case cases[] = {
        {"grey 16 is not convertible", LCT_GREY, 16, 56, {}},
        {"grey-alpha 16 is not convertible", LCT_GREY_ALPHA, 16, 56, {}},
        {"colour type 7 is not convertible", MirtPNGColorType(7), 8, 56, {}},
        {"grey 8 keeps red", LCT_GREY, 8, 0, {1}},
        {"RGB 8 unchanged", LCT_RGB, 8, 0, {1, 2, 3}},
        {"RGB 16", LCT_RGB, 16, 0, {1, 1, 2, 2, 3, 3}},
        {"grey-alpha 8", LCT_GREY_ALPHA, 8, 0, {1, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mirtpng::State state;
        state.info_raw.colortype = c.type;
        state.info_raw.bitdepth = c.depth;
        Bytes out;
        unsigned w, h;
        EXPECT_EQ(c.error, mirtpng::decode(out, w, h, state, file));
        if (c.error) {
            EXPECT_EQ(0u, state.error) << "the decode itself succeeded";
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_GE(out.size(), c.first_pixel.size());
        EXPECT_EQ(c.first_pixel, Bytes(out.begin(), out.begin() + long(c.first_pixel.size())));
    }
}

TEST(Decode, RowPaddingBitsAreDroppedWhateverTheyHold)
{
    // Grey 1-bit, 3 x 3, the five padding bits of every row set.
    std::vector<Chunk> chunks = {{"IHDR", oracle::ihdr_data(3, 3, 1, 0)},
                                 {"IDAT", oracle::zlib_stored({0, 0xFF, 0, 0xBF, 0, 0x7F})},
                                 {"IEND", {}}};
    mirtpng::State state;
    // Raw output keeps the 1-bit mode. The rows 0xFF, 0xBF and 0x7F contribute their top three
    // bits (111, 101 and 011), and the padding bits of each row are dropped.
    state.decoder.color_convert = 0;
    Bytes out;
    unsigned w, h;
    ASSERT_EQ(0u, mirtpng::decode(out, w, h, state, oracle::serialize(chunks)));
    EXPECT_EQ(Bytes({0xF5, 0x80}), out); // 111 101 011, then zero bits
}

TEST(Decode, KeptChunksByPosition)
{
    // The chunk order ends up IHDR, aaAa, PLTE, bbBb, tRNS, IDAT, ccCc, ddDd, IEND. The three kept
    // groups are therefore before PLTE, between PLTE and IDAT, and after IDAT.
    auto chunks = base_palette();
    chunks.insert(chunks.begin() + 1, Chunk{"aaAa", {1}});
    chunks.insert(chunks.begin() + 3, Chunk{"bbBb", {2, 2}});
    chunks.insert(chunks.begin() + 4, Chunk{"tRNS", {0}}); // interpreted: never kept
    chunks.insert(chunks.begin() + 6, Chunk{"ccCc", {}});
    chunks.insert(chunks.begin() + 7, Chunk{"ddDd", {4}});
    const Bytes file = oracle::serialize(chunks);

    mirtpng::State state;
    state.decoder.remember_unknown_chunks = 1;
    Bytes out;
    unsigned w, h;
    ASSERT_EQ(0u, mirtpng::decode(out, w, h, state, file));
    // Each kept chunk is 12 bytes of length, type and CRC plus its data: aaAa is 1 + 12 = 13, bbBb
    // is 2 + 12 = 14, and ccCc (12) with ddDd (13) make 25.
    const uint64_t expected_sizes[3] = {13, 14, 12 + 13};
    const char* expected_first[3] = {"aaAa", "bbBb", "ccCc"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(expected_sizes[i], state.info_png.unknown_chunks_size[i]) << i;
        EXPECT_TRUE(mirtpng_chunk_type_equals(state.info_png.unknown_chunks_data[i], expected_first[i]));
        EXPECT_FALSE(mirtpng_chunk_check_crc(state.info_png.unknown_chunks_data[i]));
    }
    // A second decode with the same state starts from a clean record.
    ASSERT_EQ(0u, mirtpng::decode(out, w, h, state, oracle::serialize(base_rgb())));
    EXPECT_EQ(0u, state.info_png.unknown_chunks_size[0] + state.info_png.unknown_chunks_size[2]);

    // remember_unknown_chunks is left at its default here, and no chunk is expected to be kept.
    mirtpng::State forget;
    ASSERT_EQ(0u, mirtpng::decode(out, w, h, forget, file));
    EXPECT_EQ(nullptr, forget.info_png.unknown_chunks_data[0]);

    // Many chunks of assorted sizes after IDAT are kept whole and in order.
    std::vector<Chunk> many = base_rgb();
    Bytes expected_run;
    for (unsigned i = 0; i < 300; ++i) {
        Chunk c{"zzZz", Bytes(i * 7 % 61, uint8_t(i))};
        many.insert(many.end() - 1, c);
        const Bytes one = oracle::serialize({c});
        expected_run.insert(expected_run.end(), one.begin() + 8, one.end());
    }
    mirtpng::State keep_many;
    keep_many.decoder.remember_unknown_chunks = 1;
    ASSERT_EQ(0u, mirtpng::decode(out, w, h, keep_many, oracle::serialize(many)));
    ASSERT_EQ(expected_run.size(), keep_many.info_png.unknown_chunks_size[2]);
    EXPECT_EQ(expected_run, Bytes(keep_many.info_png.unknown_chunks_data[2],
                                  keep_many.info_png.unknown_chunks_data[2] + expected_run.size()));
}

TEST(Decode, InspectAndSmallestFile)
{
    oracle::Image img;
    img.w = img.h = 1;
    img.color_type = 6;
    img.rows = {9, 8, 7, 6};
    const Bytes file = oracle::write_png(img);
    mirtpng::State state;
    unsigned w = 0, h = 0;
    // mirtpng_inspect fills the size and colour mode from the header without decoding pixels.
    ASSERT_EQ(0u, mirtpng_inspect(&w, &h, &state, file.data(), file.size()));
    EXPECT_EQ(1u, w);
    EXPECT_EQ(LCT_RGBA, state.info_png.color.colortype);
    Bytes out;
    ASSERT_EQ(0u, mirtpng::decode(out, w, h, state, file));
    EXPECT_EQ(Bytes({9, 8, 7, 6}), out);

    // The C entry points give the same pixels in a heap buffer.
    unsigned char* heap = nullptr;
    // Asking for RGB 8 drops the alpha byte 6, and the buffer is released with std::free.
    ASSERT_EQ(0u, mirtpng_decode_memory(&heap, &w, &h, file.data(), file.size(), LCT_RGB, 8));
    EXPECT_EQ(Bytes({9, 8, 7}), Bytes(heap, heap + 3));
    std::free(heap);
}

TEST(Decode, LoadFile)
{
    std::vector<unsigned char> buffer = {1};
    // A missing file leaves the buffer empty, and decoding empty input gives 48, as in the
    // damaged-files table.
    mirtpng::load_file(buffer, "/nonexistent/quarn/missing.png");
    EXPECT_TRUE(buffer.empty());
    mirtpng::State state;
    Bytes out;
    unsigned w, h;
    EXPECT_EQ(48u, mirtpng::decode(out, w, h, state, buffer));

    const Bytes file = oracle::serialize(base_rgb());
    // The file is written under the test temp directory and removed at the end.
    std::string path = testing::TempDir() + "mirtpng_load_file.png";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    mirtpng::load_file(buffer, path);
    EXPECT_EQ(file, buffer);
    unsigned char* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(0u, mirtpng_load_file(&data, &size, path.c_str()));
    EXPECT_EQ(file, Bytes(data, data + size));
    std::free(data);
    // The C loader returns 78 for the missing path.
    EXPECT_EQ(78u, mirtpng_load_file(&data, &size, "/nonexistent/quarn/missing.png"));
    std::remove(path.c_str());
}

TEST(Decode, ZlibDecompressAppendsAcrossPieces)
{
    // 1 x 1 image size: the output grows in many steps.
    Bytes data(200000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + i / 977);
    const Bytes z = oracle::zlib_stored(data);
    // The output starts as a malloc'd buffer holding "abc" with size 3. The 200000 inflated bytes
    // must land after it, and size must grow to 200003.
    unsigned char* out = static_cast<unsigned char*>(std::malloc(3));
    out[0] = 'a', out[1] = 'b', out[2] = 'c';
    size_t size = 3;
    MirtPNGDecompressSettings settings;
    ASSERT_EQ(0u, mirtpng_zlib_decompress(&out, &size, z.data(), z.size(), &settings, 1, 1));
    ASSERT_EQ(data.size() + 3, size);
    EXPECT_EQ(0, std::memcmp(out, "abc", 3));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out + 3));
    std::free(out);

    Bytes bad = z;
    // Flipping a bit of the last byte breaks the Adler-32 value. The call gives 58 by default and
    // 0 once ignore_adler32 is set.
    bad.back() ^= 0x80;
    out = nullptr;
    size = 0;
    EXPECT_EQ(58u, mirtpng_zlib_decompress(&out, &size, bad.data(), bad.size(), &settings, 1, 1));
    std::free(out);
    settings.ignore_adler32 = 1;
    out = nullptr;
    size = 0;
    EXPECT_EQ(0u, mirtpng_zlib_decompress(&out, &size, bad.data(), bad.size(), &settings, 1, 1));
    std::free(out);
}

// ---------------------------------------------------------------------------
// Memory bounds
// ---------------------------------------------------------------------------

// A zlib stream of n zero bytes in one fixed-Huffman block: a literal, then
// matches of 258 at distance 1, so the stream is about 1/160 of its output.
Bytes zlib_zeros(uint64_t n)
{
    // A two-byte zlib header, followed by a single deflate block.
    Bytes out = {0x78, 0x01};
    uint64_t bitbuf = 0;
    unsigned bits = 0;
    // Adds bits least significant first into bitbuf and moves each full byte out.
    auto put = [&](uint32_t v, unsigned count) { // LSB first
        bitbuf |= uint64_t(v) << bits;
        bits += count;
        while (bits >= 8) {
            out.push_back(uint8_t(bitbuf));
            bitbuf >>= 8;
            bits -= 8;
        }
    };
    auto huff = [&](uint32_t code, unsigned len) { // Huffman codes go MSB first
        for (unsigned i = len; i-- > 0;) put((code >> i) & 1, 1);
    };
    // BFINAL = 1 and BTYPE = 01 (the fixed-code block), each written LSB first.
    put(1, 1); // final block
    put(1, 2); // fixed Huffman codes
    uint64_t left = n;
    if (left > 0) {
        // In deflate's fixed table, literal 0 has the 8-bit code 0x30. The first zero must be a
        // literal, since there is no earlier byte to copy from.
        huff(0x30, 8); // literal 0
        --left;
    }
    // Length 258 is the 8-bit fixed code 0xC5 and distance 1 is the 5-bit code 0, so each run of
    // 258 zeros costs 13 bits.
    for (; left >= 258; left -= 258) {
        huff(0xC5, 8); // length 258
        huff(0, 5);    // distance 1
    }
    // The remainder, at most 257 bytes, goes out as literals.
    for (; left > 0; --left) huff(0x30, 8);
    // End of block is symbol 256, whose fixed code is seven zero bits.
    huff(0, 7); // end of block
    // Seven zero bits push out any partly filled byte. Bits still left in bitbuf after that are
    // zeros and are not written.
    put(0, 7);  // flush to a byte boundary
    // Over zeros the Adler-32 sum a stays 1 and b counts the bytes.
    const uint32_t adler = (uint32_t(n % 65521) << 16) | 1;
    // The Adler-32 value is stored big-endian, as zlib's trailer is.
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(adler >> s));
    return out;
}

// Current address-space size of this process, in bytes.
uint64_t address_space_bytes()
{
    // The first field of /proc/self/statm is the total size in pages; multiplying by the page size
    // gives bytes.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

// Decodes under an address-space limit of the current size plus headroom and
// ends the process with the error number. Run in a child process only.
[[noreturn]] void decode_with_headroom(const Bytes& file, uint64_t headroom)
{
    rlimit limit;
    // Both soft and hard limits are set. Exit code 250 means the limit could not be set.
    limit.rlim_cur = limit.rlim_max = rlim_t(address_space_bytes() + headroom);
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(250);
    mirtpng::State state;
    Bytes out;
    unsigned w = 0, h = 0;
    const unsigned error = mirtpng::decode(out, w, h, state, file);
    // Exits with the decode's error when it equals state.error or is 56, and with 251 otherwise.
    // _Exit skips destructors and atexit handlers in the child.
    std::_Exit(error == state.error || error == 56 ? int(error) : 251);
}

TEST(Decode, HostileSizesStayWithinMemory)
{
    constexpr uint64_t MiB = 1 << 20;
    auto rgba_file = [](uint32_t w, uint32_t h, uint8_t depth, const Bytes& z) {
        return oracle::serialize({{"IHDR", oracle::ihdr_data(w, h, depth, 6)}, {"IDAT", z}, {"IEND", {}}});
    };
    // 4096 x 4096 RGBA of zeros: 64 MiB inflated, 64 MiB of pixels, 64 MiB converted.
    const Bytes big_valid = rgba_file(4096, 4096, 8, zlib_zeros(uint64_t(4096) * (1 + 4096 * 4)));
    // 300 MiB of zeros takes about 1.2 million 13-bit matches, about 1.9 MiB of stream, which is
    // under the 2 MiB asserted for the error-91 files.
    Bytes bad_adler_bomb = zlib_zeros(300 * MiB);
    bad_adler_bomb.back() ^= 1;
    struct Case {
        const char* name;
        Bytes file;
        uint64_t headroom;
        int error;
    };
    const Case cases[] = {
        // The header asks for 2 GiB of pixels; the data give a few bytes.
        {"16383 x 16383 RGBA16 header over a 100-byte file", rgba_file(16383, 16383, 16, zlib_zeros(40)), 24 * MiB,
         91},
        // Output past the size the header implies is checked but never kept.
        {"300 MiB of zeros behind a 64 x 64 header", rgba_file(64, 64, 8, zlib_zeros(300 * MiB)), 24 * MiB, 91},
        // Inflating stops far past the image's size, before the checksum.
        {"a bomb with a bad checksum is cut short", rgba_file(64, 64, 8, bad_adler_bomb), 24 * MiB, 91},
        {"a large valid image decodes with room to spare", big_valid, 1024 * MiB, 0},
        {"the same image without room for it runs out of memory", big_valid, 48 * MiB, 83},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each error-91 file must stay under 2 MiB, far smaller than the pixel data its header or
        // stream describes.
        if (c.error == 91) {
            ASSERT_LT(c.file.size(), 2 * MiB);
        }
        // EXPECT_EXIT runs decode_with_headroom in a child process, so the address-space limit
        // never applies to the test process itself.
        EXPECT_EXIT(decode_with_headroom(c.file, c.headroom), testing::ExitedWithCode(c.error), "");
    }
}

} // namespace

// The codec carries no message texts: every number, known or not, reads "".
TEST(Decode, ErrorTextIsEmptyForEveryNumber)
{
    // The list includes 0 and ~0u, and each code must give a non-null pointer to an empty string.
    for (unsigned code : {0u, 1u, 24u, 28u, 30u, 48u, 57u, 58u, 77u, 78u, 83u, 84u, 88u, 95u, 96u, 1000u, ~0u}) {
        const char* text = mirtpng_error_text(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STREQ(text, "") << code;
    }
}
