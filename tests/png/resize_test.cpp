#include <gtest/gtest.h>

#include <cmath>

#include "pixel_fixture.h"
#include "resize.h"

namespace {

using fixture::Image;

TEST(ResizeImage, TargetsAndDirections)
{
    struct Case {
        uint32_t w, h;
        uint16_t frames, resize;
        uint8_t tall, wide;
        uint32_t want_w, want_h;
        uint16_t want_resize;  // 0: nothing done
        bool thin_sides_kept = false;
    };
    const Case cases[] = {
        {2000, 1000, 0, 1000, 0, 0, 1000, 500, 1000},
        {1000, 2000, 0, 1000, 0, 0, 500, 1000, 1000},
        {1000, 1000, 0, 500, 0, 0, 500, 500, 500},     // square: height-based
        {2000, 1000, 0, 3000, 0, 0, 2000, 1000, 0},    // not smaller
        {2000, 1000, 0, 2000, 0, 0, 2000, 1000, 0},    // equal to the longer side
        {2000, 1000, 0, 20, 0, 0, 2000, 1000, 0},      // below 24
        {100, 1600, 4, 200, 0, 0, 50, 800, 200},       // four stacked frames of 100 x 400
        {2000, 3000, 0, 0, 1, 1, 567, 850, 850},       // preview, tall wins
        {1800, 1000, 0, 0, 0, 1, 1536, 853, 1536},     // preview, wide
        {5000, 10, 0, 100, 0, 0, 5000, 10, 0},         // height would round to 0
        {30, 25, 0, 24, 0, 0, 24, 20, 24},
        // Thin sides kept: the longer side always reaches the target.
        {5000, 10, 0, 100, 0, 0, 100, 1, 100, true},    // 0 becomes 1
        {375, 2, 0, 300, 0, 0, 300, 2, 300, true},      // 1.6 rounds to 2: not shrunk
        {375, 1, 0, 100, 0, 0, 100, 1, 100, true},
        {1, 375, 0, 100, 0, 0, 1, 100, 100, true},
        {375, 2, 0, 300, 0, 0, 375, 2, 0},              // without: left as it is
        {375, 2, 0, 400, 0, 0, 375, 2, 0, true},        // not smaller
        {375, 2, 0, 20, 0, 0, 375, 2, 0, true},         // below 24
        {1, 1000, 2, 24, 0, 0, 1, 48, 24, true},        // two stacked 1 x 500 frames
        // Stacked frames are sized by one frame's longer side.
        {2000, 20, 2, 24, 0, 0, 24, 2, 24, true},       // frames no taller than the target
        {200, 450, 3, 100, 0, 0, 100, 225, 100, true},  // three 200 x 150 frames
        {160, 214, 2, 100, 0, 0, 100, 134, 100, true},  // two 160 x 107 frames
        {3000, 600, 3, 100, 0, 0, 100, 21, 100, true},  // three 3000 x 200 frames
        {3000, 9, 3, 100, 0, 0, 100, 3, 100, true},     // three 3000 x 3 frames
        {100, 1200, 4, 100, 0, 0, 33, 400, 100, true},  // four 100 x 300 frames
        {150, 400, 2, 200, 0, 0, 150, 400, 0, true},    // frames within the target
        {1, 60000, 0, 24, 0, 0, 1, 24, 24, true},       // box-averaged first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " resize " << c.resize);
        file_flags ff = fixture::flags_for(c.w, c.h);
        ff.frame_count = c.frames;
        ff.resize = c.resize;
        ff.preview_tall = c.tall;
        ff.preview_wide = c.wide;
        ff.keep_transparency = 0;
        Image img = fixture::solid(c.w, c.h, 10, 200, 30);
        resize_image(img, &ff, c.thin_sides_kept);
        EXPECT_EQ(ff.width, c.want_w);
        EXPECT_EQ(ff.height, c.want_h);
        EXPECT_EQ(ff.pixel_count, c.want_w * c.want_h);
        EXPECT_EQ(ff.resize, c.want_resize);
        EXPECT_EQ(img.size(), size_t{c.want_w} * c.want_h * 4);
        if (c.want_resize) {
            EXPECT_EQ(img[0], 10);
            EXPECT_EQ(img[img.size() - 3], 200);
        }
    }
}

TEST(ResizeImage, ThreeChannelPicturesAndTransparentEdges)
{
    file_flags ff = fixture::flags_for(300, 200, 3);
    ff.resize = 150;
    ff.keep_transparency = 0;
    Image rgb(300 * 200 * 3, 90);
    resize_image(rgb, &ff);
    EXPECT_EQ(ff.width, 150u);
    EXPECT_EQ(ff.height, 100u);
    ASSERT_EQ(rgb.size(), 150u * 100 * 3);
    for (uint8_t v : rgb) ASSERT_EQ(v, 90);

    // Left half opaque red, right half fully transparent: the transparent
    // side must not pull the colour of the visible edge toward black, and
    // nearly transparent results become fully transparent.
    ff = fixture::flags_for(200, 100);
    ff.resize = 100;
    ff.keep_transparency = 1;
    Image img = fixture::solid(200, 100, 0, 0, 0, 0);
    for (uint32_t y = 0; y < 100; ++y)
        for (uint32_t x = 0; x < 100; ++x) {
            uint8_t* p = &img[(y * 200 + x) * 4];
            p[0] = 220;
            p[3] = 255;
        }
    resize_image(img, &ff);
    ASSERT_EQ(ff.width, 100u);
    for (uint32_t y = 0; y < 50; ++y) {
        const uint8_t* edge = &img[(y * 100 + 49) * 4];
        EXPECT_GE(edge[0], 200) << "row " << y;
        for (uint32_t x = 0; x < 100; ++x) {
            const uint8_t a = img[(y * 100 + x) * 4 + 3];
            EXPECT_TRUE(a == 0 || a > 5);
        }
    }
}

Image gradient(uint32_t w, uint32_t h)
{
    Image img(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &img[(size_t{y} * w + x) * 4];
            p[0] = static_cast<uint8_t>(x * 64 / w);
            p[1] = static_cast<uint8_t>(y * 64 / h);
            p[2] = 128;
            p[3] = 255;
        }
    return img;
}

TEST(ProbeSmoothness, GradientsAreSmoothNoiseIsNotSmallImagesAreNotProbed)
{
    file_flags ff = fixture::flags_for(768, 800);
    const Image smooth = gradient(768, 800);
    probe_smoothness(smooth, &ff);
    EXPECT_EQ(ff.smooth_gradients, 1);
    EXPECT_EQ(ff.color_count_limit, 150000u);

    ff = fixture::flags_for(1024, 768);
    probe_smoothness(fixture::noise(1024, 768, 4, 1), &ff);
    EXPECT_EQ(ff.smooth_gradients, 0);

    // 589,823 pixels: never probed, the record is left alone.
    ff = fixture::flags_for(589823, 1);
    ff.color_count = 7;
    probe_smoothness(gradient(589823, 1), &ff);
    EXPECT_EQ(ff.smooth_gradients, 0);
    EXPECT_EQ(ff.color_count, 7u);
    EXPECT_EQ(ff.color_count_limit, 8192u);
}

}  // namespace
