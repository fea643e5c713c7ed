// Codec state defaults and colour-mode operations.
#include "mirtpng.h"

#include <gtest/gtest.h>

namespace {

// A mirtpng::State starts with the defaults, and mirtpng_state_init restores them on a bare
// MirtPNGState whose fields were changed by hand; the bare one then needs mirtpng_state_cleanup.
TEST(State, FreshStateHoldsTheDefaults)
{
    mirtpng::State s;
    EXPECT_EQ(1u, s.error);
    EXPECT_EQ(uint32_t(LFS_ENTROPY), s.encoder.filter_strategy);
    EXPECT_EQ(1u, s.encoder.auto_convert);
    EXPECT_EQ(1u, s.encoder.predict_transparent);
    EXPECT_EQ(0u, s.encoder.force_palette);
    EXPECT_EQ(nullptr, s.encoder.predefined_filters);
    EXPECT_EQ(2u, s.encoder.zlibsettings.btype);
    EXPECT_EQ(nullptr, s.encoder.zlibsettings.custom_deflate);
    EXPECT_EQ(0u, s.decoder.ignore_crc);
    EXPECT_EQ(1u, s.decoder.color_convert);
    EXPECT_EQ(0u, s.decoder.remember_unknown_chunks);
    EXPECT_EQ(0u, s.decoder.zlibsettings.ignore_adler32);
    for (const MirtPNGColorMode* m : {&s.info_raw, &s.info_png.color}) {
        EXPECT_EQ(LCT_RGBA, m->colortype);
        EXPECT_EQ(8u, m->bitdepth);
        EXPECT_EQ(nullptr, m->palette);
        EXPECT_EQ(0u, m->key_defined);
    }
    EXPECT_EQ(0u, s.info_png.interlace_method);

    MirtPNGState bare;
    bare.error = 0;
    bare.encoder.filter_strategy = 0;
    mirtpng_state_init(&bare);
    EXPECT_EQ(1u, bare.error);
    EXPECT_EQ(uint32_t(LFS_ENTROPY), bare.encoder.filter_strategy);
    mirtpng_state_cleanup(&bare);
}

// The size counts bits over the whole image and is not padded per row: 3×5 grey at 1 bit is 15
// bits, giving 2 bytes. 65535² × 8 = 34358689800 needs more than 32 bits. Types 1 and 7 give 0.
TEST(State, RawSizeIsSixtyFourBit)
{
    struct Case {
        unsigned w, h;
        MirtPNGColorType type;
        unsigned depth;
        uint64_t size;
    };
    const Case cases[] = {
        {3, 5, LCT_GREY, 1, 2},
        {65535, 65535, LCT_RGBA, 16, 34358689800ull},
        {7, 1, LCT_PALETTE, 4, 4},
        {10, 10, LCT_RGB, 8, 300},
        {2, 2, MirtPNGColorType(7), 8, 0},
        {2, 2, MirtPNGColorType(1), 8, 0},
    };
    for (const Case& c : cases) {
        MirtPNGColorMode m;
        m.colortype = c.type;
        m.bitdepth = c.depth;
        EXPECT_EQ(c.size, mirtpng_get_raw_size(c.w, c.h, &m)) << c.w << "x" << c.h << " type " << c.type;
    }
}

TEST(State, CheckColorType)
{
    struct Case {
        uint32_t type, depth;
        unsigned error;
    };
    // 37 marks a depth that the colour type does not allow, such as 3/16; 31 marks an unknown
    // type, such as 1, 5 or 7.
    const Case cases[] = {
        {3, 16, 37}, {1, 8, 31}, {0, 16, 0}, {0, 1, 0}, {0, 3, 37}, {2, 4, 37}, {2, 8, 0},
        {3, 8, 0},   {4, 2, 37}, {4, 16, 0}, {6, 8, 0}, {6, 1, 37}, {5, 8, 31}, {7, 8, 31},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error, mirtpng_check_color_type(c.type, c.depth)) << c.type << "/" << c.depth;
}

TEST(State, ColorModeEqualityAndCopy)
{
    MirtPNGColorMode a, b;
    a.colortype = b.colortype = LCT_RGB;
    // Key samples count in the comparison only once key_defined is set on both modes.
    a.key_r = 5; // ignored while no key is defined
    EXPECT_TRUE(mirtpng_color_mode_equal(&a, &b));
    a.key_defined = b.key_defined = 1;
    EXPECT_FALSE(mirtpng_color_mode_equal(&a, &b));
    b.key_r = 5;
    EXPECT_TRUE(mirtpng_color_mode_equal(&a, &b));

    ASSERT_EQ(0u, mirtpng_palette_add(&a, 1, 2, 3, 4));
    EXPECT_FALSE(mirtpng_color_mode_equal(&a, &b));
    ASSERT_EQ(0u, mirtpng_color_mode_copy(&b, &a));
    EXPECT_TRUE(mirtpng_color_mode_equal(&a, &b));
    // The copy owns its own palette buffer, so changing entry 2 of b makes the modes differ.
    EXPECT_NE(a.palette, b.palette);
    b.palette[2] = 9;
    EXPECT_FALSE(mirtpng_color_mode_equal(&a, &b));
    // The copy has room for a full palette.
    for (int i = 1; i < 256; ++i) ASSERT_EQ(0u, mirtpng_palette_add(&b, 0, 0, 0, uint8_t(i)));
    EXPECT_TRUE(mirtpng_has_palette_alpha(&b));
    mirtpng_color_mode_cleanup(&a);
    mirtpng_color_mode_cleanup(&b);
    // Cleanup frees the palette and resets its size to 0.
    EXPECT_EQ(0u, b.palettesize);
}

} // namespace
