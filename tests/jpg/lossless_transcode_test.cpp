#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "jpeg_fixture.h"
#include "jpg.h"
#include "library_faults.h"
#include "memory_failures.h"
#include "road_flags.h"
#include "system_jpeg.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using jpeg_fixture::Decoded;
using jpeg_fixture::EncodeOptions;
using jpeg_fixture::Segment;

bool same_coefficients(const Decoded& a, const Decoded& b)
{
    if (a.components.size() != b.components.size() || a.width != b.width ||
        a.height != b.height || a.color_space != b.color_space) {
        return false;
    }
    for (size_t i = 0; i < a.components.size(); ++i) {
        const auto& x = a.components[i];
        const auto& y = b.components[i];
        if (x.h_samp != y.h_samp || x.v_samp != y.v_samp || x.quant != y.quant ||
            x.coefficients != y.coefficients) {
            return false;
        }
    }
    return true;
}

// Runs the lossless transcode of `bytes` in place with a record the road
// would build for the given options, after analysis and normalisation.
// Every output is read back by the system's libjpeg as well, which must
// decode it cleanly: the library that wrote it is no judge of its own output.
struct Outcome {
    file_flags ff;
    std::string before, after;
    system_jpeg::Reading system_before, system_after;
};

Outcome transcode(const std::string& dir, const std::string& bytes,
                  const std::function<void(default_flags&)>& options)
{
    const std::string path = dir + "/t.jpg";
    jpeg_fixture::write_file(path, bytes);
    Outcome out;
    out.before = bytes;
    out.ff = road_flags(path, [&](default_flags& df) {
        df.lossless = 1;
        if (options) options(df);
    });
    EXPECT_EQ(analyze_jpeg(path, &out.ff), 0);
    normalise_jpeg_options(&out.ff);
    transcode_jpeg_lossless(path, path, &out.ff);
    out.after = jpeg_fixture::read_file(path);
    out.system_after = system_jpeg::read(path);
    jpeg_fixture::write_file(dir + "/t-before.jpg", bytes);
    out.system_before = system_jpeg::read(dir + "/t-before.jpg");
    if (out.after != out.before) {
        EXPECT_TRUE(system_jpeg::clean(out.system_after)) << out.system_after.text;
    }
    return out;
}

// The standard Huffman tables, as the JPEG library writes them without
// optimisation.
std::vector<std::vector<uint8_t>> standard_tables(EncodeOptions o)
{
    o.progressive = false;
    o.optimize = false;
    return jpeg_fixture::read(jpeg_fixture::encode(o)).dht_tables;
}

struct Input {
    const char* name;
    EncodeOptions options;
};

std::vector<Input> inputs()
{
    std::vector<Input> v;
    EncodeOptions o;
    o.width = 96;
    o.height = 80;
    o.quality = 92;
    v.push_back({"baseline 4:2:0", o});
    o.subsample = false;
    v.push_back({"baseline 4:4:4", o});
    o.subsample = true;
    o.progressive = true;
    v.push_back({"progressive 4:2:0", o});
    o.progressive = false;
    o.components = 1;
    v.push_back({"grayscale", o});
    o.components = 4;
    v.push_back({"CMYK", o});
    o.components = 3;
    o.rgb_coding = true;
    o.subsample = false;
    v.push_back({"RGB coded", o});
    return v;
}

TEST(LosslessTranscode, EveryEffortKeepsTheCoefficients)
{
    const std::string dir = jpeg_fixture::temp_dir("effort");
    for (const Input& in : inputs()) {
        const std::string original = jpeg_fixture::encode(in.options);
        ASSERT_FALSE(original.empty()) << in.name;
        const Decoded source = jpeg_fixture::read(original);
        ASSERT_TRUE(source.ok);
        std::string level3;
        for (int level = 0; level <= 4; ++level) {
            SCOPED_TRACE(std::string(in.name) + " effort " + std::to_string(level));
            const Outcome r = transcode(dir, original, [&](default_flags& df) {
                df.jpeg_level = uint8_t(level);
            });
            EXPECT_EQ(r.ff.status, 0);
            EXPECT_LE(r.after.size(), original.size());
            const Decoded out = jpeg_fixture::read(r.after);
            ASSERT_TRUE(out.ok);
            EXPECT_EQ(out.warnings, 0);
            EXPECT_TRUE(same_coefficients(source, out));
            EXPECT_TRUE(system_jpeg::same_coefficients(r.system_before, r.system_after))
                << r.system_before.text << r.system_after.text;
            EXPECT_EQ(r.system_before.pixels, r.system_after.pixels);
            if (r.after != original) {
                EXPECT_EQ(r.system_after.progressive, level >= 2);
            }
            if (r.after == original) {
                // Not smaller: only allowed where the source was already as
                // good (an unoptimised baseline file always shrinks).
                EXPECT_EQ(level, 0);
                continue;
            }
            EXPECT_EQ(r.ff.output_size, r.after.size());
            const int n = int(source.components.size());
            switch (level) {
            case 0:
                EXPECT_FALSE(out.progressive);
                EXPECT_EQ(out.scans, 1);
                EXPECT_EQ(out.dht_tables, standard_tables(in.options));
                break;
            case 1:
                EXPECT_FALSE(out.progressive);
                EXPECT_EQ(out.scans, 1);
                EXPECT_NE(out.dht_tables, standard_tables(in.options));
                break;
            case 2:
                EXPECT_TRUE(out.progressive);
                // The library's script: 3 DC and 8 AC scans for YCbCr, one
                // DC scan and four AC scans per component otherwise.
                EXPECT_EQ(out.scans, source.color_space == 3 ? 11 : 1 + 4 * n);
                break;
            default:
                EXPECT_TRUE(out.progressive);
                if (level == 3) level3 = r.after;
                else EXPECT_EQ(r.after, level3) << "efforts 3 and 4 are the same";
                break;
            }
            // The library adds no JFIF or Adobe segment of its own to a
            // YCbCr or gray file.
            if (source.color_space == 3 || n == 1) {
                EXPECT_TRUE(out.segments.empty());
            }
        }
    }
}

// Payloads of the application segments the strip levels tell apart: a
// two-piece ICC profile, an Exif orientation of 6, an Adobe segment saying
// YCbCr.
struct Payloads {
    std::string jfif{"JFIF\0\1\1\0\0\1\0\1\0\0", 14};
    std::string exif6 = jpeg_fixture::exif_with_orientation(6, false);
    std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
    std::string icc1 = std::string("ICC_PROFILE\0\1\2", 14) + std::string(100, 'a');
    std::string icc2 = std::string("ICC_PROFILE\0\2\2", 14) + std::string(50, 'b');
    std::string iptc = std::string("Photoshop 3.0\0", 14) + std::string(30, 'i');
    std::string adobe{"Adobe\0\x64\0\0\0\0\1", 12};
};

TEST(LosslessTranscode, SegmentPolicyByStripLevel)
{
    const auto& [jfif, exif6, xmp, icc1, icc2, iptc, adobe] = Payloads{};
    EncodeOptions o;
    o.width = 96;
    o.height = 80;
    o.segments = {{0xE0, jfif}, {0xE1, exif6}, {0xE1, xmp}, {0xE2, icc1}, {0xE2, icc2},
                  {0xED, iptc}, {0xEE, adobe}, {0xFE, "a comment"}};
    const std::string original = jpeg_fixture::encode(o);
    const Decoded source = jpeg_fixture::read(original);
    ASSERT_EQ(source.segments.size(), 8u);

    struct Case {
        uint8_t strip;
        std::vector<Segment> expected;
    };
    const std::vector<Case> cases = {
        {0, {{0xE0, jfif}, {0xE1, exif6}, {0xE1, xmp}, {0xE2, icc1}, {0xE2, icc2}, {0xED, iptc},
             {0xEE, adobe}}},
        {1, {{0xE1, exif6}, {0xE2, icc1}, {0xE2, icc2}, {0xEE, adobe}}},
        {2, {}},
    };
    const std::string dir = jpeg_fixture::temp_dir("segments");
    for (const Case& c : cases) {
        const Outcome r = transcode(dir, original, [&](default_flags& df) { df.strip_level = c.strip; });
        const Decoded out = jpeg_fixture::read(r.after);
        ASSERT_NE(r.after, original) << "strip " << int(c.strip);
        ASSERT_EQ(out.segments.size(), c.expected.size()) << "strip " << int(c.strip);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(out.segments[i].marker, c.expected[i].marker) << "strip " << int(c.strip);
            EXPECT_EQ(out.segments[i].data, c.expected[i].data) << "strip " << int(c.strip);
        }
        EXPECT_TRUE(same_coefficients(source, out));
    }
}

TEST(LosslessTranscode, ExifWithoutOrientationIsDroppedAtTheDefaultStripLevel)
{
    const std::string dir = jpeg_fixture::temp_dir("exif");
    EncodeOptions o;
    std::string no_orientation = jpeg_fixture::exif_with_orientation(6, false);
    no_orientation[6 + 8 + 2 + 12] = 0x13;  // the second entry's tag becomes 0x0113
    o.segments = {{0xE1, no_orientation}};
    const Outcome r = transcode(dir, jpeg_fixture::encode(o), {});
    EXPECT_TRUE(jpeg_fixture::read(r.after).segments.empty());
}

// Largest difference between two decoded pictures, the second read through
// `map` (output coordinates to input coordinates).
int max_difference(const jpeg_fixture::Pixels& in, const jpeg_fixture::Pixels& out,
                   const std::function<std::pair<int, int>(int, int)>& map)
{
    int worst = 0;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            const auto [sx, sy] = map(x, y);
            for (int c = 0; c < out.components; ++c) {
                const int a = out.data[(size_t(y) * out.width + x) * out.components + c];
                const int b = in.data[(size_t(sy) * in.width + sx) * in.components + c];
                worst = std::max(worst, std::abs(a - b));
            }
        }
    }
    return worst;
}

TEST(LosslessTranscode, RotationToTheExifOrientation)
{
    struct Case {
        int orientation;
        int width, height;
        bool perfect;
    };
    // A turn is refused when an edge with partial blocks would have to move
    // to the left or top; a partial right or bottom edge may stay one.
    const Case cases[] = {{6, 96, 64, true},   {8, 96, 64, true},   {3, 96, 64, true},
                          {2, 96, 64, true},   {5, 96, 64, true},   {6, 100, 64, true},
                          {6, 96, 60, false},  {8, 100, 64, false}, {3, 96, 60, false},
                          {2, 100, 60, false}};
    const std::string dir = jpeg_fixture::temp_dir("rotate");
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + " " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        EncodeOptions o;
        o.width = c.width;
        o.height = c.height;
        o.quality = 95;
        o.segments = {{0xE1, jpeg_fixture::exif_with_orientation(c.orientation, true)}};
        const std::string original = jpeg_fixture::encode(o);
        const Outcome r = transcode(dir, original, [](default_flags& df) { df.rotate = 1; });
        const Decoded out = jpeg_fixture::read(r.after);
        ASSERT_TRUE(out.ok);
        if (!c.perfect) {
            // Refused: nothing turned, orientation and Exif segment kept.
            EXPECT_EQ(r.ff.rotate, 0);
            EXPECT_EQ(r.ff.exif_orientation, c.orientation);
            EXPECT_TRUE(same_coefficients(jpeg_fixture::read(original), out));
            ASSERT_EQ(out.segments.size(), 1u);
            EXPECT_EQ(out.segments[0].marker, 0xE1);
            continue;
        }
        EXPECT_EQ(r.ff.exif_orientation, 1);
        EXPECT_EQ(r.ff.keep_exif, 0);
        EXPECT_TRUE(out.segments.empty());
        const bool swaps = c.orientation >= 5;
        EXPECT_EQ(out.width, swaps ? c.height : c.width);
        EXPECT_EQ(out.height, swaps ? c.width : c.height);
        const jpeg_fixture::Pixels in = jpeg_fixture::decode(original);
        const jpeg_fixture::Pixels turned = jpeg_fixture::decode(r.after);
        const int w = c.width, h = c.height;
        std::function<std::pair<int, int>(int, int)> map;
        switch (c.orientation) {
        case 2: map = [=](int x, int y) { return std::make_pair(w - 1 - x, y); }; break;
        case 3: map = [=](int x, int y) { return std::make_pair(w - 1 - x, h - 1 - y); }; break;
        case 5: map = [=](int x, int y) { return std::make_pair(y, x); }; break;
        case 6: map = [=](int x, int y) { return std::make_pair(y, h - 1 - x); }; break;
        case 8: map = [=](int x, int y) { return std::make_pair(w - 1 - y, x); }; break;
        }
        // The inverse DCT and chroma upsampling round differently once the
        // blocks are turned, so allow a few levels of difference; a wrong
        // turn differs by far more.
        EXPECT_LE(max_difference(in, turned, map), 6);
    }
}

TEST(LosslessTranscode, GrayThreeComponentFileBecomesOneComponent)
{
    const std::string dir = jpeg_fixture::temp_dir("grayconv");
    for (int level = 0; level <= 4; ++level) {
        for (int orientation : {1, 3}) {
            SCOPED_TRACE("effort " + std::to_string(level) + " orientation " +
                         std::to_string(orientation));
            EncodeOptions o;
            o.width = 96;
            o.height = 64;
            o.gray_content = true;
            o.segments = {{0xE1, jpeg_fixture::exif_with_orientation(orientation, false)},
                          {0xED, std::string("Photoshop 3.0\0", 14) + "iptc"}};
            const std::string original = jpeg_fixture::encode(o);
            // -nostrip: every segment the conversion does not make wrong stays.
            const Outcome r = transcode(dir, original, [&](default_flags& df) {
                df.jpeg_level = uint8_t(level);
                df.strip_level = 0;
            });
            EXPECT_EQ(r.ff.gray_mode, 1);
            // Without "-rotate" the conversion keeps the orientation.
            EXPECT_EQ(r.ff.exif_orientation, orientation);
            EXPECT_EQ(r.ff.jpeg_level, level) << "effort restored";
            const Decoded out = jpeg_fixture::read(r.after);
            ASSERT_EQ(out.components.size(), 1u);
            EXPECT_LT(r.after.size(), original.size());
            EXPECT_EQ(out.progressive, level >= 2);
            ASSERT_EQ(out.segments.size(), 2u) << "segments survive the second pass";
            EXPECT_EQ(out.segments[0].data[6 + 8 + 2 + 12 + 8], orientation);
            // Same luma coefficients, not turned: the gray picture is the
            // original's first sample, exactly.
            const jpeg_fixture::Pixels in = jpeg_fixture::decode(original);
            const jpeg_fixture::Pixels gray = jpeg_fixture::decode(r.after);
            ASSERT_EQ(gray.components, 1);
            int worst = 0;
            for (size_t i = 0; i < gray.data.size(); ++i) {
                worst = std::max(worst, std::abs(int(gray.data[i]) - int(in.data[i * 3])));
            }
            EXPECT_EQ(worst, 0);
        }
    }
}

TEST(LosslessTranscode, DamagedFilesAreNeverRewritten)
{
    const std::string dir = jpeg_fixture::temp_dir("damaged");
    EncodeOptions o;
    o.width = 128;
    o.height = 128;
    const std::string good = jpeg_fixture::encode(o);
    std::string corrupt = good;
    // Break the entropy-coded data in the middle with a bogus marker.
    corrupt[good.size() * 2 / 3] = char(0xFF);
    corrupt[good.size() * 2 / 3 + 1] = char(0xD3);
    struct Case {
        const char* name;
        std::string bytes;
        bool warns;  // the library only warns (it errors out on the others)
    };
    const Case cases[] = {{"truncated", good.substr(0, good.size() * 2 / 3), true},
                          {"corrupt data", corrupt, false}};
    for (const Case& c : cases) {
        const std::string path = dir + "/d.jpg";
        jpeg_fixture::write_file(path, c.bytes);
        file_flags ff = road_flags(path, [](default_flags& df) { df.lossless = 1; });
        ASSERT_EQ(analyze_jpeg(path, &ff), 0) << c.name;
        normalise_jpeg_options(&ff);
        transcode_jpeg_lossless(path, path, &ff);
        if (c.warns) {
            EXPECT_EQ(ff.status, 1) << c.name;
        }
        EXPECT_EQ(jpeg_fixture::read_file(path), c.bytes) << c.name;
    }
}

TEST(LosslessTranscode, ResultNotSmallerIsNotWrittenUnlessForced)
{
    const std::string dir = jpeg_fixture::temp_dir("notsmaller");
    EncodeOptions o;
    o.optimize = true;
    const std::string original = jpeg_fixture::encode(o);
    const std::string path = dir + "/n.jpg";
    const std::string other = dir + "/forced.jpg";
    jpeg_fixture::write_file(path, original);
    file_flags ff = road_flags(path, [](default_flags& df) {
        df.lossless = 1;
        df.jpeg_level = 0;
    });
    ASSERT_EQ(analyze_jpeg(path, &ff), 0);
    normalise_jpeg_options(&ff);
    EXPECT_EQ(transcode_jpeg_lossless(path, path, &ff), 0);
    EXPECT_EQ(jpeg_fixture::read_file(path), original);
    EXPECT_GT(ff.output_size, original.size()) << "standard tables are larger than optimised ones";

    // Forced (the rotation pre-pass of a re-encode): written whatever its
    // size, at effort 0.
    ff.force_write = 1;
    ff.jpeg_level = 3;
    EXPECT_EQ(transcode_jpeg_lossless(path, other, &ff), 0);
    EXPECT_EQ(ff.jpeg_level, 0);
    const std::string forced = jpeg_fixture::read_file(other);
    EXPECT_EQ(forced.size(), ff.output_size);
    EXPECT_FALSE(jpeg_fixture::read(forced).progressive);
    EXPECT_TRUE(same_coefficients(jpeg_fixture::read(original), jpeg_fixture::read(forced)));
}

// A strip level drops what it does not keep even when the transcode is not
// smaller (effort 0 over optimised tables): the input with only the kept
// segments stands beside it.
TEST(LosslessTranscode, StripLevelsDropMetadataWhenTheTranscodeIsNotSmaller)
{
    const auto& [jfif, exif6, xmp, icc1, icc2, iptc, adobe] = Payloads{};
    const std::string exif1 = jpeg_fixture::exif_with_orientation(1, false) + std::string(40, 's');
    struct Case {
        const char* name;
        uint8_t strip;
        std::vector<Segment> segments;
        std::vector<Segment> expected;
    };
    const Case cases[] = {
        {"-strip", 2, {{0xE0, jfif}, {0xE1, exif1}, {0xFE, "a comment"}}, {}},
        {"default, nothing kept", 1,
         {{0xE0, jfif}, {0xE1, exif1}, {0xE1, xmp}, {0xFE, "a comment"}}, {}},
        {"default, orientation, profile pieces and Adobe kept in their order", 1,
         {{0xE0, jfif}, {0xE1, exif6}, {0xE2, icc2}, {0xE1, xmp}, {0xE2, icc1}, {0xED, iptc},
          {0xEE, adobe}, {0xFE, "a comment"}},
         {{0xE1, exif6}, {0xE2, icc2}, {0xE2, icc1}, {0xEE, adobe}}},
        // Dropping the packet makes the transcode smaller than the file, yet
        // the file's own coded picture without it is smaller still.
        {"default, a transcode that shrinks the file", 1,
         {{0xE1, xmp + std::string(6000, ' ')}, {0xFE, "a comment"}}, {}},
    };
    const auto listed = [](const std::vector<Segment>& segments) {
        std::vector<std::pair<int, std::string>> v;
        for (const Segment& g : segments) v.emplace_back(g.marker, g.data);
        return v;
    };
    const std::string dir = jpeg_fixture::temp_dir("stripnotsmaller");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeOptions o;
        o.optimize = true;
        o.segments = c.segments;
        const std::string original = jpeg_fixture::encode(o);
        const Decoded source = jpeg_fixture::read(original);
        ASSERT_TRUE(source.ok);
        const Outcome r = transcode(dir, original, [&](default_flags& df) {
            df.jpeg_level = 0;
            df.strip_level = c.strip;
        });
        EXPECT_EQ(r.ff.status, 0);
        // The input's own coded picture won: only the dropped segments are gone.
        size_t dropped = 0;
        for (const Segment& g : c.segments) {
            bool kept = false;
            for (const Segment& k : c.expected) kept = kept || (k.marker == g.marker && k.data == g.data);
            if (!kept) dropped += g.data.size() + 4;
        }
        EXPECT_EQ(r.after.size(), original.size() - dropped);
        const Decoded out = jpeg_fixture::read(r.after);
        EXPECT_EQ(listed(out.segments), listed(c.expected));
        EXPECT_TRUE(same_coefficients(source, out));
        EXPECT_TRUE(system_jpeg::clean(r.system_after)) << r.system_after.text;
        EXPECT_EQ(r.system_after.pixels, r.system_before.pixels);
    }
}

TEST(LosslessTranscode, EndlesslyRepeatedScansFailTheFile)
{
    // A first AC scan that ends on bit 0 can be repeated without any warning
    // from the decoder; every copy is a pass over all blocks.
    EncodeOptions o;
    o.spectral_only = true;
    o.optimize = true;
    const std::string plain = jpeg_fixture::encode(o);
    const size_t last_scan = plain.rfind("\xFF\xDA");
    ASSERT_NE(last_scan, std::string::npos);
    const std::string scan = plain.substr(last_scan, plain.size() - 2 - last_scan);
    const std::string dir = jpeg_fixture::temp_dir("scans");
    struct Case {
        int copies;
        bool fails;
    };
    for (const Case& c : {Case{10, false}, Case{5000, true}}) {
        SCOPED_TRACE(std::to_string(c.copies) + " copies");
        std::string bytes = plain.substr(0, plain.size() - 2);
        for (int i = 0; i < c.copies; ++i) bytes += scan;
        bytes += "\xFF\xD9";
        const jpeg_fixture::Decoded source = jpeg_fixture::read(bytes);
        ASSERT_TRUE(source.ok);
        ASSERT_EQ(source.warnings, 0);
        const std::string path = dir + "/s.jpg";
        jpeg_fixture::write_file(path, bytes);
        file_flags ff = road_flags(path, [](default_flags& df) { df.lossless = 1; });
        // The analysis decodes a colour file and stops there...
        EXPECT_EQ(analyze_jpeg(path, &ff), c.fails ? 1 : 0);
        // ...and the transcoder refuses it by itself as well.
        ff.status = 0;
        normalise_jpeg_options(&ff);
        transcode_jpeg_lossless(path, path, &ff);
        const std::string after = jpeg_fixture::read_file(path);
        if (c.fails) {
            EXPECT_EQ(after, bytes);
        } else {
            EXPECT_LT(after.size(), bytes.size());
            EXPECT_TRUE(same_coefficients(source, jpeg_fixture::read(after)));
        }
    }
}

TEST(LosslessTranscode, InMemoryGivesTheBytesTheFileRoadWrites)
{
    struct Case {
        const char* name;
        bool gray_content;
        int level;
        bool truncated;
    };
    const Case cases[] = {{"colour, effort 2", false, 2, false},
                          {"gray three components, effort 3 (two passes)", true, 3, false},
                          {"truncated", false, 1, true}};
    const std::string dir = jpeg_fixture::temp_dir("memory");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeOptions o;
        o.width = 96;
        o.height = 64;
        o.gray_content = c.gray_content;
        o.segments = {{0xE1, jpeg_fixture::exif_with_orientation(6, false)}};
        std::string original = jpeg_fixture::encode(o);
        if (c.truncated) original.resize(original.size() * 2 / 3);
        const auto options = [&](default_flags& df) {
            df.jpeg_level = uint8_t(c.level);
            df.strip_level = 0;
        };
        const Outcome by_file = transcode(dir, original, options);

        const std::string path = dir + "/m.jpg";
        jpeg_fixture::write_file(path, original);
        file_flags ff = road_flags(path, [&](default_flags& df) {
            df.lossless = 1;
            options(df);
        });
        ASSERT_EQ(analyze_jpeg(path, &ff), 0);
        normalise_jpeg_options(&ff);
        jpeg_buffer out;
        const bool ok = transcode_jpeg_memory(reinterpret_cast<const uint8_t*>(original.data()),
                                              original.size(), &ff, &out);
        EXPECT_EQ(jpeg_fixture::read_file(path), original) << "no file is touched";
        if (c.truncated) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(ff.status, 1);
            EXPECT_EQ(by_file.ff.status, 1);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(ff.output_size, out.size);
        EXPECT_EQ(ff.gray_mode, by_file.ff.gray_mode);
        EXPECT_EQ(ff.jpeg_level, c.level);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data.get()), out.size),
                  by_file.after);
    }
}

TEST(LosslessTranscode, CoefficientsNoEncoderTakesAreRefused)
{
    // The AC scans' successive-approximation shift raised to 5 with no
    // refinement scan after them: every AC coefficient decodes 32 times too
    // large, without any warning. The DC scan stays valid, so an encoder
    // gets past it before it meets the first bad value.
    EncodeOptions o;
    o.spectral_only = true;
    o.quality = 95;
    std::string bytes = jpeg_fixture::encode(o);
    for (size_t sos = bytes.find("\xFF\xDA", bytes.find("\xFF\xDA") + 2);
         sos != std::string::npos; sos = bytes.find("\xFF\xDA", sos + 2)) {
        const size_t shifts = sos + 5 + 2 * size_t(uint8_t(bytes[sos + 4])) + 2;
        ASSERT_EQ(bytes[shifts], 0);
        bytes[shifts] = 5;
    }
    const jpeg_fixture::Decoded source = jpeg_fixture::read(bytes);
    ASSERT_TRUE(source.ok);
    ASSERT_EQ(source.warnings, 0);
    int largest = 0;
    for (const auto& c : source.components)
        for (int16_t v : c.coefficients) largest = std::max(largest, std::abs(int(v)));
    ASSERT_GT(largest, 1024);

    const std::string dir = jpeg_fixture::temp_dir("range");
    for (int level = 0; level <= 4; ++level) {
        SCOPED_TRACE("effort " + std::to_string(level));
        const Outcome r = transcode(dir, bytes, [&](default_flags& df) {
            df.jpeg_level = uint8_t(level);
        });
        EXPECT_EQ(r.after, bytes);
        EXPECT_EQ(r.ff.status, 0);
    }
}

TEST(LosslessTranscode, GrayPictureCodedAsRgbKeepsItsComponents)
{
    // The transform module reduces only YCbCr frames to their luma.
    const std::string dir = jpeg_fixture::temp_dir("grayrgb");
    EncodeOptions o;
    o.width = 96;
    o.height = 64;
    o.gray_content = true;
    o.rgb_coding = true;
    o.subsample = false;
    o.segments = {{0xE1, jpeg_fixture::exif_with_orientation(3, false)}};
    const std::string original = jpeg_fixture::encode(o);
    for (bool rotate : {false, true}) {
        SCOPED_TRACE(rotate ? "-rotate" : "no rotation");
        const Outcome r = transcode(dir, original, [&](default_flags& df) { df.rotate = rotate; });
        EXPECT_EQ(r.ff.is_gray, 1);
        EXPECT_EQ(r.ff.gray_mode, 0);
        EXPECT_LT(r.after.size(), original.size());
        const Decoded out = jpeg_fixture::read(r.after);
        ASSERT_EQ(out.components.size(), 3u);
        if (!rotate) {
            EXPECT_TRUE(same_coefficients(jpeg_fixture::read(original), out));
            continue;
        }
        // Still turned to its orientation.
        EXPECT_EQ(r.ff.exif_orientation, 1);
        const jpeg_fixture::Pixels in = jpeg_fixture::decode(original);
        const jpeg_fixture::Pixels turned = jpeg_fixture::decode(r.after);
        EXPECT_LE(max_difference(in, turned, [&](int x, int y) {
                      return std::make_pair(o.width - 1 - x, o.height - 1 - y);
                  }),
                  6);
    }
}

// The library may stop with an out-of-memory jump inside any call: one that
// stops while an Exif block is written (the one -strip keeps for a picture
// -rotate could not turn, or the file's own) fails the file as a shortage,
// leaves it as it was, and leaks nothing the jump passed over (checked where
// the build has a leak checker).
TEST(LosslessTranscode, ShortageWhileAnExifBlockIsWrittenFailsTheFileCleanly)
{
    struct Case {
        const char* name;
        int height;  // 60: the turn needs partial blocks to move, and is refused
        uint8_t strip, rotate;
    };
    const Case cases[] = {{"the file's own block copied", 64, 1, 0},
                          {"orientation-only block kept for an unturned picture", 60, 2, 1}};
    const std::string dir = jpeg_fixture::temp_dir("exifshortage");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeOptions o;
        o.width = 96;
        o.height = c.height;
        o.quality = 95;
        o.segments = {{0xE1, jpeg_fixture::exif_with_orientation(6, true)}};
        const std::string original = jpeg_fixture::encode(o);
        memory_failure_watch watch;
        library_faults::stop_segment_writes(0xE1);
        const Outcome r = transcode(dir, original, [&](default_flags& df) {
            df.strip_level = c.strip;
            df.rotate = c.rotate;
        });
        library_faults::stop_segment_writes(0);
        EXPECT_EQ(r.after, original);
        EXPECT_TRUE(watch.noted());
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    }
}


TEST(LosslessTranscode, ShortFileAnnouncingAHugeFrameIsRefusedUnread)
{
    // 16000 x 16000 pixels would need 768 MiB of coefficients, far more than
    // the few kilobytes of data could describe.
    const std::string good = jpeg_fixture::encode(EncodeOptions());
    std::string huge = good;
    const size_t sof = huge.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    huge[sof + 5] = huge[sof + 7] = char(0x3E);
    huge[sof + 6] = huge[sof + 8] = char(0x80);
    const std::string dir = jpeg_fixture::temp_dir("hugeframe");
    const std::string path = dir + "/h.jpg";
    jpeg_fixture::write_file(path, huge);
    file_flags ff = road_flags(path, [](default_flags& df) { df.lossless = 1; });
    ff.channels = 3;
    ff.is_gray = 0;
    normalise_jpeg_options(&ff);
    transcode_jpeg_lossless(path, path, &ff);
    EXPECT_EQ(jpeg_fixture::read_file(path), huge);
    // Refused from its header: it was never read far enough to be found damaged.
    EXPECT_EQ(ff.status, 0);
}

}  // namespace
