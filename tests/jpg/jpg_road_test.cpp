/*
 * Runs whole files through optimize_jpeg_file and process_file and judges the bytes left on disk.
 * Each case encodes a picture with jpeg_fixture, writes it into a temporary folder and builds a
 * record with road_flags, whose lambda sets the default flags. It then compares the status and
 * whether the file changed, and for a rewritten file its size and what the system's libjpeg
 * decodes from it. replace_fault counts a run's replace steps and can refuse one, which shows how
 * many writes a road makes and what a refused one leaves.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "jpeg_fixture.h"
#include "jpg.h"
#include "file_probes.h"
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
        // 0 is success; the case names show 1 for a failed file and 2 for a file left as it was.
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
        // A start-of-image marker and a quantisation table segment with an empty body, then 200
        // filler bytes: no decodable picture, used for the failing case and the preview check
        // after a failed analysis.
        if (c.broken) bytes = std::string("\xFF\xD8\xFF\xDB\x00\x02", 6) + std::string(200, '\x07');
        const std::string path = dir + "/r.jpg";
        jpeg_fixture::write_file(path, bytes);
        // Read before the run, so a rewritten file's coefficients can be compared with the
        // source's.
        const system_jpeg::Reading before = system_jpeg::read(path);
        file_flags ff = road_flags(path, [&](default_flags& df) {
            df.lossless = c.lossless;
            if (c.strip) df.strip_level = 2;
            df.preview_check = c.preview_check;
            df.preview_original = c.preview_original;
        });
        EXPECT_EQ(optimize_jpeg_file(path, &ff), c.status) << c.name;
        const std::string after = jpeg_fixture::read_file(path);
        // Any byte difference counts as rewritten, so the cases that should touch nothing must
        // leave the file identical.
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

// The re-encode's lossless follow-up runs before anything is written: one
// replace writes the squeezed result, and a refused replace leaves the file
// whole and fails it. With -notime a file that was written gets its time back.
TEST(JpegRoad, ReencodeAndItsFollowUpAreWrittenByOneReplace)
{
    EncodeOptions o;
    o.width = 160;
    o.height = 120;
    // Quality 95 sends the default road to a re-encode, as in the OutcomesByOption case of the
    // same quality.
    o.quality = 95;
    const std::string src = jpeg_fixture::encode(o);
    const std::string dir = jpeg_fixture::temp_dir("followup");
    const std::string path = dir + "/f.jpg";
    struct Case {
        const char* name;
        int failing_replace;  // 0: none
        uint8_t status;
    };
    const Case cases[] = {
        {"follow-up written", 0, 0},
        {"replace refused", 1, 1},
    };
    // 1500000000 seconds expressed in nanoseconds, well within int64: an old time that the runs
    // must leave in place.
    constexpr int64_t old_time = int64_t(1500000000) * 1000000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool written = c.status == 0;
        jpeg_fixture::write_file(path, src);
        file_flags ff = road_flags(path, [](default_flags& df) { df.jpeg_level = 2; });
        // Armed just around the run. Exactly one replace is expected whether or not it is refused,
        // so the follow-up is never written by a second replace.
        replace_fault::fail_call(c.failing_replace);
        EXPECT_EQ(optimize_jpeg_file(path, &ff), c.status);
        EXPECT_EQ(replace_fault::calls(), 1);
        replace_fault::fail_call(0);
        const std::string after = jpeg_fixture::read_file(path);
        EXPECT_EQ(after == src, !written);
        if (written) {
            EXPECT_LT(after.size(), src.size());
            // The recorded output size must equal the size that reached disk.
            EXPECT_EQ(ff.output_size, after.size());
            // The follow-up's progressive scans are what landed.
            EXPECT_TRUE(jpeg_fixture::read(after).progressive);
            EXPECT_TRUE(system_jpeg::clean(system_jpeg::read(path)));
        }

        // The same run through the driver, as the only input with -notime.
        jpeg_fixture::write_file(path, src);
        // The old time is set before processing and checked after it in both cases, so the file
        // must keep it whether it was rewritten or not.
        set_file_times(path, old_time);
        default_flags df;
        init_default_flags(&df);
        df.jpeg_level = 2;
        df.keep_mtime = 1;
        df.single_input = 1;
        (void)normalise_default_flags(&df);
        replace_fault::fail_call(c.failing_replace);
        // A result of 0 marks a file processed without failure, as the written case expects.
        EXPECT_EQ(process_file(path, df) == 0u, written);
        EXPECT_EQ(replace_fault::calls(), 1);
        replace_fault::fail_call(0);
        EXPECT_EQ(jpeg_fixture::read_file(path) == src, !written);
        EXPECT_EQ(file_mtime(path), old_time);
    }
}

// A header-only ICC profile of a display ("GRAY" or "RGB "): enough for a
// reader to tell its colour space; the road carries it without opening it.
std::string profile_segment(const char* space)
{
    // A 132-byte ICC header: the last byte of the size field holds 132, followed at their standard
    // offsets by the device class, colour space, connection space and acsp signature. The 14-byte
    // prefix is the APP2 name followed by chunk 1 of 1.
    std::string profile(132, '\0');
    profile[3] = static_cast<char>(132);
    profile.replace(12, 4, "mntr");
    profile.replace(16, 4, space);
    profile.replace(20, 4, "XYZ ");
    profile.replace(36, 4, "acsp");
    return std::string("ICC_PROFILE\0\x01\x01", 14) + profile;
}

// The picture is all of the file up to its end marker, and the whole picture
// is worked on: every row of a strip, the profile of a gray picture (and the
// colour components an RGB profile describes). What
// follows the end marker, unless it is padding, keeps the file as it is.
TEST(JpegRoad, WholePictureAndWhatFollowsIt)
{
    EncodeOptions photo;
    photo.quality = 95;
    const std::string picture = jpeg_fixture::encode(photo);
    EncodeOptions another = photo;
    another.pattern = 1;
    const std::string second_picture = jpeg_fixture::encode(another);
    // An Exif block whose thumbnail ends with its own end marker.
    EncodeOptions with_thumbnail = photo;
    // The appended bytes put a start marker, an empty table segment and an end marker inside the
    // APP1 payload, so the first FF D9 in the file is not the picture's end.
    with_thumbnail.segments = {{0xE1, jpeg_fixture::exif_with_orientation(6, false) +
                                          std::string("\xFF\xD8\xFF\xDB\x00\x02\xFF\xD9", 8)}};
    const std::string thumbnail_picture = jpeg_fixture::encode(with_thumbnail);
    EncodeOptions restarts = photo;
    restarts.restart_rows = 1;
    const std::string restart_picture = jpeg_fixture::encode(restarts);
    // Makes sure the encoder really wrote a restart marker, so the restart cases test what they
    // claim.
    ASSERT_NE(restart_picture.find("\xFF\xD1"), std::string::npos);

    // 2000x10: rows 0-7 black, rows 8 and 9 white.
    EncodeOptions strip;
    strip.width = 2000;
    strip.height = 10;
    strip.quality = 95;
    std::vector<uint8_t> strip_pixels(size_t(2000) * 10 * 3, 0);
    // Rows 8 and 9 start at byte 2000*8*3 = 48000. Two white rows of ten give a mean of 255*2/10 =
    // 51, which the resize to 24 must keep; a result taken only from the first rows would be near
    // 0.
    std::fill(strip_pixels.begin() + size_t(2000) * 8 * 3, strip_pixels.end(), 255);
    const std::string strip_picture = jpeg_fixture::encode_pixels(strip, strip_pixels);

    EncodeOptions gray;
    gray.components = 1;
    gray.quality = 98;
    const std::string gray_profile = profile_segment("GRAY");
    gray.segments = {{0xE2, gray_profile}};
    const std::string gray_picture = jpeg_fixture::encode(gray);
    EncodeOptions gray_rgb;
    gray_rgb.gray_content = true;
    gray_rgb.subsample = false;
    gray_rgb.quality = 98;
    const std::string rgb_profile = profile_segment("RGB ");
    gray_rgb.segments = {{0xE2, rgb_profile}};
    const std::string gray_rgb_picture = jpeg_fixture::encode(gray_rgb);

    const std::string trailer = "ftypmp42" + std::string(200, '\x42');
    // The trailer is data that is not padding, so files ending with it must be left alone with
    // status 2. The padding of zero and 0xFF bytes may be dropped in a rewrite.
    const std::string padding = std::string(64, '\0') + std::string(64, '\xFF');
    struct Case {
        const char* name;
        std::string bytes;
        uint8_t strip_level;
        bool lossless;
        uint16_t resize;
        uint8_t status;
        bool rewritten;
        int mean;                    // expected mean sample of the result, -1 unchecked
        const std::string* profile = nullptr;  // the source's ICC segment, null unchecked
        bool carried = false;                  // ... is in the result
        int components = 0;                    // of the result, 0 unchecked
    };
    // Strip level 0 stands for -nostrip, 1 for the default and 2 for -strip, as the case names
    // show. Fields left out keep their unchecked defaults.
    const Case cases[] = {
        {"a thin strip is resized from all its rows", strip_picture, 1, false, 24, 0, true, 51},
        {"a gray profile is kept under -nostrip", gray_picture, 0, false, 0, 0, true, -1, &gray_profile,
         true, 1},
        {"a gray profile is not kept by default", gray_picture, 1, false, 0, 0, true, -1, &gray_profile,
         false, 1},
        {"an RGB profile keeps a gray picture's colour", gray_rgb_picture, 0, false, 0, 0, true, -1,
         &rgb_profile, true, 3},
        {"... also in a transcode", gray_rgb_picture, 0, true, 0, 0, true, -1, &rgb_profile, true, 3},
        {"data after the picture, default", picture + trailer, 1, false, 0, 2, false, -1},
        {"data after the picture, -nostrip", picture + trailer, 0, false, 0, 2, false, -1},
        {"data after the picture, -strip", picture + trailer, 2, false, 0, 2, false, -1},
        {"data after the picture, -lossless", picture + trailer, 1, true, 0, 2, false, -1},
        {"two pictures joined", picture + second_picture, 1, false, 0, 2, false, -1},
        {"padding after the picture", picture + padding, 1, false, 0, 0, true, -1},
        {"padding after the picture, -lossless", picture + padding, 1, true, 0, 0, true, -1},
        {"an end marker inside a segment", thumbnail_picture, 0, true, 0, 0, true, -1},
        {"data after a picture with restart markers", restart_picture + trailer, 1, true, 0, 2, false, -1},
        {"padding after a picture with restart markers", restart_picture + padding, 1, true, 0, 0, true, -1},
    };
    const std::string dir = jpeg_fixture::temp_dir("whole");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/w.jpg";
        jpeg_fixture::write_file(path, c.bytes);
        file_flags ff = road_flags(path, [&](default_flags& df) {
            df.strip_level = c.strip_level;
            df.lossless = c.lossless;
            df.resize = c.resize;
        });
        EXPECT_EQ(optimize_jpeg_file(path, &ff), c.status);
        const std::string after = jpeg_fixture::read_file(path);
        EXPECT_EQ(after != c.bytes, c.rewritten);
        // An untouched file has nothing else to judge.
        if (!c.rewritten) continue;
        EXPECT_LT(after.size(), c.bytes.size());
        const system_jpeg::Pixels p = system_jpeg::djpeg(after);
        ASSERT_TRUE(p.ok);
        if (c.mean >= 0) {
            // 2000x10 resized to 24: the longer side becomes 24, and the height of 10*24/2000 =
            // 0.12 rows must still come out as one row.
            EXPECT_EQ(p.width, 24);
            EXPECT_EQ(p.height, 1);
            uint64_t sum = 0;
            for (unsigned char v : p.data) sum += v;
            const double mean = p.data.empty() ? 0 : double(sum) / double(p.data.size());
            // A tolerance of 13 levels leaves room for JPEG rounding around the expected mean.
            EXPECT_NEAR(mean, c.mean, 13);
        }
        if (c.profile) {
            bool carried = false;
            for (const jpeg_fixture::Segment& s : jpeg_fixture::read(after).segments) {
                // Carried only when some APP2 segment of the result matches the source's ICC
                // segment byte for byte.
                carried = carried || (s.marker == 0xE2 && s.data == *c.profile);
            }
            EXPECT_EQ(carried, c.carried);
        }
        if (c.components) {
            // The gray-profile cases expect one component; the RGB profile keeps three, even
            // through -lossless.
            EXPECT_EQ(p.components, c.components);
        }
    }
}

}  // namespace
