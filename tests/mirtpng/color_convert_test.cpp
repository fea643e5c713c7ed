// Colour conversion, statistics and the automatic colour choice.
#include "mirtpng.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Owns one MirtPNGColorMode for a test and releases it with mirtpng_color_mode_cleanup when the
// Mode goes out of scope, so every mode built here, palette modes included, is cleaned up on each
// return or failed ASSERT.
struct Mode {
    MirtPNGColorMode m;
    // The palette is a flat list of RGBA quadruples. Each group of four bytes becomes one entry,
    // appended in order with mirtpng_palette_add, and each add is expected to return 0.
    Mode(MirtPNGColorType t, unsigned d, std::vector<uint8_t> palette = {})
    {
        m.colortype = t;
        m.bitdepth = d;
        for (size_t i = 0; i < palette.size(); i += 4)
            EXPECT_EQ(0u, mirtpng_palette_add(&m, palette[i], palette[i + 1], palette[i + 2], palette[i + 3]));
    }
    // Left for mirtpng_auto_choose_color to fill in; it writes the chosen type and depth into m.
    Mode() = default;
    ~Mode() { mirtpng_color_mode_cleanup(&m); }
};

// Arguments follow mirtpng_convert's order, target mode before source mode. The output is sized
// from the target mode and pre-filled with 0xCD, so any byte the conversion leaves unwritten shows
// up as 0xCD in the comparison instead of passing as a zero.
Bytes convert(const Bytes& in, const MirtPNGColorMode& to, const MirtPNGColorMode& from, unsigned w, unsigned h)
{
    Bytes out(size_t(mirtpng_get_raw_size(w, h, &to)), 0xCD);
    EXPECT_EQ(0u, mirtpng_convert(out.data(), in.data(), &to, &from, w, h));
    return out;
}

// Each case converts one row of w pixels and compares every output byte. In the first case, 0x9F
// holds the 4-bit greys 9 and 15, high nibble first. The expected 153 and 255 are 9 x 17 and 15 x
// 17, each with alpha 255, since no key is set.
TEST(ColorConvert, PixelValueTable)
{
    // Two RGBA entries: index 0 is (10, 20, 30, 40) and index 1 is (50, 60, 70, 255). An input
    // index of 2 or more falls outside it.
    const std::vector<uint8_t> pal = {10, 20, 30, 40, 50, 60, 70, 255};
    struct Case {
        const char* name;
        MirtPNGColorType from_type;
        unsigned from_depth;
        std::vector<uint8_t> from_palette;
        // A key_defined of 0 gives the source no colour key, and the key values then go unused.
        uint32_t key_defined, key_r, key_g, key_b;
        Bytes in;
        MirtPNGColorType to_type;
        unsigned to_depth;
        unsigned w;
        Bytes expected;
    };
    // Worked rows: grey2 0x1B splits into 00 01 10 11, giving 0, 85, 170, 255. In the grey16 key
    // case, 0x1234 matches the key and gets alpha 0, while 0x1235, with the same high byte, stays
    // opaque. For palette index 2 the expected result depends on the case: transparent black at
    // 8-bit RGBA, and opaque black at 16-bit RGBA and from a 2-bit palette. In rgb8 to palette1
    // the pixels map to indices 0, 1, 0, packed as bits 010 and five zero padding bits, which is
    // 0x40.
    const Case cases[] = {
        {"grey4 9 scales to 153", LCT_GREY, 4, {}, 0, 0, 0, 0, {0x9F}, LCT_RGBA, 8, 2,
         {153, 153, 153, 255, 255, 255, 255, 255}},
        {"grey8 153 keeps its top four bits", LCT_GREY, 8, {}, 0, 0, 0, 0, {153, 255}, LCT_GREY, 4, 2, {0x9F}},
        {"grey2 values times 85", LCT_GREY, 2, {}, 0, 0, 0, 0, {0x1B}, LCT_GREY, 8, 4, {0, 85, 170, 255}},
        {"grey1 key is transparent", LCT_GREY, 1, {}, 1, 1, 0, 0, {0x80}, LCT_RGBA, 8, 2,
         {255, 255, 255, 0, 0, 0, 0, 255}},
        {"grey16 key compares all 16 bits", LCT_GREY, 16, {}, 1, 0x1234, 0, 0, {0x12, 0x34, 0x12, 0x35}, LCT_RGBA, 8,
         2, {0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255}},
        {"rgb16 key, high bytes", LCT_RGB, 16, {}, 1, 0x0102, 0x0304, 0x0506, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 7},
         LCT_RGBA, 8, 2, {1, 3, 5, 0, 1, 3, 5, 255}},
        {"rgb8 key", LCT_RGB, 8, {}, 1, 1, 2, 3, {1, 2, 3, 1, 2, 4}, LCT_RGBA, 8, 2, {1, 2, 3, 0, 1, 2, 4, 255}},
        {"palette8 index beyond palette is transparent black", LCT_PALETTE, 8, pal, 0, 0, 0, 0, {1, 2}, LCT_RGBA, 8,
         2, {50, 60, 70, 255, 0, 0, 0, 0}},
        {"palette8 index beyond palette is opaque black at 16 bits", LCT_PALETTE, 8, pal, 0, 0, 0, 0, {0, 2},
         LCT_RGBA, 16, 2, {10, 10, 20, 20, 30, 30, 40, 40, 0, 0, 0, 0, 0, 0, 255, 255}},
        {"palette2 index beyond palette is opaque black", LCT_PALETTE, 2, pal, 0, 0, 0, 0, {0x30}, LCT_RGBA, 8, 2,
         {10, 20, 30, 40, 0, 0, 0, 255}},
        {"palette4 to rgb drops alpha", LCT_PALETTE, 4, pal, 0, 0, 0, 0, {0x01}, LCT_RGB, 8, 2,
         {10, 20, 30, 50, 60, 70}},
        {"rgba16 to rgba8 takes high bytes", LCT_RGBA, 16, {}, 0, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, LCT_RGBA, 8, 1,
         {1, 3, 5, 7}},
        {"grey-alpha16 to rgba16 keeps all bits", LCT_GREY_ALPHA, 16, {}, 0, 0, 0, 0, {1, 2, 3, 4}, LCT_RGBA, 16, 1,
         {1, 2, 1, 2, 1, 2, 3, 4}},
        {"rgba16 to grey16 keeps red", LCT_RGBA, 16, {}, 0, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, LCT_GREY, 16, 1,
         {1, 2}},
        {"rgba8 to grey-alpha8 keeps red and alpha", LCT_RGBA, 8, {}, 0, 0, 0, 0, {9, 8, 7, 6}, LCT_GREY_ALPHA, 8, 1,
         {9, 6}},
        {"rgb8 to rgba16 times 257", LCT_RGB, 8, {}, 0, 0, 0, 0, {1, 2, 3}, LCT_RGBA, 16, 1,
         {1, 1, 2, 2, 3, 3, 255, 255}},
        {"rgba8 to palette8 missing colour is 255", LCT_RGBA, 8, {}, 0, 0, 0, 0,
         {50, 60, 70, 255, 1, 1, 1, 1, 10, 20, 30, 40}, LCT_PALETTE, 8, 3, {1, 255, 0}},
        {"rgb8 to palette1", LCT_RGB, 8, {}, 0, 0, 0, 0, {50, 60, 70, 10, 20, 31, 50, 60, 70}, LCT_PALETTE, 1, 3,
         {0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mode from(c.from_type, c.from_depth, c.from_palette);
        // The key is set after construction, because Mode's constructor takes only type, depth and
        // palette.
        from.m.key_defined = c.key_defined;
        from.m.key_r = c.key_r;
        from.m.key_g = c.key_g;
        from.m.key_b = c.key_b;
        // The palette targets above use the same two-entry palette, with the
        // second entry's colour also as entry 1 of a 1-bit palette.
        std::vector<uint8_t> to_palette;
        // Only palette targets get a palette. The 1-bit target holds (50, 60, 70) at index 0 and
        // (10, 20, 31) at index 1; the 8-bit target reuses pal.
        if (c.to_type == LCT_PALETTE)
            to_palette = c.to_depth == 1 ? std::vector<uint8_t>{50, 60, 70, 255, 10, 20, 31, 255} : pal;
        Mode to(c.to_type, c.to_depth, to_palette);
        // Height is 1 for every case, so w alone sets the row length.
        EXPECT_EQ(c.expected, convert(c.in, to.m, from.m, c.w, 1));
    }
}

// Random bytes in each listed mode are converted to RGBA8 and back, and must come out unchanged.
// No 16-bit depth is listed, since the table above shows that RGBA8 keeps only the high byte of a
// 16-bit sample.
TEST(ColorConvert, EveryModeRoundTripsThroughRgba8)
{
    // Pixels drawn from what each mode can hold survive mode -> RGBA8 -> mode.
    struct Case {
        MirtPNGColorType type;
        unsigned depth;
    };
    const Case cases[] = {{LCT_GREY, 1},      {LCT_GREY, 2},       {LCT_GREY, 4}, {LCT_GREY, 8}, {LCT_RGB, 8},
                          {LCT_PALETTE, 1},   {LCT_PALETTE, 2},    {LCT_PALETTE, 4}, {LCT_PALETTE, 8},
                          {LCT_GREY_ALPHA, 8}, {LCT_RGBA, 8}};
    std::mt19937 rng(7);
    // With w = 13, rows at 1, 2 and 4 bits end partway through a byte.
    const unsigned w = 13, h = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " depth " << c.depth);
        std::vector<uint8_t> palette;
        // Every index a depth can hold gets an entry, so no random index falls outside the
        // palette. Entry i starts with byte i, so the entries all differ and each colour maps back
        // to one index.
        if (c.type == LCT_PALETTE)
            for (unsigned i = 0; i < (1u << c.depth); ++i)
                palette.insert(palette.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 7)});
        Mode m(c.type, c.depth, palette);
        // The raw size packs all rows end to end, which is why only the final byte carries padding
        // bits.
        Bytes raw(size_t(mirtpng_get_raw_size(w, h, &m.m)));
        for (auto& b : raw) b = uint8_t(rng());
        Mode rgba(LCT_RGBA, 8);
        Bytes px = convert(raw, rgba.m, m.m, w, h);
        Bytes back = convert(px, m.m, rgba.m, w, h);
        // Sub-byte rows end in padding bits of the last byte only.
        uint64_t bits = uint64_t(w) * h * mirtpng_get_bpp(&m.m);
        // Worked for grey 1-bit: 13 x 5 x 1 = 65 bits and 65 % 8 = 1. The mask (0xFF << 7,
        // truncated to 0x80) keeps the top bit of the last byte, and the seven random padding bits
        // are cleared in both buffers before comparing.
        if (bits % 8) {
            unsigned mask = 0xFFu << (8 - bits % 8);
            raw.back() &= uint8_t(mask);
            back.back() &= uint8_t(mask);
        }
        EXPECT_EQ(raw, back);
    }
}

// One row of the automatic-choice table: the image size, the colours to tile over it, and the
// type, depth and key flag the chooser is expected to pick.
struct AutoCase {
    const char* name;
    unsigned w, h;
    std::vector<uint32_t> pixels; // 0xRRGGBBAA, repeated over the image
    MirtPNGColorType type;
    unsigned depth;
    uint32_t key_defined;
    // Bit (1 << colour type) is set for each allowed type, as in rgb_types and gray_types below.
    uint32_t color_types = 0;  // bit per allowed colour type; 0 any
};

// Builds an RGBA8 image of w x h pixels by cycling through c.pixels, splitting each value high
// byte first into R, G, B, A. When the image has fewer pixels than the list, the later colours
// never appear.
Bytes fill(const AutoCase& c)
{
    Bytes img;
    for (size_t i = 0; i < size_t(c.w) * c.h; ++i) {
        uint32_t p = c.pixels[i % c.pixels.size()];
        img.insert(img.end(), {uint8_t(p >> 24), uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    }
    return img;
}

// The top three bytes come from i times a fixed multiplier and the low byte is replaced by alpha,
// so the first value (i = 0) is black with the given alpha.
std::vector<uint32_t> distinct(unsigned n, uint8_t alpha)
{
    std::vector<uint32_t> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(((i * 2654435761u) & 0xFFFFFF00u) | alpha);
    return v;
}

TEST(ColorConvert, AutomaticChoice)
{
    // Each transparent_plus list is opaque colours plus one colour with alpha 0. On a 7 x 7 image
    // the table expects RGBA for 31 colours but an 8-bit palette for 21.
    std::vector<uint32_t> transparent_plus_30 = distinct(30, 255);
    transparent_plus_30.push_back(0x11223300);
    std::vector<uint32_t> transparent_plus_20 = distinct(20, 255);
    transparent_plus_20.push_back(0x11223300);
    std::vector<uint32_t> many_with_key = distinct(300, 255);
    many_with_key.push_back(0x11223300);
    // Opaque black and transparent black share the same RGB, so no single colour key can mark only
    // the transparent one. The table expects RGBA.
    std::vector<uint32_t> black_first = distinct(300, 255);
    black_first.insert(black_first.begin(), 0x000000FF);
    black_first.push_back(0x00000000);
    std::vector<uint32_t> greys16;
    // v * 0x11111100 repeats v in every nibble of R, G and B; for example, v = 3 gives 0x333333FF.
    // These greys are multiples of 17, which 4 bits hold exactly.
    for (unsigned v = 0; v < 16; ++v) greys16.push_back(v * 0x11111100u | 0xFF);
    std::vector<uint32_t> greys_many;
    // v * 0x01010100 gives R = G = B = v, so each 8-bit grey appears once.
    for (unsigned v = 0; v < 256; ++v) greys_many.push_back(v * 0x01010100u | 0xFF);

    const uint32_t rgb_types = 1u << LCT_RGB | 1u << LCT_PALETTE | 1u << LCT_RGBA;
    const uint32_t gray_types = 1u << LCT_GREY | 1u << LCT_GREY_ALPHA;
    const AutoCase cases[] = {
        {"3x3 two colours is too small for a palette", 3, 3, {0x102030FF, 0x405060FF}, LCT_RGB, 8, 0},
        {"4x3 six colours is a 4-bit palette", 4, 3, distinct(6, 255), LCT_PALETTE, 4, 0},
        {"black and white is a 1-bit palette", 10, 10, {0x000000FF, 0xFFFFFFFF}, LCT_PALETTE, 1, 0},
        {"300 opaque colours are RGB", 20, 20, distinct(300, 255), LCT_RGB, 8, 0},
        {"7x7 with a key colour gets alpha", 7, 7, transparent_plus_30, LCT_RGBA, 8, 0},
        {"7x7 with a key colour and few colours is a palette", 7, 7, transparent_plus_20, LCT_PALETTE, 8, 0},
        {"20x20 many colours with a key colour is RGB with key", 20, 20, many_with_key, LCT_RGB, 8, 1},
        {"opaque black before transparent black needs alpha", 20, 20, black_first, LCT_RGBA, 8, 0},
        {"translucent pixels need alpha", 20, 20, distinct(300, 128), LCT_RGBA, 8, 0},
        {"16 greys on a small image are grey 4-bit", 4, 4, greys16, LCT_GREY, 4, 0},
        {"all 256 greys on a big image are an 8-bit palette", 32, 32, greys_many, LCT_PALETTE, 8, 0},
        {"all 256 greys, too few pixels for a palette", 16, 16, greys_many, LCT_GREY, 8, 0},
        // Limited to the types a kept profile fits.
        {"16 greys, RGB types only", 4, 4, greys16, LCT_RGB, 8, 0, rgb_types},
        {"256 greys, RGB types only, room for a palette", 32, 32, greys_many, LCT_PALETTE, 8, 0, rgb_types},
        {"256 greys, RGB types only, too few pixels", 16, 16, greys_many, LCT_RGB, 8, 0, rgb_types},
        {"black and white, gray types only", 10, 10, {0x000000FF, 0xFFFFFFFF}, LCT_GREY, 1, 0, gray_types},
        {"translucent greys, gray types only", 20, 20, {0x808080FF, 0x40404080}, LCT_GREY_ALPHA, 8, 0, gray_types},
        {"colours cannot keep to gray types", 10, 10, distinct(6, 255), LCT_RGB, 8, 0, gray_types},
    };
    for (const AutoCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img = fill(c);
        Mode rgba(LCT_RGBA, 8);
        Mode chosen;
        // ASSERT ends this test on a failed choice, before the fields of an unfilled mode are
        // read.
        ASSERT_EQ(0u, mirtpng_auto_choose_color(&chosen.m, img.data(), c.w, c.h, &rgba.m, c.color_types));
        EXPECT_EQ(c.type, chosen.m.colortype);
        EXPECT_EQ(c.depth, chosen.m.bitdepth);
        EXPECT_EQ(c.key_defined, chosen.m.key_defined);
        // Whatever was chosen must hold the picture exactly.
        Bytes packed = convert(img, chosen.m, rgba.m, c.w, c.h);
        EXPECT_EQ(img, convert(packed, rgba.m, chosen.m, c.w, c.h));
    }
}

// Ten pixels cycle four colours, three of them distinct, and the expected palette lists those
// three in first-seen order. The transparent colour 0x0A0B0C00 is reported as the key, with its
// samples widened to 16 bits: 0x0A becomes 0x0A0A and 0x0C becomes 0x0C0C. Alpha is expected to be
// 0.
TEST(ColorConvert, StatsKeepFirstColoursInOrderAndSixteenBitDetail)
{
    AutoCase c{"", 5, 2, {0x010203FF, 0x0A0B0C00, 0x010203FF, 0xFFFFFFFF}, LCT_RGBA, 8, 0};
    Bytes img = fill(c);
    Mode rgba(LCT_RGBA, 8);
    MirtPNGColorProfile p;
    ASSERT_EQ(0u, mirtpng_color_stats(&p, img.data(), c.w, c.h, &rgba.m));
    EXPECT_EQ(3u, p.numcolors);
    EXPECT_EQ(1u, p.colored);
    EXPECT_EQ(1u, p.key);
    EXPECT_EQ(0u, p.alpha);
    EXPECT_EQ(0x0A0Au, p.key_r);
    EXPECT_EQ(0x0C0Cu, p.key_b);
    EXPECT_EQ(Bytes({1, 2, 3, 255, 10, 11, 12, 0, 255, 255, 255, 255}), Bytes(p.palette, p.palette + 12));

    // 16-bit samples with equal bytes are measured as 8 bits; otherwise 16 bits and no colour count.
    Mode g16(LCT_GREY, 16);
    // Samples 0x0000 and 0xFFFF have equal bytes, so the expected result is 1 bit and 2 colours,
    // as for 8-bit black and white.
    const Bytes flat = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    MirtPNGColorProfile q;
    ASSERT_EQ(0u, mirtpng_color_stats(&q, flat.data(), 4, 1, &g16.m));
    EXPECT_EQ(1u, q.bits);
    EXPECT_EQ(2u, q.numcolors);
    // The first sample, 0x0001, has unequal bytes, so the whole profile is expected at 16 bits,
    // with numcolors and colored both 0.
    const Bytes fine = {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    MirtPNGColorProfile r;
    ASSERT_EQ(0u, mirtpng_color_stats(&r, fine.data(), 4, 1, &g16.m));
    EXPECT_EQ(16u, r.bits);
    EXPECT_EQ(0u, r.numcolors);
    EXPECT_EQ(0u, r.colored);
}

} // namespace
