/*
 * Tests round_trip_pixels on RGBA fixtures. One run, with every third pixel made fully
 * transparent, must keep each alpha byte and every visible pixel, keep the status and sizes in the
 * flags, fill the scratch buffer and leave the encoder settings as checked below; a second run on
 * its own output must change nothing. A run with a zero width must fail, record that status in the
 * flags, and leave the pixels, the height and the state as they were.
 */
#include <gtest/gtest.h>

#include "mirtpng.h"
#include "pixel_fixture.h"
#include "round_trip.h"

namespace {

using fixture::Image;

TEST(RoundTrip, VisiblePixelsSurviveAndTheStateIsRestored)
{
    Image img = fixture::noise(17, 9, 4, 8, true);
    // Alpha is byte 3 of each 4-byte pixel; pixels whose index i / 4 divides by 3 (pixels 0, 3, 6,
    // …) become fully transparent.
    for (size_t i = 3; i < img.size(); i += 4)
        if ((i / 4) % 3 == 0) img[i] = 0;
    file_flags ff = fixture::flags_for(17, 9);
    mirtpng::State state;
    Image scratch;
    const Image before = img;
    EXPECT_EQ(round_trip_pixels(img, scratch, state, MirtPNGPaletteOrder(), &ff), 0);
    EXPECT_EQ(ff.status, 0);
    EXPECT_EQ(ff.width, 17u);
    EXPECT_EQ(ff.height, 9u);
    ASSERT_EQ(img.size(), before.size());
    for (size_t i = 0; i < img.size(); i += 4) {
        EXPECT_EQ(img[i + 3], before[i + 3]);
        if (before[i + 3] != 0) {
            EXPECT_TRUE(std::equal(img.begin() + i, img.begin() + i + 4, before.begin() + i));
        }
    }
    EXPECT_FALSE(scratch.empty());
    // After the call the encoder must again read auto_convert 1 and btype 2, the values the test
    // takes as the state restored.
    EXPECT_EQ(state.encoder.auto_convert, 1u);
    EXPECT_EQ(state.encoder.zlibsettings.btype, 2u);

    // The same pixels again: the prediction is stable.
    const Image once = img;
    EXPECT_EQ(round_trip_pixels(img, scratch, state, MirtPNGPaletteOrder(), &ff), 0);
    EXPECT_EQ(img, once);
}

TEST(RoundTrip, FailureLeavesPixelsAndSizes)
{
    Image img = fixture::solid(4, 4, 1, 2, 3);
    file_flags ff = fixture::flags_for(4, 4);
    // A zero width is the input chosen to make the call fail; the height stays 4 so the test can
    // check it is untouched.
    ff.width = 0;
    mirtpng::State state;
    Image scratch;
    const uint8_t status = round_trip_pixels(img, scratch, state, MirtPNGPaletteOrder(), &ff);
    EXPECT_NE(status, 0);
    EXPECT_EQ(ff.status, status);
    EXPECT_EQ(img, fixture::solid(4, 4, 1, 2, 3));
    EXPECT_EQ(ff.height, 4u);
    EXPECT_EQ(state.encoder.auto_convert, 1u);
}

}  // namespace
