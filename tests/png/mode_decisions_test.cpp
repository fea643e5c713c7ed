/*
 * Table-driven tests of the decisions that pick a PNG's colour class and colour-count limit,
 * whether transparency is kept, how profile, gray and alpha options combine, and which PNG mode
 * the automatic road takes. Each case fills a `file_flags` through `fixture::flags_for`, sets the
 * fields the decision reads, calls the decision and compares the fields it writes. For the colour
 * class, `analyze_alpha` and `detect_gray` run first, because `decide_color_class` reads what they
 * leave in the flags.
 */
#include <gtest/gtest.h>

#include "image_stats.h"
#include "mirtpng.h"
#include "mode_decisions.h"
#include "pixel_fixture.h"

namespace {

using fixture::Image;

TEST(DecideColorClass, ClassesLimitsAndPalettePromotion)
{
    // One picture with the decoded PNG state it stands for, and the class, colour-count limit,
    // counted colours and PLTE size the decision should leave.
    struct Case {
        const char* name;
        Image img;
        MirtPNGColorType decoded_type;
        uint16_t plte_size, palette_entries;
        uint8_t no_alpha;
        color_class want_class;
        uint32_t want_limit, want_count;
        uint16_t want_plte;
    };
    // Each image is a flat RGBA buffer, four bytes a pixel, laid out as one row.
    Image gray_alpha(400 * 4), gray50(100 * 4), paletted = fixture::solid(4, 1, 10, 20, 30), many(300 * 4),
        rgba_many(300 * 4);
    // 400 gray pixels over 200 levels, each level twice. Levels below 100 get alpha 100 and the
    // rest alpha 200, so every level carries a single alpha and there are 200 colours in all.
    for (size_t i = 0; i < 400; ++i) {
        const uint8_t level = static_cast<uint8_t>(i % 200);
        gray_alpha[4 * i] = gray_alpha[4 * i + 1] = gray_alpha[4 * i + 2] = level;
        gray_alpha[4 * i + 3] = level < 100 ? 100 : 200;
    }
    // 100 opaque gray pixels, each of 50 levels (0, 5, …, 245) twice, giving the expected count of
    // 50.
    for (size_t i = 0; i < 100; ++i) {
        gray50[4 * i] = gray50[4 * i + 1] = gray50[4 * i + 2] = static_cast<uint8_t>(i % 50 * 5);
        gray50[4 * i + 3] = 255;
    }
    // Of the four pixels, the second and third are changed and the first and last are left as
    // `fixture::solid` made them. The table expects 1 colour when alpha counts and 2 when
    // `no_alpha` is set.
    paletted[4] = 0;
    paletted[7] = 0;  // (0, 20, 30, 0)
    paletted[8] = paletted[9] = paletted[10] = paletted[11] = 0;  // (0, 0, 0, 0)
    // Pixel i takes its low byte as red and its high byte as green, so all 300 colours differ.
    // `rgba_many` repeats them with alpha cycling 255, 50, 100.
    for (size_t i = 0; i < 300; ++i) {
        many[4 * i] = rgba_many[4 * i] = static_cast<uint8_t>(i);
        many[4 * i + 1] = rgba_many[4 * i + 1] = static_cast<uint8_t>(i >> 8);
        many[4 * i + 2] = rgba_many[4 * i + 2] = 1;
        many[4 * i + 3] = 255;
        rgba_many[4 * i + 3] = i % 3 == 0 ? 255 : static_cast<uint8_t>(i % 3 * 50);
    }
    const Case cases[] = {
        {"gray, several alphas, 200 colours", gray_alpha, LCT_RGBA, 0, 0, 0, color_class::palette, 257, 200, 0},
        {"opaque gray, 50 levels", gray50, LCT_GREY, 0, 0, 0, color_class::gray, 96, 50, 0},
        {"palette with a transparent entry", paletted, LCT_PALETTE, 12, 4, 0, color_class::palette, 256, 1, 4},
        {"same, noalpha", paletted, LCT_PALETTE, 12, 4, 1, color_class::palette, 256, 2, 4},
        {"rgb with a suggested palette", many, LCT_RGB, 30, 10, 0, color_class::rgb, 8192, 300, 0},
        {"rgba, many colours", rgba_many, LCT_RGBA, 0, 0, 0, color_class::rgba, 8192, 300, 0},
    };
    // Width is the pixel count and height is 1. `state` stands in for the decoded PNG: its colour
    // type and palette size come from the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mirtpng::State state;
        state.info_png.color.colortype = c.decoded_type;
        state.info_png.color.palettesize = c.palette_entries;
        file_flags ff = fixture::flags_for(static_cast<uint32_t>(c.img.size() / 4), 1);
        ff.plte_size = c.plte_size;
        ff.no_alpha = c.no_alpha;
        analyze_alpha(c.img, &ff);
        detect_gray(c.img, &ff);
        decide_color_class(c.img, state, &ff);
        EXPECT_EQ(ff.color_class, c.want_class);
        EXPECT_EQ(ff.color_count_limit, c.want_limit);
        EXPECT_EQ(ff.color_count, c.want_count);
        EXPECT_EQ(ff.plte_size, c.want_plte);
        // Counting colours ignores alpha exactly when `no_alpha` is set.
        EXPECT_EQ(ff.count_colors_ignore_alpha, c.no_alpha);
    }
}

// Columns: non-opaque pixels, tRNS size, no_alpha, alpha_dominant, keep_transparency before,
// expected after. A tRNS keeps transparency even for an opaque picture; no_alpha clears it;
// alpha_dominant clears it without a tRNS; a keep already 0 stays 0.
TEST(DecideKeepTransparency, TruthTable)
{
    struct Case {
        uint64_t non_opaque;
        uint16_t trns;
        uint8_t no_alpha, alpha_dominant, keep_before, want;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 1, 0}, {0, 6, 0, 0, 1, 1}, {0, 6, 1, 0, 1, 0}, {5, 0, 1, 0, 1, 0}, {5, 6, 1, 0, 1, 0},
        {5, 0, 0, 1, 1, 0}, {5, 6, 0, 1, 1, 1}, {5, 0, 0, 0, 1, 1}, {5, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        file_flags ff = fixture::flags_for(10, 1);
        ff.non_opaque_count = c.non_opaque;
        ff.trns_size = c.trns;
        ff.no_alpha = c.no_alpha;
        ff.alpha_dominant = c.alpha_dominant;
        ff.keep_transparency = c.keep_before;
        decide_keep_transparency(&ff);
        EXPECT_EQ(ff.keep_transparency, c.want)
            << c.non_opaque << " " << c.trns << " " << int(c.no_alpha) << " " << int(c.alpha_dominant);
    }
}

// Inputs are profile present, -srgb, strip level, gray, gray mode and non-opaque count. Expected
// outputs are has_icc, to_srgb, keep_icc, gray_mode, flatten and single alpha.
TEST(AdjustColorOptions, TruthTable)
{
    struct Case {
        uint8_t has_icc, to_srgb, strip, is_gray, gray_mode;
        uint64_t non_opaque;
        uint8_t want_has_icc, want_to_srgb, want_keep_icc, want_gray_mode, want_flatten, want_single;
    };
    const Case cases[] = {
        {0, 1, 1, 0, 0, 3, 0, 0, 0, 0, 1, 1},  // no profile
        {1, 1, 1, 0, 0, 3, 1, 1, 0, 0, 1, 1},  // converted instead of kept
        {1, 0, 2, 0, 0, 3, 1, 0, 0, 0, 1, 1},  // -strip
        {1, 0, 1, 0, 0, 3, 1, 0, 1, 0, 1, 1},  // kept
        {1, 1, 1, 1, 2, 3, 0, 1, 0, 0, 1, 1},  // gray with -srgb: still converted
        {1, 0, 1, 1, 2, 0, 0, 0, 1, 0, 0, 0},  // gray, opaque
    };
    for (const Case& c : cases) {
        file_flags ff = fixture::flags_for(10, 1);
        ff.has_icc = c.has_icc;
        ff.to_srgb = c.to_srgb;
        ff.strip_level = c.strip;
        ff.is_gray = c.is_gray;
        ff.gray_mode = c.gray_mode;
        ff.non_opaque_count = c.non_opaque;
        // Both start set so the table shows where the decision clears them: only the opaque gray
        // row expects both to be 0.
        ff.flatten_to_white = 1;
        ff.single_alpha_value = 1;
        adjust_color_options(&ff);
        SCOPED_TRACE(testing::Message() << "icc " << int(c.has_icc) << " srgb " << int(c.to_srgb) << " strip "
                                        << int(c.strip) << " gray " << int(c.is_gray));
        EXPECT_EQ(ff.has_icc, c.want_has_icc);
        EXPECT_EQ(ff.to_srgb, c.want_to_srgb);
        EXPECT_EQ(ff.keep_icc, c.want_keep_icc);
        EXPECT_EQ(ff.gray_mode, c.want_gray_mode);
        EXPECT_EQ(ff.flatten_to_white, c.want_flatten);
        EXPECT_EQ(ff.single_alpha_value, c.want_single);
    }
}

TEST(ChoosePngMode, ScoreRowsAndOverrides)
{
    struct Case {
        const char* name;
        // F, C, X, M and B are the flat, changed, extreme, smooth and black-and-white shares in
        // per cent, fed to the score rows.
        uint64_t F, C, X, M, B;
        uint8_t A;
        // k is the colour count and n the pixel count, which may differ from the 4096 pixels of
        // the image passed.
        uint32_t k;
        uint32_t n;
        uint64_t transparent;
        uint8_t gray, palette_class, few, smooth_gradients;
        uint16_t resize;
        bool two_colour_pixels;  // the quantised count is then 2
        png_mode want;
        uint8_t want_score;
    };
    const Case cases[] = {
        {"balance to smooth bonus, quantised 256", 50, 10, 10, 30, 0, 0, 300, 100000, 0, 0, 0, 0, 0, 0, false,
         png_mode::posterize, 1},
        {"same, quantised 2", 50, 10, 10, 30, 0, 0, 300, 100000, 0, 0, 0, 0, 0, 0, true, png_mode::palette, 3},
        {"flat and extreme", 70, 5, 50, 10, 30, 0, 1000, 100000, 0, 0, 0, 0, 0, 0, false, png_mode::palette, 7},
        {"changed above flat, black and white", 20, 30, 20, 50, 60, 0, 1000, 100000, 0, 0, 0, 0, 0, 0, false,
         png_mode::palette, 3},
        {"smooth 100 without transparency", 0, 0, 0, 100, 0, 0, 200, 100000, 0, 0, 1, 0, 0, 500, false,
         png_mode::posterize, 0},
        {"smooth 100 with transparency", 0, 0, 0, 100, 0, 0, 200, 100000, 5, 0, 1, 0, 0, 500, false,
         png_mode::palette, 3},
        {"few colours, no resize", 50, 10, 10, 30, 0, 0, 300, 100000, 0, 0, 0, 1, 0, 0, true, png_mode::lossless, 3},
        {"few colours, resize", 50, 10, 10, 30, 0, 0, 300, 100000, 0, 0, 0, 1, 0, 500, true, png_mode::palette, 3},
        {"gray with few colours, resize", 50, 10, 10, 30, 0, 0, 50, 100000, 0, 1, 0, 0, 0, 500, false,
         png_mode::lossless, 1},
        {"smooth gradients", 50, 10, 10, 30, 0, 0, 300, 100000, 0, 0, 0, 0, 1, 0, false, png_mode::palette, 2},
        {"small image", 0, 0, 0, 30, 0, 0, 5000, 16384, 0, 0, 0, 0, 0, 0, false, png_mode::palette, 2},
    };
    // Noise gives a quantised count well above 2; `two` alternates black and red pixels, so
    // quantising it leaves 2 colours.
    const Image noise = fixture::noise(64, 64, 4, 2);
    Image two = fixture::solid(64, 64, 0, 0, 0);
    for (size_t i = 0; i < 64 * 64; i += 2) two[4 * i] = 255;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file_flags ff = fixture::flags_for(64, 64);
        ff.pixel_count = c.n;
        ff.stat_flat_pct = c.F;
        ff.stat_changed_pct = c.C;
        ff.stat_extreme_pct = c.X;
        ff.stat_smooth_pct = c.M;
        ff.stat_black_white_pct = c.B;
        ff.alpha_pct = c.A;
        ff.color_count = c.k;
        ff.transparent_count = c.transparent;
        ff.is_gray = c.gray;
        ff.color_class = c.palette_class ? color_class::palette : color_class::rgb;
        ff.few_colors = c.few;
        ff.smooth_gradients = c.smooth_gradients;
        ff.resize = c.resize;
        // The image only feeds the quantised colour count; every statistic comes from the flags
        // set above.
        choose_png_mode(c.two_colour_pixels ? two : noise, &ff);
        EXPECT_EQ(ff.png_mode, c.want);
        EXPECT_EQ(ff.mode_score, c.want_score);
    }

    // A mode given on the command line is left alone.
    file_flags ff = fixture::flags_for(64, 64);
    ff.png_mode = png_mode::lossless;
    choose_png_mode(noise, &ff);
    EXPECT_EQ(ff.png_mode, png_mode::lossless);
    EXPECT_EQ(ff.mode_score, 0);
}

}  // namespace
