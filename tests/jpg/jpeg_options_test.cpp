/*
 * Checks three per-file planning steps of the JPEG road with tables of cases:
 * normalise_jpeg_options, clamp_jpeg_quality and choose_dct_scale. Every case starts from a fresh
 * record built by analysed, overwrites only the fields it varies, makes one call and compares each
 * field that call may change. Any failure message names the case. Nothing carries over between
 * cases, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "driver.h"
#include "jpg.h"

namespace {

// A record as the analysis leaves it for a colour file with an ICC profile
// and no Exif orientation.
file_flags analysed(uint8_t strip, uint8_t channels)
{
    // The strip level is set on the defaults before init_file_flags, so the record takes it from
    // there; the 1000 is passed through unchanged.
    default_flags df;
    init_default_flags(&df);
    df.strip_level = strip;
    file_flags ff;
    init_file_flags(&ff, df, 1000);
    ff.channels = channels;
    // Three channels mean colour here and any other count means gray; every Plans case overwrites
    // this with its own is_gray.
    ff.is_gray = channels == 3 ? 0 : 1;
    ff.has_icc = 1;
    return ff;
}

TEST(NormaliseJpegOptions, Plans)
{
    // Inputs come first, then the fields expected after the call. A level of 255 is replaced in
    // these cases: by 0 under png_mode::automatic and by 1 under png_mode::lossless. Only the
    // skipped CMYK case, whose status is 2, keeps it.
    struct Case {
        const char* name;
        uint8_t strip, channels, is_gray;
        bool to_srgb, rotate, has_icc;
        uint8_t orientation, gray_mode, level;
        // expectations
        uint8_t status;
        bool to_srgb_after, rotate_after, keep_icc, has_icc_after, keep_exif, is_gray_after;
        png_mode mode;
        uint8_t level_after;
    };
    const Case cases[] = {
        {"-nostrip cancels -rotate and -srgb", 0, 3, 0, true, true, true, 6, 0, 255,
         0, false, false, true, true, true, false, png_mode::automatic, 0},
        {"-srgb cancels -rotate", 1, 3, 0, true, true, true, 6, 0, 255,
         0, true, false, true, true, true, false, png_mode::automatic, 0},
        {"CMYK with -strip is skipped", 2, 4, 1, false, false, true, 1, 0, 255,
         2, false, false, true, true, true, true, png_mode::automatic, 255},
        {"CMYK with -strip -srgb and a profile", 2, 4, 1, true, false, true, 1, 0, 255,
         0, true, false, true, true, false, false, png_mode::automatic, 0},
        {"CMYK with -srgb but no profile", 1, 4, 1, true, false, false, 1, 0, 255,
         0, true, false, false, false, false, false, png_mode::lossless, 1},
        {"CMYK with -nostrip", 0, 4, 1, false, false, true, 1, 0, 3,
         0, false, false, true, true, false, false, png_mode::lossless, 3},
        {"gray three-component file drops colour handling", 1, 3, 1, true, false, true, 6, 0, 255,
         0, false, false, false, false, true, true, png_mode::automatic, 0},
        {"one component", 1, 1, 1, false, false, true, 1, 1, 255,
         0, false, false, false, false, false, true, png_mode::automatic, 0},
        {"colour file with a profile keeps it", 1, 3, 0, false, false, true, 1, 0, 4,
         0, false, false, true, true, false, false, png_mode::automatic, 4},
        {"gray conversion drops the profile", 1, 3, 0, false, false, true, 1, 1, 2,
         0, false, false, false, true, false, false, png_mode::automatic, 2},
        {"colour file without a profile", 1, 3, 0, false, false, false, 3, 0, 255,
         0, false, false, false, false, true, false, png_mode::automatic, 0},
    };
    // Each field the function reads is set from the case, overriding what analysed put there, such
    // as its has_icc of 1.
    for (const Case& c : cases) {
        file_flags ff = analysed(c.strip, c.channels);
        ff.is_gray = c.is_gray;
        ff.to_srgb = c.to_srgb;
        ff.rotate = c.rotate;
        ff.has_icc = c.has_icc;
        ff.exif_orientation = c.orientation;
        ff.gray_mode = c.gray_mode;
        ff.jpeg_level = c.level;
        normalise_jpeg_options(&ff);
        EXPECT_EQ(ff.status, c.status) << c.name;
        EXPECT_EQ(ff.to_srgb, c.to_srgb_after) << c.name;
        EXPECT_EQ(ff.rotate, c.rotate_after) << c.name;
        EXPECT_EQ(ff.keep_icc, c.keep_icc) << c.name;
        EXPECT_EQ(ff.has_icc, c.has_icc_after) << c.name;
        EXPECT_EQ(ff.keep_exif, c.keep_exif) << c.name;
        EXPECT_EQ(ff.is_gray, c.is_gray_after) << c.name;
        EXPECT_EQ(ff.png_mode, c.mode) << c.name;
        EXPECT_EQ(ff.jpeg_level, c.level_after) << c.name;
    }
}

// With no level given, the effort follows the PNG mode: png_mode::lossless gives 1, and the mode
// analysed leaves gives 0.
TEST(NormaliseJpegOptions, DefaultEffortFollowsTheRoad)
{
    file_flags ff = analysed(1, 3);
    ff.png_mode = png_mode::lossless;
    normalise_jpeg_options(&ff);
    EXPECT_EQ(ff.jpeg_level, 1);
    // A fresh record rather than a reset field, so the second call sees the mode and level that
    // init_file_flags chose.
    ff = analysed(1, 3);
    normalise_jpeg_options(&ff);
    EXPECT_EQ(ff.jpeg_level, 0);
}

TEST(ClampJpegQuality, Limits)
{
    struct Case {
        uint8_t quality;
        bool photographic;
        uint8_t expected;
    };
    // The limits read off these cases: 99 is the ceiling, 70 the floor for photographic pictures
    // and 80 for the rest. For example 75 stays 75 when photographic but becomes 80 otherwise, and
    // 1 is raised to 70.
    const Case cases[] = {{100, false, 99}, {99, true, 99},  {50, true, 70}, {50, false, 80},
                          {75, true, 75},   {75, false, 80}, {90, false, 90}, {1, true, 70}};
    for (const Case& c : cases) {
        file_flags ff = analysed(1, 3);
        ff.quality = c.quality;
        ff.photographic = c.photographic;
        clamp_jpeg_quality(&ff);
        EXPECT_EQ(ff.quality, c.expected) << int(c.quality);
    }
}

TEST(ChooseDctScale, Reductions)
{
    struct Case {
        uint32_t width, height;
        uint16_t resize;
        uint8_t scale;
        uint16_t resize_after;
    };
    // The scale is the largest of 2, 4 and 8 whose reduced longer side stays above the target, or
    // 1 when none does. For 4000x3000 to 900, 4000/4 = 1000 is above 900 and 4000/8 = 500 is not,
    // so the scale is 4. A refused target clears resize to 0.
    const Case cases[] = {
        {4000, 3000, 1000, 2, 1000},  // 2000 > 1000, 1000 is not above 1000
        {1001, 10, 500, 2, 500},      // 500.5 rounds away from zero to 501
        {4000, 3000, 400, 8, 400},
        {4000, 3000, 900, 4, 900},
        {3000, 4000, 3000, 1, 3000},  // the longer side is the height
        {1000, 800, 1000, 1, 0},      // target equal to the longer side: no resize
        {1000, 800, 20, 1, 0},        // below 24
        {10000, 800, 5000, 1, 0},     // above 4096
    };
    for (const Case& c : cases) {
        file_flags ff = analysed(1, 3);
        ff.width = c.width;
        ff.height = c.height;
        ff.resize = c.resize;
        choose_dct_scale(&ff);
        EXPECT_EQ(ff.dct_scale, c.scale) << c.width << "x" << c.height << " to " << c.resize;
        EXPECT_EQ(ff.resize, c.resize_after) << c.width << "x" << c.height;
    }
}

}  // namespace
