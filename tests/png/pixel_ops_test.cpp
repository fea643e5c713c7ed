#include <gtest/gtest.h>

#include <cmath>

#include "pixel_fixture.h"
#include "pixel_ops.h"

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

// The recursive blur against a sampled Gaussian of that sigma on an impulse:
// the mass is kept, the response is symmetric, the two axes multiply, and
// along an axis it stays within a tenth of the peak of the sampled Gaussian
// (the recursion's known accuracy). A constant channel beside it stays
// constant.
TEST(GaussianBlur, ImpulseResponseIsAGaussianOfThatSigma)
{
    const uint32_t size = 81, mid = 40;
    for (double sigma : {0.5, 1.0, 2.0, 2.5, 4.0, 7.0}) {
        SCOPED_TRACE(sigma);
        Image img(size_t{size} * size * 2, 100);
        for (size_t i = 0; i < img.size(); i += 2) img[i] = 0;
        img[(size_t{mid} * size + mid) * 2] = 255;
        const std::vector<float> out = gaussian_blur_recursive(img.data(), size, size, 2, sigma);
        ASSERT_EQ(out.size(), img.size());
        auto at = [&](uint32_t x, uint32_t y) { return double(out[(size_t{y} * size + x) * 2]) / 255; };
        double mass = 0, gauss_sum = 0;
        for (uint32_t y = 0; y < size; ++y)
            for (uint32_t x = 0; x < size; ++x) {
                const double v = at(x, y);
                mass += v;
                EXPECT_NEAR(v, at(2 * mid - x, y), 1e-4);
                EXPECT_NEAR(v, at(x, 2 * mid - y), 1e-4);
                EXPECT_NEAR(v * at(mid, mid), at(x, mid) * at(mid, y), 1e-6);
                EXPECT_NEAR(out[(size_t{y} * size + x) * 2 + 1], 100, 1e-3);
            }
        EXPECT_NEAR(mass, 1, 0.003);
        std::vector<double> gauss(size);
        for (uint32_t x = 0; x < size; ++x) {
            const double d = double(x) - mid;
            gauss_sum += gauss[x] = std::exp(-d * d / (2 * sigma * sigma));
        }
        // The row through the impulse is the 1-D response times its centre.
        const double centre = std::sqrt(at(mid, mid));
        for (uint32_t x = 0; x < size; ++x)
            EXPECT_NEAR(at(x, mid) / centre, gauss[x] / gauss_sum, 0.1 * gauss[mid] / gauss_sum) << x;
    }
    const Image one(4, 7);
    EXPECT_TRUE(gaussian_blur_recursive(one.data(), 2, 2, 1, 0.49).empty());
    EXPECT_TRUE(gaussian_blur_recursive(one.data(), 0, 2, 1, 1.0).empty());
}

// The smoother reduced-precision pass: nearly transparent pixels become clear,
// other alphas move at most one step onto the grid of 3 around their
// neighbours' mean, visible colours beside a transparent area keep their value
// (the area took their colour before smoothing), 0 and 255 survive, a ramp stays
// near itself and a checkerboard is pulled toward its mean.
TEST(PosterizeSmooth, AlphaGridClearedPixelsAndSmoothedColours)
{
    const uint32_t w = 32, h = 8;
    file_flags ff = fixture::flags_for(w, h);

    Image img = fixture::noise(w, h, 4, 7, true);
    for (uint32_t i = 0; i < w * h; ++i) img[i * 4 + 3] = uint8_t(i);
    const Image before = img;
    posterize_rgba_smooth(img, &ff);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = (size_t{y} * w + x) * 4;
            const int a = before[i + 3], n = img[i + 3];
            SCOPED_TRACE(::testing::Message() << "alpha " << a);
            for (int c = 0; c < 3 && a >= 3; ++c) {
                if (before[i + c] == 0 || before[i + c] == 255) {
                    EXPECT_EQ(img[i + c], before[i + c]);
                }
            }
            if (a < 3) {
                EXPECT_EQ(n, 0);
            } else if (a == 255) {
                EXPECT_EQ(n, 255);
            } else {
                const int pred = ((y ? img[i + 3 - w * 4] : 0) + (x ? img[i + 3 - 4] : 0)) >> 1;
                EXPECT_LE(std::abs(n - a), 1);
                EXPECT_EQ((n - pred) % 3, 0);
            }
        }

    Image half = fixture::solid(w, h, 200, 100, 50);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = w / 2; x < w; ++x) std::fill_n(&half[(size_t{y} * w + x) * 4], 4, uint8_t{0});
    const Image half_before = half;
    posterize_rgba_smooth(half, &ff);
    for (size_t i = 0; i < half.size(); i += 4) {
        if (half_before[i + 3]) {
            EXPECT_EQ(Image(half.begin() + i, half.begin() + i + 4), Image({200, 100, 50, 255}));
        }
    }

    Image mixed = fixture::solid(w, h, 0, 0, 255);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &mixed[(size_t{y} * w + x) * 4];
            p[0] = uint8_t(20 + 6 * x);
            p[1] = (x + y) % 2 ? 100 : 150;
        }
    const Image mixed_before = mixed;
    posterize_rgba_smooth(mixed, &ff);
    for (size_t i = 0; i < mixed.size(); i += 4) {
        EXPECT_LE(std::abs(mixed[i] - mixed_before[i]), 2) << i;
        EXPECT_LT(std::abs(mixed[i + 1] - 125), 25) << i;
        EXPECT_EQ(mixed[i + 2], 255);
        EXPECT_EQ(mixed[i + 3], 255);
    }
}

}  // namespace
