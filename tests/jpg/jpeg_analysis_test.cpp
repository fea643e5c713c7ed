/*
 * Runs analyze_jpeg over JPEG files built by jpeg_fixture and checks the file_flags it fills in.
 * Each test works from a table: a case gives segments, pixel content or broken bytes. The loop
 * writes the case to one file in a per-test temp folder, gets flags from road_flags (with an
 * optional callback that edits the defaults) and checks the results under the case name. The three
 * tables cover Exif orientation and ICC detection, then grayness, channel count and the
 * quality-based PNG mode, then inputs for which the analysis must fail with status 1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg_fixture.h"
#include "jpg.h"
#include "road_flags.h"

namespace {

using jpeg_fixture::EncodeOptions;
using jpeg_fixture::Segment;

// The explicit length of 34 keeps the embedded NUL and the bytes after it, where a plain literal
// would stop at the NUL.
std::string app1_xmp() { return std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 34); }

// Exif payload with IFD0 holding `entries` (tag, value) pairs, little-endian
// unless big_endian; the orientation value sits in the entry's first value byte.
std::string exif(bool big_endian, std::vector<std::pair<int, int>> entries, uint32_t ifd0 = 8)
{
    // The TIFF header (byte order, 42, IFD0 offset) starts at index 6, after the 6-byte Exif
    // header, and IFD offsets count from that index.
    std::string s("Exif\0\0", 6);
    auto p16 = [&](int v) {
        if (big_endian) { s += char(v >> 8); s += char(v & 255); }
        else { s += char(v & 255); s += char(v >> 8); }
    };
    auto p32 = [&](uint32_t v) {
        if (big_endian) { p16(int(v >> 16)); p16(int(v & 0xFFFF)); }
        else { p16(int(v & 0xFFFF)); p16(int(v >> 16)); }
    };
    s += big_endian ? "MM" : "II";
    p16(42);
    p32(ifd0);
    // Pads with zeros so that IFD0 starts exactly ifd0 bytes after the TIFF header; with the
    // default of 8 nothing is added, because the TIFF header already ends there.
    s.resize(6 + ifd0, '\0');
    p16(int(entries.size()));
    // Each entry is 12 bytes: the tag, type 3 (SHORT), count 1, then the value in the first two
    // bytes of the four-byte value field, followed by two zero bytes.
    for (auto [tag, value] : entries) {
        p16(tag);
        p16(3);
        p32(1);
        p16(value);
        p16(0);
    }
    // A zero next-IFD offset ends the chain.
    p32(0);
    return s;
}

// One row of the first table: the APP segments to embed, the rotate option to pass in, and the
// expected orientation, rotate flag after analysis and ICC flag.
struct AnalysisCase {
    const char* name;
    std::vector<Segment> segments;
    bool rotate_option;
    int orientation;
    bool rotate_after;
    bool has_icc;
};

TEST(JpegAnalysis, OrientationAndIcc)
{
    // A 14-byte ICC signature header followed by 40 filler bytes; the short-signature case cuts it
    // to 12 bytes, which must not count as ICC.
    const std::string icc = std::string("ICC_PROFILE\0\1\1", 14) + std::string(40, 'p');
    // Orientations outside 1..8, malformed or unreachable IFDs and a missing 0x112 entry all read
    // as orientation 1 with rotate cleared. Orientation 8 with the rotate option off keeps its
    // value but leaves rotate false. The cut-off case keeps 6 + 8 + 2 header bytes plus 11 of the
    // 12 entry bytes. Setting byte 12, the third byte of the little-endian IFD0 offset, moves IFD0
    // to 8 + 65536.
    const std::vector<AnalysisCase> cases = {
        {"orientation 6 little-endian", {{0xE1, exif(false, {{0x100, 5}, {0x112, 6}})}}, true, 6,
         true, false},
        {"orientation 6 big-endian", {{0xE1, exif(true, {{0x112, 6}})}}, true, 6, true, false},
        {"orientation 8 without -rotate", {{0xE1, exif(false, {{0x112, 8}})}}, false, 8, false,
         false},
        {"XMP first, Exif second", {{0xE1, app1_xmp()}, {0xE1, exif(false, {{0x112, 6}})}}, true,
         6, true, false},
        {"the first Exif block decides", {{0xE1, exif(false, {{0x100, 6}})}, {0xE1, exif(false, {{0x112, 6}})}},
         true, 1, false, false},
        {"orientation 0", {{0xE1, exif(false, {{0x112, 0}})}}, true, 1, false, false},
        {"orientation 9", {{0xE1, exif(true, {{0x112, 9}})}}, true, 1, false, false},
        {"entry cut off by the segment end",
         {{0xE1, exif(false, {{0x112, 6}}).substr(0, 6 + 8 + 2 + 11)}}, true, 1, false, false},
        {"IFD0 offset above 16 bits",
         {{0xE1, [] { std::string e = exif(false, {{0x112, 6}}); e[12] = 1; return e; }()}}, true,
         1, false, false},
        {"no orientation entry", {{0xE1, exif(false, {{0x100, 6}})}}, true, 1, false, false},
        {"bad byte order", {{0xE1, [] { std::string e = exif(false, {{0x112, 6}}); e[6] = 'X'; return e; }()}},
         true, 1, false, false},
        {"ICC profile", {{0xE2, icc}, {0xE2, icc}}, false, 1, false, true},
        {"ICC after another APP2", {{0xE2, std::string("MPF\0", 4) + std::string(20, 'f')}, {0xE2, icc}},
         false, 1, false, true},
        {"short ICC signature", {{0xE2, icc.substr(0, 12)}}, false, 1, false, false},
    };
    const std::string dir = jpeg_fixture::temp_dir("analysis");
    for (const AnalysisCase& c : cases) {
        EncodeOptions o;
        o.segments = c.segments;
        // Every case reuses the same file name and overwrites the previous file.
        const std::string path = dir + "/a.jpg";
        jpeg_fixture::write_file(path, jpeg_fixture::encode(o));
        file_flags ff = road_flags(path, [&](default_flags& df) { df.rotate = c.rotate_option; });
        EXPECT_EQ(analyze_jpeg(path, &ff), 0) << c.name;
        EXPECT_EQ(ff.exif_orientation, c.orientation) << c.name;
        EXPECT_EQ(ff.rotate, c.rotate_after) << c.name;
        EXPECT_EQ(ff.has_icc, c.has_icc) << c.name;
        // These are the fixture's default 64 x 48 dimensions, so the size fields are checked in
        // every case.
        EXPECT_EQ(ff.width, 64u);
        EXPECT_EQ(ff.height, 48u);
        EXPECT_EQ(ff.pixel_count, 64u * 48u);
    }
}

TEST(JpegAnalysis, GraynessComponentsAndQualityEstimate)
{
    // The PNG mode is expected to be lossless when the quality estimate falls below the target,
    // and automatic when the estimate reaches the target or is skipped.
    struct Case {
        const char* name;
        int components, quality;
        bool gray_content;
        int colour_pixel_at_end;  // 1: only the last pixel is coloured
        int target;               // -q= value, 0 for none (90)
        int resize;
        int channels, is_gray;
        png_mode mode;
    };
    // With no -q= the target is 90, so 89 turns lossless and 90 stays automatic. A resize of 32,
    // below the 64-pixel longer side, skips the estimate, while 64 does not. A single coloured 8x8
    // block at the end must still clear is_gray. The four-component case stays automatic even at
    // quality 30.
    const Case cases[] = {
        {"colour photo of high quality", 3, 95, false, 0, 0, 0, 3, 0, png_mode::automatic},
        {"colour photo below the target", 3, 60, false, 0, 0, 0, 3, 0, png_mode::lossless},
        {"estimate 89 against 90", 3, 89, false, 0, 0, 0, 3, 0, png_mode::lossless},
        {"estimate 90 against 90 leaves the lossy road open", 3, 90, false, 0, 0, 0, 3, 0, png_mode::automatic},
        {"estimate 91 against 90", 3, 91, false, 0, 0, 0, 3, 0, png_mode::automatic},
        {"estimate 60 against -q=50", 3, 60, false, 0, 50, 0, 3, 0, png_mode::automatic},
        {"resize skips the estimate", 3, 40, false, 0, 0, 32, 3, 0, png_mode::automatic},
        {"a resize to the longer side does not", 3, 40, false, 0, 0, 64, 3, 0, png_mode::lossless},
        {"gray three-component picture", 3, 95, true, 0, 0, 0, 3, 1, png_mode::automatic},
        {"only the last pixel coloured", 3, 100, true, 1, 0, 0, 3, 0, png_mode::automatic},
        {"one component below the target", 1, 30, false, 0, 0, 0, 1, 1, png_mode::lossless},
        {"one component above the target", 1, 95, false, 0, 0, 0, 1, 1, png_mode::automatic},
        {"CMYK is not estimated", 4, 30, false, 0, 0, 0, 4, 1, png_mode::automatic},
    };
    const std::string dir = jpeg_fixture::temp_dir("gray");
    for (const Case& c : cases) {
        EncodeOptions o;
        o.components = c.components;
        o.quality = c.quality;
        o.gray_content = c.gray_content;
        o.subsample = false;
        std::vector<uint8_t> px =
            jpeg_fixture::make_pixels(o.width, o.height, o.components, o.gray_content, 0);
        if (c.colour_pixel_at_end) {
            // A strong colour in the last 8x8 block only.
            for (int y = o.height - 8; y < o.height; ++y) {
                for (int x = o.width - 8; x < o.width; ++x) {
                    // Three samples per pixel are assumed here; only a three-component case sets
                    // colour_pixel_at_end.
                    uint8_t* p = &px[(size_t(y) * o.width + x) * 3];
                    p[0] = 250;
                    p[1] = 10;
                    p[2] = 10;
                }
            }
        }
        const std::string path = dir + "/g.jpg";
        jpeg_fixture::write_file(path, jpeg_fixture::encode_pixels(o, px));
        file_flags ff = road_flags(path, [&](default_flags& df) {
            // A nonzero target replaces the automatic quality with that -q= value.
            if (c.target) {
                df.quality = uint16_t(c.target);
                df.quality_auto = 0;
            }
            df.resize = uint16_t(c.resize);
        });
        EXPECT_EQ(analyze_jpeg(path, &ff), 0) << c.name;
        EXPECT_EQ(ff.channels, c.channels) << c.name;
        EXPECT_EQ(ff.is_gray, c.is_gray) << c.name;
        EXPECT_EQ(ff.png_mode, c.mode) << c.name;
    }
}

TEST(JpegAnalysis, FilesTheRoadCannotHandleFail)
{
    const std::string dir = jpeg_fixture::temp_dir("bad");
    EncodeOptions o;
    const std::string good = jpeg_fixture::encode(o);
    // The frame header's height and width, set to 65000 each: a decoder would
    // need gigabytes for the coefficients.
    std::string huge = good;
    // After the FF C0 marker come two length bytes and one precision byte, then the height at
    // +5..+6 and the width at +7..+8, both big-endian.
    const size_t sof = huge.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    huge[sof + 5] = huge[sof + 7] = char(0xFD);
    huge[sof + 6] = huge[sof + 8] = char(0xE8);
    EncodeOptions two;
    // Two components have no colour space, so the fixture encodes them as JCS_UNKNOWN.
    two.components = 2;
    // Gray to its end, so the gray test decodes until the data runs out and
    // the decoder warns.
    EncodeOptions gray;
    gray.gray_content = true;
    const std::string gray_bytes = jpeg_fixture::encode(gray);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The garbage case is SOI and an APP0 header that claims 16 bytes, followed by filler. The
    // tables-only case keeps everything before the frame header and closes with EOI, so there is
    // no frame at all.
    const Case cases[] = {
        {"huge frame", huge},
        {"two components", jpeg_fixture::encode(two)},
        {"garbage after the signature", std::string("\xFF\xD8\xFF\xE0\x00\x10garbage....", 17) +
                                            std::string(100, '\x01')},
        {"cut inside the headers", good.substr(0, 120)},
        {"tables only", good.substr(0, good.find("\xFF\xC0")) + "\xFF\xD9"},
        {"gray picture cut in its data", gray_bytes.substr(0, gray_bytes.size() * 2 / 3)},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/bad.jpg";
        jpeg_fixture::write_file(path, c.bytes);
        file_flags ff = road_flags(path);
        // Each of these inputs must make analyze_jpeg return 1 and set status to 1.
        EXPECT_EQ(analyze_jpeg(path, &ff), 1) << c.name;
        EXPECT_EQ(ff.status, 1) << c.name;
    }
}

}  // namespace
