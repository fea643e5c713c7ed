#include <gtest/gtest.h>

#include <vector>

#include "driver.h"
#include "jpg.h"
#include "road_flags.h"
#include "sjpeg.h"

namespace {

// A picture of 100 pixels in one row (so a percentage of pairs is a count):
// `edges` red pixels each followed by a dark one (one edge each), then
// `flat` repeats of the last pixel, then pixels that change at every step
// without any edge. A gray picture is 100 gray pixels with `flat` repeats.
std::vector<uint8_t> picture(int edges, int flat, bool gray)
{
    const uint8_t red[3] = {200, 50, 50}, dark[3] = {10, 10, 10};
    const uint8_t a[3] = {50, 60, 70}, b[3] = {51, 60, 70};
    const uint8_t ga[3] = {90, 90, 90}, gb[3] = {91, 91, 91};
    std::vector<uint8_t> px;
    auto push = [&px](const uint8_t* p) { px.insert(px.end(), p, p + 3); };
    for (int e = 0; e < edges; ++e) {
        push(red);
        push(dark);
    }
    if (px.empty()) push(gray ? ga : a);
    for (int f = 0; f < flat; ++f) px.insert(px.end(), px.end() - 3, px.end());
    for (int i = 0; px.size() < 300; ++i) {
        const uint8_t* next = gray ? (i % 2 ? ga : gb) : (i % 2 ? a : b);
        if (std::equal(next, next + 3, px.end() - 3)) next = gray ? (i % 2 ? gb : ga) : (i % 2 ? b : a);
        push(next);
    }
    return px;
}

// The re-encode's decisions at the edges of its bands: edge counts 1/2 and
// 28/29, flat pairs 68/69/70, the automatic quality's 3 steps down, and the
// quality floor (70 for a photographic picture, else 80).
TEST(PictureMeasure, SamplingAndQualityAtTheEdges)
{
    struct Case {
        const char* name;
        int edges, flat;
        bool gray, quality_auto, subsampled;
        int quality;
        // expected
        bool photographic;
        int mode, final_quality;
    };
    const Case cases[] = {
        {"flat graphic: 70% flat pairs", 0, 70, false, true, false, 90, false, sjpeg::kYuv444, 90},
        {"69% flat pairs is not flat", 0, 69, false, true, false, 90, false, sjpeg::kYuv420, 90},
        {"one edge, 70% flat", 1, 70, false, true, false, 90, false, sjpeg::kYuv444, 90},
        {"one edge, 69% flat", 1, 69, false, true, false, 90, false, sjpeg::kYuv420, 90},
        {"two edges, 68% flat: 3 steps down", 2, 68, false, true, false, 90, false, sjpeg::kYuv444, 87},
        {"two edges, 69% flat", 2, 69, false, true, false, 90, false, sjpeg::kYuv444, 90},
        {"28 edges, 40% flat", 28, 40, false, true, false, 90, true, sjpeg::kYuv444, 87},
        {"29 edges, 40% flat", 29, 40, false, true, false, 90, true, sjpeg::kYuv444, 90},
        {"quality given: no step down", 2, 68, false, false, false, 90, false, sjpeg::kYuv444, 90},
        {"busy picture", 0, 20, false, true, false, 90, true, sjpeg::kYuv420, 90},
        {"photographic floor 70 after the step down", 2, 20, false, true, false, 72, true,
         sjpeg::kYuv444, 70},
        {"photographic floor 70", 0, 20, false, true, false, 50, true, sjpeg::kYuv420, 70},
        {"other pictures' floor 80", 0, 70, false, true, false, 50, false, sjpeg::kYuv444, 80},
        {"49% flat, 50% changed: photographic", 0, 49, false, true, false, 60, true, sjpeg::kYuv420, 70},
        {"50% flat, 49% changed: not", 0, 50, false, true, false, 60, false, sjpeg::kYuv420, 80},
        {"gray picture", 0, 70, true, true, false, 90, false, sjpeg::kYuv400, 90},
        {"subsampled source wins", 0, 70, false, true, true, 90, false, sjpeg::kYuv420, 90},
        {"subsampled source wins over gray", 0, 70, true, true, true, 90, false, sjpeg::kYuv420, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file_flags ff = road_flags(std::string(), [&](default_flags& df) {
            df.quality = uint8_t(c.quality);
            df.quality_auto = c.quality_auto;
            df.to_srgb = 1;
        });
        ff.width = 100;
        ff.height = 1;
        ff.pixel_count = 100;
        ff.channels = 3;
        ff.is_gray = 1;
        ff.chroma_subsampled = c.subsampled;
        const std::vector<uint8_t> px = picture(c.edges, c.flat, c.gray);
        ASSERT_EQ(px.size(), 300u);
        measure_jpeg_picture(px, &ff);
        EXPECT_EQ(ff.stat_edge_count, uint64_t(c.edges));
        EXPECT_EQ(ff.stat_flat_pct, uint64_t(c.flat));
        EXPECT_EQ(ff.stat_changed_pct, uint64_t(99 - c.flat));
        EXPECT_EQ(ff.photographic, c.photographic);
        EXPECT_EQ(ff.is_gray, c.gray);
        EXPECT_EQ(ff.to_srgb, !c.gray) << "a gray picture has no colours to convert";
        EXPECT_EQ(choose_jpeg_sampling(&ff, 3), c.mode);
        clamp_jpeg_quality(&ff);
        EXPECT_EQ(ff.quality, c.final_quality);
    }
}

}  // namespace
