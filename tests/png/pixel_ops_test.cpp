#include <gtest/gtest.h>

#include "pixel_fixture.h"
#include "png_optimizer.h"

namespace {

using fixture::Image;

TEST(ConvertToGray, ModesRangesAndGrayPixels)
{
    struct Case {
        uint8_t mode;
        uint8_t r, g, b;
        uint8_t want;
    };
    const Case cases[] = {
        {0, 255, 0, 0, 89},    // mode 0 becomes 1: 0.35 x 255 = 89.25
        {1, 255, 0, 0, 89},
        {2, 255, 0, 0, 126},   // gamma-weighted
        {1, 10, 20, 30, 18},   // 3.5 + 11 + 3 = 17.5 rounds away from zero
        {1, 255, 255, 254, 255},
        {3, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        // Ten pixels: the four ranges hold 2, 2, 2 and 4 of them.
        file_flags ff = fixture::flags_for(10, 1);
        ff.gray_mode = c.mode;
        Image img = fixture::solid(10, 1, c.r, c.g, c.b, 77);
        convert_to_gray(img, &ff);
        EXPECT_EQ(img, fixture::solid(10, 1, c.want, c.want, c.want, 77))
            << int(c.mode) << ": " << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(ff.gray_mode, c.mode ? c.mode : 1);
        EXPECT_EQ(ff.keep_icc, 0);
    }
    // Gray pixels are never rewritten, whatever the mode; packed RGB works.
    file_flags ff = fixture::flags_for(3, 1, 3);
    ff.gray_mode = 2;
    Image rgb = {7, 7, 7, 200, 0, 0, 9, 9, 9};
    convert_to_gray(rgb, &ff);
    EXPECT_EQ(rgb, (Image{7, 7, 7, 99, 99, 99, 9, 9, 9}));
}

TEST(SharpenPixels, PlusKernelTruncatesAfterEveryTap)
{
    // Centre 100 among 50s: left -1, top -2, centre 108, bottom 106, right
    // 104 (strength 1: d = 0.1). Sum 312 against 150 to the right: written.
    for (bool packed : {false, true}) {
        const size_t bpp = packed ? 3 : 4;
        file_flags ff = fixture::flags_for(3, 3, static_cast<uint8_t>(bpp));
        ff.sharpen = 1;
        Image img(9 * bpp, 50);
        for (size_t i = 0; i < 3; ++i) img[4 * bpp + i] = 100;
        if (!packed)
            for (size_t p = 0; p < 9; ++p) img[p * 4 + 3] = 255;
        Image want = img;
        for (size_t i = 0; i < 3; ++i) want[4 * bpp + i] = 104;
        sharpen_pixels(img, &ff, packed);
        EXPECT_EQ(img, want) << (packed ? "packed" : "rgba");
    }

    // Strength 4 (d = 0.25): left -3, top -6, centre 119, bottom 115, right 111.
    file_flags ff = fixture::flags_for(3, 3);
    ff.sharpen = 4;
    Image img = fixture::solid(3, 3, 50, 50, 50);
    img[16] = img[17] = img[18] = 100;
    sharpen_pixels(img, &ff, false);
    EXPECT_EQ(img[16], 111);

    // A transparent centre is never written; 2-pixel-high images are left alone.
    img = fixture::solid(3, 3, 50, 50, 50);
    img[16] = 100;
    img[19] = 0;
    Image before = img;
    sharpen_pixels(img, &ff, false);
    EXPECT_EQ(img, before);
    ff = fixture::flags_for(5, 2);
    ff.sharpen = 6;
    img = fixture::noise(5, 2, 4, 1);
    before = img;
    sharpen_pixels(img, &ff, false);
    EXPECT_EQ(img, before);
}

TEST(FlattenAndSnap, Values)
{
    struct Case {
        std::array<uint8_t, 4> in, want;
    };
    const Case flatten[] = {
        {{0, 0, 0, 128}, {128, 128, 128, 255}},
        {{10, 20, 30, 0}, {255, 255, 255, 255}},
        {{10, 20, 30, 255}, {10, 20, 30, 255}},
        {{200, 0, 100, 1}, {255, 255, 255, 255}},  // 0.39 % rounds to 0 %
        {{100, 0, 255, 254}, {100, 0, 255, 255}},
    };
    for (const Case& c : flatten) {
        file_flags ff = fixture::flags_for(1, 1);
        Image img(c.in.begin(), c.in.end());
        flatten_alpha(img, &ff);
        EXPECT_EQ(img, Image(c.want.begin(), c.want.end())) << int(c.in[3]);
    }
    const Case snap[] = {
        {{3, 3, 4, 9}, {3, 3, 4, 9}},
        {{3, 3, 3, 9}, {0, 0, 0, 9}},
        {{252, 252, 252, 0}, {255, 255, 255, 0}},
        {{252, 252, 251, 1}, {252, 252, 251, 1}},
    };
    for (const Case& c : snap) {
        file_flags ff = fixture::flags_for(1, 1);
        Image img(c.in.begin(), c.in.end());
        snap_black_white(img, &ff);
        EXPECT_EQ(img, Image(c.want.begin(), c.want.end()));
    }
}

}  // namespace
