/*
 * Checks the image statistics functions (alpha, gray, colour counting and neighbour percentages)
 * on small hand-built RGBA images. Each case starts from a record made by fixture::flags_for, runs
 * one or more analysis calls and compares the fields they fill. analyze_colors reads color_count
 * and the alpha counts, so cases either run count_colors and analyze_alpha first or set those
 * fields by hand. Case tables keep each expectation next to the image that produces it.
 */
#include <gtest/gtest.h>

#include "image_stats.h"
#include "pixel_fixture.h"

namespace {

using fixture::Image;

// Pixel i occupies bytes 4i..4i+3 of the flat RGBA buffer; there is no bounds check.
void set_pixel(Image& img, size_t i, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    img[4 * i] = r;
    img[4 * i + 1] = g;
    img[4 * i + 2] = b;
    img[4 * i + 3] = a;
}

TEST(ImageStats, AlphaAndGrayTruthTable)
{
    struct Case {
        const char* name;
        Image img;
        uint8_t no_alpha;
        uint64_t non_opaque, transparent;
        uint8_t nearly_opaque, single_alpha, is_gray;
    };
    Image half = fixture::solid(4, 1, 9, 9, 9);
    set_pixel(half, 1, 1, 2, 3, 0);  // coloured but invisible
    set_pixel(half, 2, 9, 9, 9, 0);
    // Three pixels at alpha 251; the copy lowers one of them to 250, which the table expects to
    // clear both nearly_opaque and single_alpha_value while non_opaque stays 3.
    Image mixed_alpha = fixture::solid(3, 1, 5, 5, 5, 251);
    Image one_250 = mixed_alpha;
    set_pixel(one_250, 2, 5, 5, 5, 250);
    // is_gray stays 1 when the only non-gray colour sits under alpha 0, but becomes 0 with
    // no_alpha set, where (10,20,30) and (1,2,3) count as colours.
    const Case cases[] = {
        {"fully transparent", fixture::solid(5, 2, 10, 20, 30, 0), 0, 10, 10, 0, 1, 1},
        {"fully transparent, noalpha", fixture::solid(5, 2, 10, 20, 30, 0), 1, 10, 10, 0, 1, 0},
        {"opaque colour", fixture::solid(3, 3, 1, 2, 3), 0, 0, 0, 1, 0, 0},
        {"invisible colour", half, 0, 2, 2, 0, 1, 1},
        {"invisible colour, noalpha", half, 1, 2, 2, 0, 1, 0},
        {"alpha 251 only", mixed_alpha, 0, 3, 0, 1, 1, 1},
        {"one alpha 250", one_250, 0, 3, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A single row whose width is the pixel count.
        file_flags ff = fixture::flags_for(static_cast<uint32_t>(c.img.size() / 4), 1);
        ff.no_alpha = c.no_alpha;
        analyze_alpha(c.img, &ff);
        detect_gray(c.img, &ff);
        EXPECT_EQ(ff.non_opaque_count, c.non_opaque);
        EXPECT_EQ(ff.transparent_count, c.transparent);
        EXPECT_EQ(ff.nearly_opaque, c.nearly_opaque);
        EXPECT_EQ(ff.single_alpha_value, c.single_alpha);
        EXPECT_EQ(ff.is_gray, c.is_gray);
    }
}

TEST(ImageStats, ColourCountStopsAboveItsLimit)
{
    struct Case {
        uint32_t colors, limit, want;
    };
    // The count stops one past the limit: 1000 colours with a limit of 256 give 257, while exactly
    // 256 colours with that limit give 256.
    const Case cases[] = {{1000, 256, 257}, {256, 256, 256}, {257, 256, 257}, {257, 257, 257},
                          {258, 257, 258},  {9000, 8192, 8193}, {8192, 8192, 8192}, {1, 96, 1}};
    for (const Case& c : cases) {
        Image img(size_t{c.colors} * 2 * 4);
        for (uint32_t i = 0; i < c.colors * 2; ++i)
            set_pixel(img, i, static_cast<uint8_t>(i % c.colors), static_cast<uint8_t>((i % c.colors) >> 8), 7, 255);
        file_flags ff = fixture::flags_for(c.colors * 2, 1);
        ff.color_count_limit = c.limit;
        count_colors(img, &ff);
        EXPECT_EQ(ff.color_count, c.want) << c.colors << " colours, limit " << c.limit;
    }

    // Transparent pixels: skipped, or with the ignore flag all counted except
    // the all-zero pixel.
    Image img = fixture::solid(4, 1, 1, 1, 1);
    set_pixel(img, 1, 0, 0, 0, 0);
    set_pixel(img, 2, 5, 5, 5, 0);
    set_pixel(img, 3, 6, 6, 6, 0);
    file_flags ff = fixture::flags_for(4, 1);
    count_colors(img, &ff);
    EXPECT_EQ(ff.color_count, 1u);
    ff.count_colors_ignore_alpha = 1;
    count_colors(img, &ff);
    // The opaque (1,1,1) plus the transparent (5,5,5) and (6,6,6) give 3.
    EXPECT_EQ(ff.color_count, 3u);
}

TEST(ImageStats, NeighbourPercentagesOnSmallFixtures)
{
    // One pixel: no pair, every percentage 0.
    file_flags ff = fixture::flags_for(1, 1);
    Image one = fixture::solid(1, 1, 200, 10, 10);
    analyze_alpha(one, &ff);
    // Set by hand because count_colors is not run here.
    ff.color_count = 1;
    analyze_colors(one, &ff);
    EXPECT_EQ(ff.stat_changed_pct + ff.stat_flat_pct + ff.stat_extreme_pct + ff.stat_black_white_pct +
                  ff.stat_smooth_pct + ff.stat_tint_a_pct + ff.stat_tint_b_pct,
              0u);
    EXPECT_EQ(ff.alpha_pct, 0);

    // All white: every pair extreme and flat, never black/white (765 lies
    // outside 751..764); a near-white pixel counts in both.
    ff = fixture::flags_for(10, 10);
    Image white = fixture::solid(10, 10, 255, 255, 255);
    ff.color_count = 1;
    analyze_colors(white, &ff);
    EXPECT_EQ(ff.stat_extreme_pct, 99u);
    EXPECT_EQ(ff.stat_flat_pct, 99u);
    EXPECT_EQ(ff.stat_black_white_pct, 0u);
    EXPECT_EQ(ff.stat_changed_pct, 0u);
    EXPECT_EQ(ff.stat_smooth_pct, 0u);  // the extremes outweigh the first row's average
    EXPECT_EQ(ff.few_colors, 1);

    ff = fixture::flags_for(10, 10);
    // 255 + 255 + 250 = 760 lies inside 751..764, so this colour also counts as black/white.
    Image near_white = fixture::solid(10, 10, 255, 255, 250);
    ff.color_count = 1;
    analyze_colors(near_white, &ff);
    EXPECT_EQ(ff.stat_extreme_pct, 99u);
    EXPECT_EQ(ff.stat_black_white_pct, 99u);

    // Alternating distinct colours: every pair changed; few colours.
    ff = fixture::flags_for(8, 8);
    Image stripes(8 * 8 * 4);
    for (size_t i = 0; i < 64; ++i) set_pixel(stripes, i, i % 2 ? 200 : 20, 100, 60, 255);
    ff.color_count = 2;
    ff.transparent_count = 1;  // switches the row-average term off
    analyze_colors(stripes, &ff);
    // Written as 63 changed pairs out of 63, which is 100.
    EXPECT_EQ(ff.stat_changed_pct, 100 * 63u / 63);
    EXPECT_EQ(ff.stat_flat_pct, 0u);
    EXPECT_EQ(ff.few_colors, 1);
    EXPECT_EQ(ff.photographic, 0);

    // A tiny share of translucent pixels still shows as 1 %.
    ff = fixture::flags_for(1000, 1);
    Image mostly = fixture::solid(1000, 1, 1, 2, 3);
    set_pixel(mostly, 500, 1, 2, 3, 100);
    analyze_alpha(mostly, &ff);
    ff.color_count = 2;
    analyze_colors(mostly, &ff);
    // One translucent pixel in 1000 is 0.1 %, and the expected value rounds it up to 1.
    EXPECT_EQ(ff.alpha_pct, 1);
}

TEST(ImageStats, BusyManyColouredImagesArePhotographic)
{
    file_flags ff = fixture::flags_for(64, 64);
    const Image noise = fixture::noise(64, 64, 4, 11);
    analyze_alpha(noise, &ff);
    detect_gray(noise, &ff);
    // A limit above the 4096 colours present, so the count is exact and photographic stays 0.
    ff.color_count_limit = 8192;
    count_colors(noise, &ff);
    analyze_colors(noise, &ff);
    EXPECT_EQ(ff.color_count, 4096u);
    EXPECT_GT(ff.stat_changed_pct, 90u);
    EXPECT_EQ(ff.photographic, 0);  // fewer colours than the limit
    EXPECT_EQ(ff.few_colors, 0);

    ff = fixture::flags_for(64, 64);
    // A limit below 4096 stops the count at 4001, and going over the limit turns photographic to
    // 1.
    ff.color_count_limit = 4000;
    analyze_alpha(noise, &ff);
    count_colors(noise, &ff);
    analyze_colors(noise, &ff);
    EXPECT_EQ(ff.color_count, 4001u);
    EXPECT_EQ(ff.photographic, 1);

    EXPECT_GT(count_quantized_colors(noise, &ff), 1);
    // The quantized count lands between 2 and 256 on the same noise image.
    EXPECT_LE(count_quantized_colors(noise, &ff), 256);
}

}  // namespace
