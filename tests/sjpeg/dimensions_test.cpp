/*
 * Checks sjpeg::ReadDimensions against frames written by the JPEG library through
 * jpeg_fixture::encode. Width, height and the 4:2:0 flag must come back for baseline files, while
 * a progressive file must be refused. Missing output pointers, null data, and data cut short
 * before or inside the frame header must all give false. Each encoded case carries an extra
 * 30-byte APP0 segment besides the frame.
 */
#include <gtest/gtest.h>

#include "jpeg_fixture.h"
#include "sjpeg.h"

namespace {

TEST(ReadDimensions, FilesWrittenByTheJpegLibrary)
{
    struct Case {
        int width, height, components;
        bool subsample, progressive;
        // Expected sampling flag: 1 for subsampled colour, 0 for full-resolution colour, grey or
        // four components, and -1 for a case whose read must fail.
        int yuv420;
    };
    const Case cases[] = {{64, 48, 3, true, false, 1},  {33, 17, 3, false, false, 0},
                          {20, 300, 1, false, false, 0}, {40, 40, 4, false, false, 0},
                          {40, 40, 3, true, true, -1}};
    for (const Case& c : cases) {
        jpeg_fixture::EncodeOptions o;
        o.width = c.width;
        o.height = c.height;
        o.components = c.components;
        o.subsample = c.subsample;
        o.progressive = c.progressive;
        o.segments.push_back({0xE0, std::string(30, 'x')});
        const std::string jpeg = jpeg_fixture::encode(o);
        // yuv starts at 7, so a read that never writes the flag cannot pass the check against 0 or
        // 1.
        int w = 0, h = 0, yuv = 7;
        if (c.yuv420 < 0) {
            // A progressive frame is SOF2, which is not read.
            EXPECT_FALSE(sjpeg::ReadDimensions(jpeg, &w, &h, &yuv));
            continue;
        }
        ASSERT_TRUE(sjpeg::ReadDimensions(jpeg, &w, &h, &yuv));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(yuv, c.yuv420);
        w = h = 0;
        // A null flag pointer is allowed when only the size is wanted.
        ASSERT_TRUE(sjpeg::ReadDimensions(jpeg, &w, &h, nullptr));
        EXPECT_EQ(w, c.width);
    }
}

TEST(ReadDimensions, RejectsMissingPointersAndShortData)
{
    jpeg_fixture::EncodeOptions o;
    const std::string jpeg = jpeg_fixture::encode(o);
    int w = 0, h = 0;
    // A missing width or height pointer fails, as do null data and a bare SOI plus SOF marker with
    // no length field.
    EXPECT_FALSE(sjpeg::ReadDimensions(jpeg, nullptr, &h, nullptr));
    EXPECT_FALSE(sjpeg::ReadDimensions(jpeg, &w, nullptr, nullptr));
    EXPECT_FALSE(sjpeg::ReadDimensions(nullptr, 100, &w, &h, nullptr));
    EXPECT_FALSE(sjpeg::ReadDimensions(std::string("\xFF\xD8\xFF\xC0", 4), &w, &h, nullptr));
    // Cut inside the frame header: at most 10 bytes from the marker on.
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // Ten bytes from the SOF marker on are still refused, even when only the size is asked for.
    EXPECT_FALSE(sjpeg::ReadDimensions(jpeg.substr(0, sof + 10), &w, &h, nullptr));
    // Room for the size but not for the three component entries.
    int yuv = 0;
    EXPECT_TRUE(sjpeg::ReadDimensions(jpeg.substr(0, sof + 19), &w, &h, nullptr));
    // The same cut passes for the size alone but fails once the flag is wanted, so reading the
    // flag needs more of the header.
    EXPECT_FALSE(sjpeg::ReadDimensions(jpeg.substr(0, sof + 19), &w, &h, &yuv));
}

}  // namespace
