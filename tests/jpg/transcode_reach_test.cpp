#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "jpeg_fixture.h"
#include "jpg.h"
#include "road_calls.h"
#include "road_flags.h"

namespace {

using jpeg_fixture::EncodeOptions;

// Soft gradients and slow waves with a little grain: a wallpaper's sky more
// than a photograph, few symbols a block.
std::vector<uint8_t> soft_pixels(int w, int h)
{
    std::vector<uint8_t> px(size_t(w) * h * 3);
    uint32_t seed = 77;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int grain = int((seed >> 16) % 5) - 2;
            for (int c = 0; c < 3; ++c) {
                const double wave = 40 * std::sin((x + 2 * y) / (30.0 + 10 * c)) + 30 * std::cos(y / 45.0);
                const int v = 60 + c * 40 + x * 80 / w + int(wave) + grain;
                px[(size_t(y) * w + x) * 3 + c] = uint8_t(std::min(255, std::max(0, v)));
            }
        }
    }
    return px;
}

struct RoadRun {
    std::string after;
    file_flags ff;
};

RoadRun run_road(const std::string& path, const std::string& src, const std::function<void(default_flags&)>& options)
{
    jpeg_fixture::write_file(path, src);
    RoadRun r;
    r.ff = road_flags(path, options);
    optimize_jpeg_file(path, &r.ff);
    r.after = jpeg_fixture::read_file(path);
    return r;
}

}  // namespace

// A re-encode is weighed against the lossless road only where the file's
// coding leaves the transcode within its reach; where the transcode wins,
// its bytes are written as the trial made them, without a second transcode.
// A higher effort never writes more than effort 1.
TEST(TranscodeReach, WeighedOnlyWithinReachAndNoLargerThanEffortOne)
{
    enum class Expect { transcode_chosen, no_trial, effort_two_no_larger, effort_two_one_write, final_run };
    struct Case {
        const char* name;
        EncodeOptions o;
        bool soft;  // soft_pixels, else the fixture's grainy photograph
        std::function<void(default_flags&)> options;
        Expect expect;
    };
    EncodeOptions preview;  // a web page's preview: quality 70, 4:4:4, a restart marker after every MCU
    preview.width = 400;
    preview.height = 256;
    preview.quality = 70;
    preview.subsample = false;
    preview.restart_mcus = 1;
    EncodeOptions photo;  // a camera's picture: quality 95, a restart marker after every MCU row
    photo.width = 640;
    photo.height = 480;
    photo.quality = 95;
    photo.restart_rows = 1;
    EncodeOptions small;  // a small progressive picture
    small.width = 320;
    small.height = 200;
    small.quality = 85;
    small.progressive = true;
    const auto q70 = [](default_flags& df) {
        df.quality = 70;
        df.quality_auto = 0;
    };
    const auto lossless_s2 = [](default_flags& df) {
        df.lossless = 1;
        df.jpeg_level = 2;
    };
    EncodeOptions wallpaper;  // a smooth wallpaper at quality 95, 4:2:0
    wallpaper.width = 320;
    wallpaper.height = 240;
    wallpaper.quality = 95;
    const auto effort2 = [](default_flags& df) { df.jpeg_level = 2; };
    const Case cases[] = {
        {"quality-95 wallpaper, -lossless -jpg-s2: progressive wins unweighed", wallpaper, true, lossless_s2,
         Expect::effort_two_one_write},
        {"quality-95 wallpaper, -jpg-s2: a second run finds nothing", wallpaper, true, effort2, Expect::final_run},
        {"restart-marker preview: the transcode wins", preview, false, q70, Expect::transcode_chosen},
        {"quality-95 photograph: no transcode can win", photo, false, {}, Expect::no_trial},
        {"small progressive picture, -lossless -jpg-s2", small, true, lossless_s2, Expect::effort_two_no_larger},
    };
    const std::string dir = jpeg_fixture::temp_dir("reach");
    const std::string path = dir + "/r.jpg";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src =
            c.soft ? jpeg_fixture::encode_pixels(c.o, soft_pixels(c.o.width, c.o.height)) : jpeg_fixture::encode(c.o);
        ASSERT_FALSE(src.empty());
        const std::string lossless = run_road(path, src, [](default_flags& df) { df.lossless = 1; }).after;
        road_calls::reset();
        const RoadRun r = run_road(path, src, c.options);
        EXPECT_EQ(r.ff.status, 0);
        switch (c.expect) {
        case Expect::transcode_chosen:
            EXPECT_LT(lossless.size(), src.size());
            EXPECT_EQ(r.after, lossless);
            EXPECT_EQ(road_calls::transcode_trials(), 1);
            EXPECT_EQ(road_calls::file_transcodes(), 0) << "the trial's bytes are written";
            break;
        case Expect::no_trial:
            // Re-encoded, far below what any transcode reaches.
            EXPECT_LT(r.after.size(), lossless.size());
            EXPECT_EQ(road_calls::transcode_trials(), 0);
            break;
        case Expect::effort_two_no_larger:
            // The progressive transcode and effort 1's were both written, and
            // effort 1's sequential stream won.
            EXPECT_EQ(road_calls::coefficient_writes(), 2);
            EXPECT_EQ(r.after.find("\xFF\xC2"), std::string::npos) << "not progressive";
            EXPECT_EQ(r.after, lossless);
            break;
        case Expect::effort_two_one_write:
            // Effort 1's scan of the same coefficients cannot be smaller, by
            // its symbols alone: it is never written.
            EXPECT_LE(r.after.size(), lossless.size());
            EXPECT_EQ(road_calls::coefficient_writes(), 1);
            break;
        case Expect::final_run: {
            EXPECT_LT(r.after.size(), src.size());
            const RoadRun again = run_road(path, r.after, c.options);
            EXPECT_EQ(again.ff.status, 0);
            EXPECT_TRUE(again.after == r.after) << r.after.size() << " -> " << again.after.size() << " bytes";
            break;
        }
        }
    }
}
