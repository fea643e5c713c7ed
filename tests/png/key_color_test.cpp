/*
 * Checks how choose_key_color picks the RGB written into a fully transparent pixel. It starts from
 * the colour of the first visible pixel. While an opaque pixel already holds that colour, it tries
 * neighbouring values one channel at a time. It falls back to black for gray images or when
 * nothing is visible, and otherwise takes draws from a seeded generator. Each test builds RGBA
 * bytes, sets flags through the fixture, runs the choice and reads back the transparent pixel.
 */
#include <gtest/gtest.h>

#include <thread>

#include "key_color.h"
#include "pixel_fixture.h"

namespace {

using fixture::Image;

// Pixel i occupies bytes 4i to 4i+3 in R, G, B, A order, the layout that key_of reads back.
void set_pixel(Image& img, size_t i, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    img[4 * i] = r;
    img[4 * i + 1] = g;
    img[4 * i + 2] = b;
    img[4 * i + 3] = a;
}

// The colour given to the transparent pixel at index i.
std::array<uint8_t, 3> key_of(const Image& img, size_t i) { return {img[4 * i], img[4 * i + 1], img[4 * i + 2]}; }

TEST(KeyColor, CandidateAndStepSearch)
{
    struct Case {
        const char* name;
        std::vector<std::array<uint8_t, 4>> visible;  // pixels before the transparent one
        uint8_t gray;
        std::array<uint8_t, 3> want;
    };
    // In the second case the first pixel gives (200,10,10), but an opaque pixel already holds
    // (201,10,10), so the red step moves on to 202. Pixels with alpha 128 or 254 do not count as
    // holding their colour.
    const Case cases[] = {
        {"first visible pixel opaque and used", {{200, 10, 10, 255}}, 0, {201, 10, 10}},
        {"next red step used too", {{200, 10, 10, 255}, {201, 10, 10, 255}}, 0, {202, 10, 10}},
        {"semi-transparent first pixel blocks nothing", {{100, 100, 100, 128}}, 0, {100, 100, 100}},
        {"translucent pixels never block", {{100, 100, 100, 128}, {100, 100, 100, 254}}, 0, {100, 100, 100}},
        {"red 255 skips the red step", {{255, 10, 10, 255}}, 0, {255, 11, 10}},
        {"red and green 0 skip to blue", {{0, 0, 10, 255}}, 0, {0, 0, 11}},
        {"red 0 skips to the green step", {{0, 253, 0, 255}}, 0, {0, 254, 0}},
        {"gray image: black", {{77, 77, 77, 255}}, 1, {0, 0, 0}},
        {"nothing visible: black", {}, 0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One pixel more than the visible list: the last one, index n-1, is transparent. Its
        // starting RGB (33,44,55) appears in no expectation, so leaving it unchanged fails every
        // case.
        const size_t n = c.visible.size() + 1;
        Image img(4 * n);
        for (size_t i = 0; i < c.visible.size(); ++i) {
            const auto& p = c.visible[i];
            set_pixel(img, i, p[0], p[1], p[2], p[3]);
        }
        set_pixel(img, n - 1, 33, 44, 55, 0);
        file_flags ff = fixture::flags_for(static_cast<uint32_t>(n), 1);
        ff.is_gray = c.gray;
        choose_key_color(img, &ff);
        EXPECT_EQ(key_of(img, n - 1), c.want);
        // Only alpha is checked here: the visible pixels' alpha bytes must come through the call
        // unchanged.
        for (size_t i = 0; i < c.visible.size(); ++i) EXPECT_EQ(img[4 * i + 3], c.visible[i][3]);
    }
}

TEST(KeyColor, GreenStepExhaustedLeavesGreenAt254)
{
    // (5, 253, 0) and (5, 254, 0) used; red 5 .. 254 used with green 253.
    Image img;
    auto add = [&img](uint8_t r, uint8_t g, uint8_t b, uint8_t a) { img.insert(img.end(), {r, g, b, a}); };
    add(5, 253, 7, 255);
    // Red 6 to 254 with green 253 are all taken, and (5,254,7) below takes the green step too, so
    // only blue is left to move, from 7 to 8.
    for (int r = 6; r <= 254; ++r) add(static_cast<uint8_t>(r), 253, 7, 255);
    add(5, 254, 7, 255);
    add(1, 1, 1, 0);
    file_flags ff = fixture::flags_for(static_cast<uint32_t>(img.size() / 4), 1);
    ff.is_gray = 0;
    choose_key_color(img, &ff);
    EXPECT_EQ(key_of(img, img.size() / 4 - 1), (std::array<uint8_t, 3>{5, 254, 8}));
}

TEST(KeyColor, RandomPhaseDependsOnlyOnTheImage)
{
    // (254, 254, 254) leaves no step: the first random draw of the generator
    // (seed 1) is (41, 18467, 6334) mod 255 = (41, 107, 214).
    Image img = fixture::solid(3, 1, 254, 254, 254);
    set_pixel(img, 2, 0, 0, 0, 0);
    file_flags ff = fixture::flags_for(3, 1);
    ff.is_gray = 0;
    // Each call works on its own copy of the same starting image, so the results can be compared
    // byte for byte.
    Image first = img;
    choose_key_color(first, &ff);
    EXPECT_EQ(key_of(first, 2), (std::array<uint8_t, 3>{41, 107, 214}));

    // Again on this thread and on another: the same colour.
    Image again = img;
    choose_key_color(again, &ff);
    EXPECT_EQ(again, first);
    Image elsewhere = img;
    // Runs on a new thread and joins before comparing: the colour must not depend on which thread
    // makes the draw.
    std::thread([&] { choose_key_color(elsewhere, &ff); }).join();
    EXPECT_EQ(elsewhere, first);

    // The first random colour taken by an opaque pixel: the second draw wins.
    set_pixel(img, 1, 41, 107, 214, 255);
    choose_key_color(img, &ff);
    EXPECT_NE(key_of(img, 2), (std::array<uint8_t, 3>{41, 107, 214}));
    EXPECT_NE(key_of(img, 2), (std::array<uint8_t, 3>{254, 254, 254}));
}

}  // namespace
