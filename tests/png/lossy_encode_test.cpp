// Posterised and palette encodings: the pixels libpng decodes are the ones the
// posterisation or the quantiser produced.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "encoding_fixture.h"
#include "mirtpng.h"
#include "palette_encode.h"
#include "posterize.h"
#include "quantizer.h"

using namespace encoding_fixture;

namespace {

file_flags lossy_record(const Picture& p, png_mode mode, uint8_t quality, bool quality_auto)
{
    file_flags ff = analysed(p, 2);
    ff.png_mode = mode;
    ff.quality = quality;
    ff.quality_auto = quality_auto;
    return ff;
}

uint8_t first_value_after(uint8_t v, uint8_t quality, bool quality_auto)
{
    Picture p;
    p.w = 1, p.h = 1;
    p.rgba = {v, v, v, 255};
    file_flags ff = lossy_record(p, png_mode::posterize, quality, quality_auto);
    ff.keep_transparency = 0;
    ff.single_alpha_value = 0;
    posterize_rgba(p.rgba, &ff);
    return p.rgba[0];
}

}  // namespace

TEST(Posterize, StepAndRoundingOfTheFirstPixel)
{
    struct Case {
        uint8_t v, quality;
        bool automatic;
        uint8_t expected;
    };
    const Case cases[] = {
        {101, 100, false, 102},  // step 2: 101 + 1 truncated to an even value
        {101, 60, false, 104},   // step 8: lowered to 100 first, then 104
        {101, 60, true, 100},    // automatic quality: step 4, not lowered
        {101, 97, false, 102},   // step 3: 101 + 1 = 102
        {254, 60, false, 253},   // 253 + 4 rounds to 256: the lowered value stays
        {0, 60, false, 0},
        {255, 60, false, 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(first_value_after(c.v, c.quality, c.automatic), c.expected)
            << int(c.v) << " q" << int(c.quality) << (c.automatic ? " auto" : "");
}

// Error diffusion worked through on 5 x 3 gray pictures at step 8 (quality
// 60, values first lowered by one). Each row gives other values when any one
// weight group changes: the current row's 5 and 3 swapped, the row above's
// 2 4 5 4 2 shifted, flattened or reordered, the row two above's 2 3 2
// swapped, flattened or left out. A level below the prediction lies one step
// below the truncated residual, among the residuals that round to it.
TEST(Posterize, ErrorWeightsOnTinyImages)
{
    struct Case {
        std::vector<uint8_t> in, out;  // gray values, rows of 5
    };
    const Case cases[] = {
        {{122, 162, 158, 204, 48, 25, 115, 78, 37, 24, 138, 208, 228, 178, 163},
         {120, 164, 154, 205, 46, 20, 116, 79, 38, 26, 138, 207, 231, 174, 164}},
        {{17, 16, 10, 49, 226, 62, 154, 8, 200, 119, 84, 113, 152, 216, 51},
         {16, 16, 8, 52, 226, 64, 152, 8, 198, 116, 80, 116, 150, 214, 53}},
    };
    for (const Case& c : cases) {
        Picture p;
        p.w = 5;
        p.h = 3;
        for (uint8_t v : c.in) p.rgba.insert(p.rgba.end(), {v, v, v, 255});
        file_flags ff = lossy_record(p, png_mode::posterize, 60, false);
        ff.keep_transparency = 0;
        ff.single_alpha_value = 0;
        posterize_rgba(p.rgba, &ff);
        std::vector<uint8_t> got;
        for (size_t i = 0; i < p.rgba.size(); i += 4) {
            EXPECT_EQ(p.rgba[i + 1], p.rgba[i]);
            EXPECT_EQ(p.rgba[i + 2], p.rgba[i]);
            EXPECT_EQ(p.rgba[i + 3], 255);
            got.push_back(p.rgba[i]);
        }
        EXPECT_EQ(got, c.out);
    }
}

// A picture posterised once is on its grid everywhere, also beside its
// transparent pixels and at the ends of the byte range: posterising it again
// at the same step changes no pixel, so a later run loses nothing more.
TEST(Posterize, APosterisedPictureComesThroughUnchanged)
{
    Picture p = icon(96, 80);
    // Dark and light runs, where a diffused error pushes levels out of range.
    for (size_t i = 0; i < p.rgba.size(); i += 4 * 5) p.rgba[i] = (i / 20) % 3 ? 2 : 253;
    for (const bool transparency : {false, true}) {
        for (const bool automatic : {true, false}) {
            for (uint8_t quality : {100, 97, 90}) {
                file_flags ff = lossy_record(p, png_mode::posterize, quality, automatic);
                ff.keep_transparency = transparency;
                ff.single_alpha_value = 0;
                ASSERT_GT(ff.transparent_count, 0u);
                Bytes once = p.rgba;
                posterize_rgba(once, &ff);
                ASSERT_NE(once, p.rgba);
                Bytes twice = once;
                posterize_rgba(twice, &ff);
                EXPECT_EQ(twice, once) << int(quality) << (automatic ? " auto" : "")
                                       << (transparency ? " kept transparency" : "");
            }
        }
    }
}

TEST(Posterize, ExtremesSurviveAndValuesStayNearTheInput)
{
    Picture p = icon(96, 80);
    // Pure black, white and fully transparent pixels scattered through it.
    for (size_t i = 0; i < p.rgba.size(); i += 4 * 7) {
        const uint8_t v = (i / 28) % 2 ? 0 : 255;
        p.rgba[i] = p.rgba[i + 1] = p.rgba[i + 2] = v;
    }
    for (uint8_t quality : {100, 90, 60}) {
        file_flags ff = lossy_record(p, png_mode::posterize, quality, false);
        Bytes out = p.rgba;
        posterize_rgba(out, &ff);
        const int step = quality == 100 ? 2 : quality == 90 ? 4 : 8;
        double total = 0;
        size_t visible = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            const uint8_t before = p.rgba[i], after = out[i];
            if (i % 4 == 3 || p.rgba[i - i % 4 + 3] != 0) {
                if (before == 0 || before == 255) {
                    ASSERT_EQ(after, before) << i;
                }
                total += std::abs(int(after) - int(before));
                ++visible;
            }
        }
        EXPECT_LE(total / visible, step) << int(quality);
    }
}

TEST(Posterize, EncodedPixelsAreThePosterisedOnes)
{
    for (const Picture& p : {photo(120, 90), icon(64, 64)}) {
        file_flags ff = lossy_record(p, png_mode::posterize, 85, false);
        file_flags expected_ff = ff;
        Bytes expected = p.rgba;
        posterize_rgba(expected, &expected_ff);
        Bytes image = p.rgba, png;
        ASSERT_EQ(encode_posterized(png, image, &ff), 0);
        EXPECT_EQ(ff.status, 0);
        EXPECT_EQ(image, expected);
        Bytes decoded;
        uint32_t w, h;
        ASSERT_TRUE(libpng_rgba(png, &decoded, &w, &h));
        EXPECT_TRUE(same_visible(decoded, expected)) << p.name;
    }
}

namespace {

// The quantiser's own mapping, as RGBA, with transparent entries black.
Bytes quantiser_mapping(const Picture& p, const file_flags& ff)
{
    std::vector<uint8_t> index(size_t{p.w} * p.h, 0);
    uint8_t palette[1024] = {};
    const unsigned n = quantize_colors(p.rgba.data(), &index, palette, p.w, p.h, ff.palette_budget, ff.quality,
                                       ff.channel_dominance, ff.is_apng, false);
    EXPECT_GT(n, 0u);
    Bytes rgba(index.size() * 4);
    for (size_t i = 0; i < index.size(); ++i) {
        const uint8_t* e = palette + index[i] * 4;
        for (int c = 0; c < 4; ++c) rgba[i * 4 + c] = e[3] == 0 && c < 3 ? 0 : e[c];
    }
    return rgba;
}

// BTYPE of the first DEFLATE block in the first IDAT.
int first_block_type(const Bytes& png)
{
    size_t pos = 8;
    while (pos + 12 <= png.size()) {
        const uint32_t len = (uint32_t(png[pos]) << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
        if (std::string(png.begin() + pos + 4, png.begin() + pos + 8) == "IDAT") return (png[pos + 10] >> 1) & 3;
        pos += len + 12;
    }
    return -1;
}

}  // namespace

TEST(PaletteEncode, PixelsAreTheQuantisersMapping)
{
    for (const Picture& p : {photo(90, 70), icon(64, 64), poster(100, 80)}) {
        for (bool stored : {false, true}) {
            SCOPED_TRACE(p.name + (stored ? " stored" : ""));
            file_flags ff = lossy_record(p, png_mode::palette, 80, false);
            ff.palette_budget = 64;
            const Bytes expected = quantiser_mapping(p, ff);
            Bytes image = p.rgba, png;
            ASSERT_EQ(encode_palette_png(png, image, stored, &ff), 0);
            EXPECT_EQ(png[25], 3);  // IHDR colour type: palette
            EXPECT_EQ(first_block_type(png), stored ? 0 : 2);
            Bytes decoded;
            uint32_t w, h;
            ASSERT_TRUE(libpng_rgba(png, &decoded, &w, &h));
            EXPECT_EQ(decoded, expected);
        }
    }
}

TEST(PaletteEncode, CoarsePaletteOfAManyColouredImageFallsBackToLossless)
{
    const Picture p = photo(160, 120);
    struct Case {
        uint16_t budget;
        uint32_t colors;
        bool lossless;
    };
    const Case cases[] = {{48, 7169, true}, {49, 7169, false}, {48, 7168, false}};
    for (const Case& c : cases) {
        file_flags ff = lossy_record(p, png_mode::palette, 80, false);
        ff.palette_budget = c.budget;
        ff.color_count = c.colors;
        ff.png_level = 3;
        Bytes image = p.rgba, png;
        ASSERT_EQ(encode_palette(png, image, &ff), 0) << c.budget;
        Bytes decoded;
        uint32_t w, h;
        ASSERT_TRUE(libpng_rgba(png, &decoded, &w, &h));
        if (c.lossless) {
            EXPECT_EQ(ff.png_level, 1);
            EXPECT_TRUE(same_visible(decoded, p.rgba));
        } else {
            EXPECT_EQ(ff.png_level, 3);
            EXPECT_EQ(png[25], 3);
            EXPECT_EQ(decoded, quantiser_mapping(p, ff));
        }
    }
}

// The in-place quantisations give the pixels the palette road writes (libpng
// decoding its palette PNG): of the image itself, or of an opaque copy with
// each pixel's own alpha put back. A palette too coarse for the image leaves
// it untouched.
TEST(PaletteEncode, InPlaceQuantisationsGiveThePaletteRoadsPixels)
{
    struct Case {
        Picture p;
        bool opaque;
        uint16_t budget;
        uint32_t colors;  // 0: as analysed
        bool rewritten;
    };
    const Case cases[] = {{photo(90, 70), false, 64, 0, true},   {icon(64, 64), false, 64, 0, true},
                          {poster(100, 80), false, 32, 0, true}, {icon(64, 64), true, 64, 0, true},
                          {poster(100, 80), true, 32, 0, true},  {photo(160, 120), false, 48, 7169, false},
                          {icon(64, 64), true, 48, 7169, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p.name + (c.opaque ? " opaque" : ""));
        file_flags ff = lossy_record(c.p, png_mode::palette, 80, false);
        ff.palette_budget = c.budget;
        if (c.colors) ff.color_count = c.colors;
        Bytes source = c.p.rgba;
        if (c.opaque)
            for (size_t i = 0; i < source.size(); i += 4) {
                if (source[i + 3] == 0) source[i] = source[i + 1] = source[i + 2] = 0;
                source[i + 3] = 255;
            }
        Bytes image = c.p.rgba;
        const bool rewritten = c.opaque ? quantize_opaque_in_place(image, &ff) : quantize_in_place(image, &ff);
        ASSERT_EQ(rewritten, c.rewritten);
        if (!c.rewritten) {
            EXPECT_EQ(image, c.p.rgba);
            continue;
        }
        file_flags road_ff = ff;
        Bytes png, expected;
        ASSERT_EQ(encode_palette_png(png, source, true, &road_ff), 0);
        ASSERT_EQ(png[25], 3);
        uint32_t w, h;
        ASSERT_TRUE(libpng_rgba(png, &expected, &w, &h));
        if (c.opaque)
            for (size_t i = 3; i < expected.size(); i += 4) expected[i] = c.p.rgba[i];
        EXPECT_EQ(image, expected);
    }
}
