#include <gtest/gtest.h>

#include "jpeg_fixture.h"
#include "jpg.h"
#include "platform.h"
#include "replace_fault.h"
#include "road_flags.h"
#include "system_jpeg.h"

namespace {

using jpeg_fixture::EncodeOptions;

TEST(JpegRoad, OutcomesByOption)
{
    struct Case {
        const char* name;
        int components, quality;
        bool lossless, strip, preview_check, preview_original;
        bool broken;
        uint8_t status;
        bool rewritten;
    };
    const Case cases[] = {
        {"-lossless transcodes", 3, 95, true, false, false, false, false, 0, true},
        {"quality below the target is transcoded", 3, 70, false, false, false, false, false, 0,
         true},
        {"quality at the target is re-encoded", 3, 95, false, false, false, false, false, 0,
         true},
        {"CMYK is transcoded", 4, 80, false, false, false, false, false, 0, true},
        {"CMYK with -strip is skipped", 4, 80, false, true, false, false, false, 2, false},
        {"-preview-check touches nothing", 3, 70, true, false, true, false, false, 0, false},
        {"-preview-check after a failed analysis", 3, 70, true, false, true, false, true, 0, false},
        {"-preview-original touches nothing", 3, 70, true, false, false, true, false, 0, false},
        {"a file that is no JPEG fails", 3, 70, true, false, false, false, true, 1, false},
    };
    const std::string dir = jpeg_fixture::temp_dir("road");
    for (const Case& c : cases) {
        EncodeOptions o;
        o.components = c.components;
        o.quality = c.quality;
        std::string bytes = jpeg_fixture::encode(o);
        if (c.broken) bytes = std::string("\xFF\xD8\xFF\xDB\x00\x02", 6) + std::string(200, '\x07');
        const std::string path = dir + "/r.jpg";
        jpeg_fixture::write_file(path, bytes);
        const system_jpeg::Reading before = system_jpeg::read(path);
        file_flags ff = road_flags(path, [&](default_flags& df) {
            df.lossless = c.lossless;
            if (c.strip) df.strip_level = 2;
            df.preview_check = c.preview_check;
            df.preview_original = c.preview_original;
        });
        EXPECT_EQ(optimize_jpeg_file(path, &ff), c.status) << c.name;
        const std::string after = jpeg_fixture::read_file(path);
        EXPECT_EQ(after != bytes, c.rewritten) << c.name;
        if (c.rewritten) {
            EXPECT_LT(after.size(), bytes.size()) << c.name;
            EXPECT_EQ(jpeg_fixture::read(after).components.size(), size_t(c.components));
            // Judged by the system's libjpeg: a clean decode of the same coefficients.
            const system_jpeg::Reading now = system_jpeg::read(path);
            EXPECT_TRUE(system_jpeg::clean(now)) << c.name << "\n" << now.text;
            // Only the lossy road changes the coefficients.
            const bool reencoded = !c.lossless && c.components == 3 && c.quality >= 90;
            EXPECT_EQ(system_jpeg::same_coefficients(before, now), !reencoded) << c.name;
        }
    }
}

// After the re-encode has replaced the file, a lossless follow-up whose
// write is refused leaves the smaller re-encoded file: the file is done, not
// failed, so the run exits 0 and "-notime" gives the file its time back.
TEST(JpegRoad, RefusedFollowUpAfterAReplaceIsNoFailure)
{
    EncodeOptions o;
    o.width = 160;
    o.height = 120;
    o.quality = 95;
    const std::string src = jpeg_fixture::encode(o);
    const std::string dir = jpeg_fixture::temp_dir("followup");
    const std::string path = dir + "/f.jpg";
    struct Case {
        const char* name;
        int failing_replace;  // 0: none
        bool progressive;     // the follow-up's result was written
    };
    const Case cases[] = {
        {"follow-up written", 0, true},
        {"follow-up refused", 2, false},
    };
    constexpr int64_t old_time = int64_t(1500000000) * 1000000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jpeg_fixture::write_file(path, src);
        file_flags ff = road_flags(path, [](default_flags& df) { df.jpeg_level = 2; });
        replace_fault::fail_call(c.failing_replace);
        EXPECT_EQ(optimize_jpeg_file(path, &ff), 0);
        EXPECT_EQ(ff.status, 0);
        const std::string after = jpeg_fixture::read_file(path);
        EXPECT_LT(after.size(), src.size());
        EXPECT_EQ(ff.output_size, after.size());
        EXPECT_EQ(jpeg_fixture::read(after).progressive, c.progressive);
        EXPECT_TRUE(system_jpeg::clean(system_jpeg::read(path)));

        // The same run through the driver, as the only input with -notime.
        jpeg_fixture::write_file(path, src);
        set_file_times(path, old_time);
        default_flags df;
        init_default_flags(&df);
        df.jpeg_level = 2;
        df.keep_mtime = 1;
        df.single_input = 1;
        (void)normalise_default_flags(&df);
        replace_fault::fail_call(c.failing_replace);
        EXPECT_EQ(process_file(path, df), 0u);
        EXPECT_EQ(replace_fault::calls(), 2);
        replace_fault::fail_call(0);
        EXPECT_LT(jpeg_fixture::read_file(path).size(), src.size());
        EXPECT_EQ(file_mtime(path), old_time);
    }
}

}  // namespace
