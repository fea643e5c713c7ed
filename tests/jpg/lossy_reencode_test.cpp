/*
 * Exercises the JPEG optimisation road end to end. Each test builds a source with jpeg_fixture,
 * writes it to a temporary folder and runs road_flags and optimize_jpeg_file through run_road. It
 * then reads the rewritten bytes back and checks sizes, sampling, carried segments, orientation
 * and colour conversion. Pixel closeness is judged by decoding both files with the system's djpeg
 * and comparing them with psnr, and every changed file must also read cleanly with the system's
 * libjpeg. Preview tests redirect LOCALAPPDATA through a WorkFolder, which must exist before the
 * road runs, and lcms2 builds the CMYK, sRGB and wide-gamut profiles used as inputs and as a
 * reference conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "jpeg_fixture.h"
#include "jpg.h"
#include "md5sum.h"
#include "road_flags.h"
#include "system_jpeg.h"
#include "sjpeg.h"

#include <lcms2.h>

namespace {

namespace fs = std::filesystem;
using jpeg_fixture::Decoded;
using jpeg_fixture::EncodeOptions;
using jpeg_fixture::Segment;

// Points the work folder at a fresh folder for the test's lifetime.
struct WorkFolder {
    // The fresh folder from temp_dir. LOCALAPPDATA points at it until destruction, and destruction
    // only unsets the variable, leaving the folder and its files in place.
    std::string dir;
    explicit WorkFolder(const std::string& name) : dir(jpeg_fixture::temp_dir(name))
    {
        // The last argument 1 overwrites any existing value. Tests that look in the work folder
        // must create this object before calling run_road.
        setenv("LOCALAPPDATA", dir.c_str(), 1);
    }
    ~WorkFolder() { unsetenv("LOCALAPPDATA"); }
    // Returns bare names, not paths, of the entries directly in dir. A set keeps them sorted, so
    // callers can test for emptiness or match on a prefix.
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }
};

// Outcome of one run_road call: the status optimize_jpeg_file returned, the flags as it left them
// (tests read quality, dct_scale, png_mode and output_size), and the file's bytes before and
// after.
struct RoadRun {
    uint8_t status = 0;
    file_flags ff{};
    std::string before, after;
};

// The whole road on `bytes` written to dir/name.
RoadRun run_road(const std::string& dir, const std::string& bytes,
             const std::function<void(default_flags&)>& options = {},
             const std::string& name = "in.jpg")
{
    // Each call overwrites dir/name, so a test may reuse one folder for many runs.
    // optimize_jpeg_file rewrites the file in place, and it is read back afterwards.
    const std::string path = dir + "/" + name;
    jpeg_fixture::write_file(path, bytes);
    RoadRun r;
    r.before = bytes;
    // options edits the default flags before road_flags derives this file's flags; an empty
    // function leaves the defaults.
    r.ff = road_flags(path, options);
    r.status = optimize_jpeg_file(path, &r.ff);
    r.after = jpeg_fixture::read_file(path);
    // An unchanged file is not decoded again, so failures and skipped files cost no system check.
    if (r.after != bytes) {
        // Every rewritten file is judged by the system's libjpeg.
        const system_jpeg::Reading now = system_jpeg::read(path);
        EXPECT_TRUE(system_jpeg::clean(now)) << now.text;
    }
    return r;
}

// Decoded by the system's djpeg, in the form psnr() compares.
jpeg_fixture::Pixels system_decode(const std::string& jpeg)
{
    // Copies field by field because the system reader and the fixture use different pixel types;
    // assign converts the sample element type.
    const system_jpeg::Pixels s = system_jpeg::djpeg(jpeg);
    jpeg_fixture::Pixels p;
    p.ok = s.ok;
    p.width = s.width;
    p.height = s.height;
    p.components = s.components;
    p.data.assign(s.data.begin(), s.data.end());
    return p;
}

// Peak signal-to-noise ratio in dB over every sample, with 255 as the peak. Mismatched or empty
// buffers give 0, below every threshold the tests use, and identical buffers give 99 instead of
// infinity. Example: a mean squared error of 1 gives 10*log10(65025), about 48.1 dB; an error of
// 16 in every sample gives 10*log10(254), about 24.0 dB.
double psnr(const jpeg_fixture::Pixels& a, const jpeg_fixture::Pixels& b)
{
    if (a.data.size() != b.data.size() || a.data.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.data.size(); ++i) {
        const double d = double(a.data[i]) - double(b.data[i]);
        se += d * d;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * a.data.size() / se);
}

// Reads the file's quantisation tables and estimates a quality from the first of the two;
// FindQuantizer's return value is discarded.
int estimated_quality(const std::string& jpeg)
{
    uint8_t q[2][64];
    (void)sjpeg::FindQuantizer(jpeg, q);
    return int(sjpeg::EstimateQuality(q[0], 0));
}

// Uppercase hex of the MD5 digest, high nibble first. The 16 bytes become 32 characters, the GUID
// length the extension segments below are built around.
std::string md5_hex(const std::string& data)
{
    sjpeg::MD5Digest md5;
    md5.Update(data.data(), data.size());
    uint8_t d[16];
    md5.Final(d);
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : d) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// The explicit lengths keep the trailing NUL inside each string, 29 and 35 bytes. Prefix checks in
// count_segments and the field offsets read from extension segments therefore include it.
const std::string xmp_ns("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string ext_ns("http://ns.adobe.com/xmp/extension/\0", 35);

// Big-endian four bytes: 0x01020304 gives 01 02 03 04.
std::string be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A 12-byte signature including its NUL, then the one-based sequence number and the piece count as
// single bytes, then the data. icc_of reads these back from offsets 12 and 14.
Segment icc_piece(int seq, int count, const std::string& data)
{
    return {0xE2, std::string("ICC_PROFILE\0", 12) + char(seq) + char(count) + data};
}

// The profile of an output file's ICC segments, pieces in sequence order.
std::string icc_of(const Decoded& d)
{
    // One slot per possible sequence byte. Missing pieces stay empty and a repeated sequence
    // number keeps the last piece, so a profile with a gap comes out shorter and compares unequal
    // to the original.
    std::vector<std::string> pieces(256);
    for (const Segment& s : d.segments) {
        // Segments shorter than the signature compare unequal and are skipped.
        if (s.marker == 0xE2 && s.data.compare(0, 12, std::string("ICC_PROFILE\0", 12)) == 0) {
            pieces[uint8_t(s.data[12])] = s.data.substr(14);
        }
    }
    std::string all;
    // Concatenating in slot order rebuilds the profile whatever order the segments appear in the
    // file.
    for (const std::string& p : pieces) all += p;
    return all;
}

// With the default empty prefix, every segment of the marker counts. A segment shorter than the
// prefix never matches.
int count_segments(const Decoded& d, int marker, const std::string& prefix = std::string())
{
    int n = 0;
    for (const Segment& s : d.segments) n += s.marker == marker && s.data.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Default flags at two source qualities. A quality-75 source is only recoded losslessly, a
// quality-95 source is re-encoded smaller, and effort 2 adds a lossless pass whose output is
// progressive.
TEST(LossyReencode, QualityGate)
{
    const std::string dir = jpeg_fixture::temp_dir("quality");
    EncodeOptions o;
    o.width = 160;
    o.height = 120;

    // Below the target quality: only the entropy coding changes.
    o.quality = 75;
    const std::string q75 = jpeg_fixture::encode(o);
    RoadRun r = run_road(dir, q75);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.ff.png_mode, png_mode::lossless);
    // Lossless mode must leave the decoded pixels identical, not merely close.
    EXPECT_EQ(system_decode(r.after).data, system_decode(q75).data);

    // Above it: re-encoded near the target, 4:2:0 kept, close to the source.
    o.quality = 95;
    const std::string q95 = jpeg_fixture::encode(o);
    r = run_road(dir, q95);
    EXPECT_EQ(r.status, 0);
    // ASSERT rather than EXPECT, because the sampling and quality checks below only mean something
    // for a re-encoded file.
    ASSERT_LT(r.after.size(), q95.size());
    const Decoded out = jpeg_fixture::read(r.after);
    ASSERT_EQ(out.components.size(), 3u);
    EXPECT_EQ(out.components[0].h_samp, 2);
    EXPECT_EQ(out.components[0].v_samp, 2);
    // 90, or 87 for a picture with a few edges; adaptive quantisation moves
    // the matrices a little around the quality's own.
    EXPECT_TRUE(r.ff.quality == 90 || r.ff.quality == 87) << int(r.ff.quality);
    // Checks the output's own tables, not just the flags, allowing 6 either side of the chosen
    // quality.
    EXPECT_NEAR(estimated_quality(r.after), r.ff.quality, 6);
    // Both files go through djpeg, so decoder differences cancel and only the re-encode's loss is
    // measured.
    EXPECT_GT(psnr(system_decode(r.after), system_decode(q95)), 32.0);

    // Effort 2: the re-encoded file is squeezed again, losslessly.
    r = run_road(dir, q95, [](default_flags& df) { df.jpeg_level = 2; });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(jpeg_fixture::read(r.after).progressive);
}

// Re-encodes at a fixed target of 80 with quality_auto off. The chosen chroma sampling depends on
// both the source's sampling and the picture's content, and gray content may collapse to one
// component.
TEST(LossyReencode, SamplingFollowsTheSourceAndThePicture)
{
    const std::string dir = jpeg_fixture::temp_dir("sampling");
    const int w = 128, h = 96;
    // Flat blue and green blocks: more than 69% flat pairs and no red edges.
    std::vector<uint8_t> flat(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &flat[(size_t(y) * w + x) * 3];
            // Squares of 32 pixels alternate like a checkerboard. Red is fixed at 20, so every
            // colour edge lies between blue and green.
            const bool blue = ((x / 32) + (y / 32)) % 2 == 0;
            p[0] = 20;
            p[1] = blue ? 60 : 200;
            p[2] = blue ? 220 : 40;
        }
    }
    // Noisy greenish shading: hardly a flat pair, and red never dominates,
    // so no edge is counted.
    std::vector<uint8_t> busy(size_t(w) * h * 3);
    uint32_t seed = 7;
    for (size_t i = 0; i < busy.size(); i += 3) {
        // A linear congruential step. seed >> 27 keeps the top 5 bits, adding noise of 0 to 31 to
        // a ramp across x.
        seed = seed * 1664525u + 1013904223u;
        // v reaches at most 127 + 31 = 158, so v + 40 stays below 256, and green, then blue,
        // always exceed red.
        const int v = int(i / 3 % w) + int(seed >> 27);
        busy[i] = uint8_t(v);
        busy[i + 1] = uint8_t(v + 40);
        busy[i + 2] = uint8_t(v + 20);
    }
    struct Case {
        const char* name;
        bool flat_graphic, gray, subsample;
        size_t components;
        int luma_samp;
    };
    // Expected results: a flat graphic keeps full chroma (luma 1x1), a busy picture is subsampled
    // 2x2, gray content from a 4:4:4 source becomes one component, and gray content from a 4:2:0
    // source stays three components at 2x2.
    const Case cases[] = {
        {"flat graphic, 4:4:4 source", true, false, false, 3, 1},
        {"busy picture, 4:4:4 source", false, false, false, 3, 2},
        {"gray picture, 4:4:4 source", false, true, false, 1, 1},
        {"gray picture, 4:2:0 source", false, true, true, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeOptions o;
        o.width = w;
        o.height = h;
        o.quality = 97;
        o.subsample = c.subsample;
        o.gray_content = c.gray;
        // Gray cases use the fixture's own gray content instead of either pixel buffer.
        const std::string src = c.gray ? jpeg_fixture::encode(o)
                                : jpeg_fixture::encode_pixels(o, c.flat_graphic ? flat : busy);
        // -jpg-s0 keeps the gray conversion of the lossless follow-up out;
        // target 80 makes every re-encode save a tenth of the file.
        const RoadRun r = run_road(dir, src, [](default_flags& df) {
            df.jpeg_level = 0;
            df.quality = 80;
            df.quality_auto = 0;
        });
        ASSERT_EQ(r.status, 0);
        // An unchanged file would mean no re-encode happened, and the sampling checks would then
        // only test the source.
        ASSERT_NE(r.after, src);
        const Decoded out = jpeg_fixture::read(r.after);
        ASSERT_EQ(out.components.size(), c.components);
        EXPECT_EQ(out.components[0].h_samp, c.luma_samp);
        EXPECT_EQ(out.components[0].v_samp, c.luma_samp);
    }
}

// A source whose components are stored as RGB (APP14 transform 0) becomes
// YCbCr: its old APP14 must not follow, or decoders would misread colours.
// What the policy carries after the marker still follows.
TEST(LossyReencode, RgbCodedSourceDropsItsColourMarker)
{
    // Two cases: an APP13 after the dropped segment, and, with -srgb, an Exif block followed by a
    // further APP14 (rgb_marker) that must not survive either.
    const std::string dir = jpeg_fixture::temp_dir("rgbcoded");
    const Segment app13{0xED, std::string("Photoshop 3.0\0", 14) + "iptc"};
    const Segment rgb_marker{0xEE, std::string("Adobe\0\x64\0\0\0\0\0", 12)};
    struct Case {
        const char* name;
        bool srgb;
        std::vector<Segment> segments;  // after the library's own APP14
        int app13;
    };
    const Case cases[] = {
        {"segments after the dropped marker", false, {app13}, 1},
        {"-srgb: a marker right after a carried Exif", true,
         {{0xE1, jpeg_fixture::exif_with_orientation(6, false)}, rgb_marker, app13}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeOptions o;
        o.width = 96;
        o.height = 64;
        o.quality = 98;
        o.rgb_coding = true;
        o.segments = c.segments;
        const std::string src = jpeg_fixture::encode(o);
        // Guards the setup: the encoder must have written an Adobe segment for rgb_coding, or the
        // drop checked below would prove nothing.
        ASSERT_GE(count_segments(jpeg_fixture::read(src), 0xEE, "Adobe"), 1);
        const RoadRun r = run_road(dir, src, [&](default_flags& df) { df.to_srgb = c.srgb; });
        ASSERT_EQ(r.status, 0);
        ASSERT_NE(r.after, src);
        const Decoded out = jpeg_fixture::read(r.after);
        // The empty prefix means no APP14 of any kind may appear in the output, including a
        // freshly written one.
        EXPECT_EQ(count_segments(out, 0xEE), 0);
        EXPECT_EQ(count_segments(out, 0xED), c.app13);
        // 30 dB against the source's decode confirms the colours survived the change from RGB
        // coding to YCbCr.
        EXPECT_GT(psnr(system_decode(r.after), system_decode(src)), 30.0);
    }
}

TEST(LossyReencode, MetadataByStripLevel)
{
    const std::string dir = jpeg_fixture::temp_dir("metadata");
    // 3014 bytes of extended XMP, split into a chunk of 1014 bytes at offset 2000 and one of 2000
    // bytes at offset 0.
    const std::string extended = std::string(3000, 'e') + "<x:extension/>";
    // The main packet names this digest, and each extension segment carries it as its 32-character
    // GUID.
    const std::string guid = md5_hex(extended);
    const std::string main_xmp = xmp_ns + "<x:xmpmeta xmpNote:HasExtendedXMP=\"" + guid + "\"/>";
    // Each chunk holds the namespace, the GUID, the full length, its offset and then that slice of
    // the payload; substr clamps the last slice to the remaining 1014 bytes.
    auto ext_chunk = [&](size_t offset, size_t size) {
        return Segment{0xE1, ext_ns + guid + be32(uint32_t(extended.size())) +
                                 be32(uint32_t(offset)) + extended.substr(offset, size)};
    };
    // A 500-byte profile in pieces of 200, 200 and 100 bytes with distinct fills, so a misordered
    // or missing piece changes the result.
    const std::string profile = std::string(200, 'a') + std::string(200, 'b') + std::string(100, 'c');
    const Segment exif{0xE1, jpeg_fixture::exif_with_orientation(6, false)};
    const Segment app13{0xED, std::string("Photoshop 3.0\0", 14) + "iptc"};
    const Segment app14{0xEE, std::string("Adobe\0\x64\0\0\0\0\x01", 12)};
    const Segment com{0xFE, "a comment"};

    struct Case {
        const char* name;
        int strip, level;
        bool bad_icc;  // pieces 1 and 3 of 3 only
        bool exif, app13, xmp, extension, icc, app14;
    };
    // Expected outcomes by strip level and effort. Comments never survive; a profile missing piece
    // 2 drops every segment even at -nostrip; and effort 2's lossless pass keeps whatever the
    // re-encode carried.
    const Case cases[] = {
        {"-nostrip keeps everything but comments", 0, 0, false, true, true, true, true, true, true},
        {"default keeps Exif with an orientation, ICC, APP14", 1, 0, false, true, true, false,
         false, true, true},
        {"-strip keeps nothing", 2, 0, false, false, false, false, false, false, false},
        {"inconsistent ICC drops everything, -nostrip", 0, 0, true, false, false, false, false,
         false, false},
        {"inconsistent ICC drops everything, default", 1, 0, true, false, false, false, false,
         false, false},
        {"the lossless follow-up keeps what was carried, -nostrip", 0, 2, false, true, true, true,
         true, true, true},
        {"the lossless follow-up keeps what was carried, default", 1, 2, false, true, true, false,
         false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeOptions o;
        o.width = 320;
        o.height = 240;
        o.quality = 97;
        // The extension chunks are written second half first, so the output check reassembles them
        // by their offsets rather than by position.
        o.segments = {exif, app13, {0xE1, main_xmp}, ext_chunk(2000, 2000), ext_chunk(0, 2000)};
        if (c.bad_icc) {
            o.segments.push_back(icc_piece(1, 3, profile.substr(0, 200)));
            o.segments.push_back(icc_piece(3, 3, profile.substr(400)));
        } else {
            // Pieces written in the order 2, 1, 3; icc_of must still rebuild the profile from the
            // sequence bytes.
            o.segments.push_back(icc_piece(2, 3, profile.substr(200, 200)));
            o.segments.push_back(icc_piece(1, 3, profile.substr(0, 200)));
            o.segments.push_back(icc_piece(3, 3, profile.substr(400)));
        }
        o.segments.push_back(app14);
        o.segments.push_back(com);
        const std::string src = jpeg_fixture::encode(o);
        const RoadRun r = run_road(dir, src, [&](default_flags& df) {
            df.strip_level = uint8_t(c.strip);
            df.jpeg_level = uint8_t(c.level);
        });
        // Only effort 2 is expected to come out progressive.
        EXPECT_EQ(jpeg_fixture::read(r.after).progressive, c.level == 2);
        ASSERT_EQ(r.status, 0);
        ASSERT_NE(r.after, src) << "re-encoded";
        const Decoded out = jpeg_fixture::read(r.after);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.warnings, 0);
        EXPECT_EQ(count_segments(out, 0xE1, "Exif"), c.exif ? 1 : 0);
        if (c.exif) {
            const Segment* e = nullptr;
            for (const Segment& s : out.segments) if (s.marker == 0xE1 && s.data.compare(0, 4, "Exif") == 0) e = &s;
            // Byte-for-byte equal to the source's Exif block, orientation 6 included.
            EXPECT_EQ(e->data, exif.data) << "orientation 6 not applied, kept";
        }
        EXPECT_EQ(count_segments(out, 0xED), c.app13 ? 1 : 0);
        EXPECT_EQ(count_segments(out, 0xE1, xmp_ns), c.xmp ? 1 : 0);
        // Both extension chunks must be carried as two segments.
        EXPECT_EQ(count_segments(out, 0xE1, ext_ns), c.extension ? 2 : 0);
        EXPECT_EQ(icc_of(out), c.icc ? profile : std::string());
        EXPECT_EQ(count_segments(out, 0xEE), c.app14 ? 1 : 0);
        EXPECT_EQ(count_segments(out, 0xFE), 0);
        if (c.xmp) {
            // The main packet unchanged, its extension in segments of its own
            // after it, which reassemble to the digest the packet names.
            std::string packet, assembled(extended.size(), '\0');
            bool main_first = false;
            for (const Segment& s : out.segments) {
                // main_first is set on the main packet; any extension segment seen before it fails
                // the expectation.
                if (s.data.compare(0, xmp_ns.size(), xmp_ns) == 0) {
                    packet = s.data;
                    main_first = true;
                }
                if (s.data.compare(0, ext_ns.size(), ext_ns) == 0) {
                    EXPECT_TRUE(main_first);
                    const std::string& d = s.data;
                    // The offset field follows the 35-byte namespace, the 32-byte GUID and the
                    // 4-byte full length, so it sits at bytes 71 to 74, written 35 + 36 through 35
                    // + 39; the payload starts at byte 75.
                    const uint32_t at = (uint32_t(uint8_t(d[35 + 36])) << 24) | (uint8_t(d[35 + 37]) << 16) |
                                        (uint8_t(d[35 + 38]) << 8) | uint8_t(d[35 + 39]);
                    // Example: the chunk at offset 2000 holds 75 + 1014 bytes and fills bytes 2000
                    // to 3013.
                    assembled.replace(at, d.size() - 75, d.substr(75));
                }
            }
            EXPECT_EQ(packet, main_xmp);
            EXPECT_EQ(assembled, extended);
        }
    }
}

// Extension chunks whose length fields cannot be honoured. At -nostrip the main packet must
// survive while the extension is dropped.
TEST(LossyReencode, HostileExtendedXmpIsDroppedCheaply)
{
    const std::string dir = jpeg_fixture::temp_dir("hostilexmp");
    const std::string guid(32, 'A');
    const std::string main_xmp = xmp_ns + "<x xmpNote:HasExtendedXMP=\"" + guid + "\"/>";
    struct Case {
        const char* name;
        uint32_t full, offset;
    };
    const Case cases[] = {
        {"full length far beyond the file", 0xFFFFFFF0u, 0},
        {"offset past the end", 100, 0xFFFFFF00u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeOptions o;
        o.quality = 97;
        o.segments = {{0xE1, main_xmp},
                      {0xE1, ext_ns + guid + be32(c.full) + be32(c.offset) + std::string(60, 'x')}};
        const RoadRun r = run_road(dir, jpeg_fixture::encode(o), [](default_flags& df) { df.strip_level = 0; });
        EXPECT_EQ(r.status, 0);
        const Decoded out = jpeg_fixture::read(r.after);
        EXPECT_EQ(count_segments(out, 0xE1, xmp_ns), 1);
        EXPECT_EQ(count_segments(out, 0xE1, ext_ns), 0);
    }
}

// rotate=1 with orientation 8 on an 80x48 source. The output must be 48x80 and upright, without
// its Exif block, and no temporary file may remain in the work folder or beside the input.
TEST(LossyReencode, RotationIsInMemoryAndUpright)
{
    WorkFolder work("rotatework");
    const std::string dir = jpeg_fixture::temp_dir("rotate");
    EncodeOptions o;
    o.width = 80;
    o.height = 48;
    o.quality = 97;
    o.segments = {{0xE1, jpeg_fixture::exif_with_orientation(8, true)}};
    const std::string src = jpeg_fixture::encode(o);
    const RoadRun r = run_road(dir, src, [](default_flags& df) { df.rotate = 1; });
    EXPECT_EQ(r.status, 0);
    const Decoded out = jpeg_fixture::read(r.after);
    EXPECT_EQ(out.width, 48);
    EXPECT_EQ(out.height, 80);
    EXPECT_EQ(count_segments(out, 0xE1), 0) << "no orientation is carried";
    // Orientation 8: the upright picture's top-left pixel was the source's
    // top-right one.
    const jpeg_fixture::Pixels in = system_decode(src);
    const jpeg_fixture::Pixels up = system_decode(r.after);
    // Compares the output's first pixel with the source pixel at (width - 1, 0), index 79 * 3; 24
    // levels of slack cover the lossy re-encode.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(up.data[c], in.data[(in.width - 1) * 3 + c], 24);
    EXPECT_TRUE(work.files().empty());
    // Only in.jpg may remain in the input folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A turn asks for no new pixels: where a re-encode would not save a tenth
// of the file, the lossless transcode turns the picture by its blocks.
TEST(LossyReencode, RotationWithoutATenthToGainTurnsLosslessly)
{
    const std::string dir = jpeg_fixture::temp_dir("rotatelossless");
    // Default dimensions from EncodeOptions; the checks below use o.width and o.height, so they
    // follow whatever those are.
    EncodeOptions o;
    o.quality = 92;
    o.optimize = true;
    o.segments = {{0xE1, jpeg_fixture::exif_with_orientation(6, false)}};
    const std::string src = jpeg_fixture::encode(o);
    const RoadRun r = run_road(dir, src, [](default_flags& df) { df.rotate = 1; });
    EXPECT_EQ(r.status, 0);
    const Decoded in = jpeg_fixture::read(src), out = jpeg_fixture::read(r.after);
    EXPECT_EQ(out.width, o.height);
    EXPECT_EQ(out.height, o.width);
    ASSERT_EQ(out.components.size(), 3u);
    // The source's own quantisers, transposed with the blocks.
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 64; ++i) {
            // Transposed 8x8 index: the output entry at row r, column s is the source entry at row
            // s, column r. For i = 1 that is source entry 8.
            EXPECT_EQ(out.components[c].quant[i], in.components[c].quant[i % 8 * 8 + i / 8]);
        }
    }
    // The turn consumes the orientation, so no APP1 segment of any kind remains.
    EXPECT_EQ(count_segments(out, 0xE1), 0);
}

// A picture thinner than one block across the side the turn would cut
// cannot be turned by blocks: it keeps its orientation and the Exif block
// that records it, instead of coming out mirrored.
TEST(LossyReencode, PictureTooThinToTurnKeepsItsOrientation)
{
    WorkFolder work("thinwork");
    const std::string dir = jpeg_fixture::temp_dir("thin");
    EncodeOptions o;
    // Six rows is less than one 8-pixel block, and 4:4:4 keeps the block at 8, so a quarter turn
    // by blocks cannot be made.
    o.width = 64;
    o.height = 6;
    o.quality = 97;
    o.subsample = false;
    const Segment exif{0xE1, jpeg_fixture::exif_with_orientation(6, true)};
    o.segments = {exif};
    const std::string src = jpeg_fixture::encode(o);
    const RoadRun r = run_road(dir, src, [](default_flags& df) { df.rotate = 1; });
    EXPECT_EQ(r.status, 0);
    // The file still changes, being re-encoded from quality 97, while its size and Exif block
    // stay.
    ASSERT_NE(r.after, src);
    const Decoded out = jpeg_fixture::read(r.after);
    EXPECT_EQ(out.width, 64);
    EXPECT_EQ(out.height, 6);
    ASSERT_EQ(count_segments(out, 0xE1, "Exif"), 1);
    for (const Segment& s : out.segments) {
        if (s.marker == 0xE1) {
            // Every APP1 must equal the source's Exif block, so no rewritten orientation replaces
            // it.
            EXPECT_EQ(s.data, exif.data) << "orientation kept";
        }
    }
    EXPECT_GT(psnr(system_decode(r.after), system_decode(src)), 30.0);
}

// Two ways the file must stay as it was: an output no smaller than the input, with status 0, and a
// damaged input, with status 1.
TEST(LossyReencode, FailuresAndResultsNotSmallerLeaveTheFile)
{
    const std::string dir = jpeg_fixture::temp_dir("notsmaller");
    // Tiny, with optimised tables: the encoder's standard tables cost more,
    // and so do those of the transcode it gives way to at effort 0.
    EncodeOptions o;
    o.width = 16;
    o.height = 16;
    o.quality = 98;
    o.optimize = true;
    o.annex_k_tables = false;
    RoadRun r = run_road(dir, jpeg_fixture::encode(o), [](default_flags& df) { df.jpeg_level = 0; });
    EXPECT_EQ(r.status, 0);
    // output_size, as left in the flags, is at least the input size, and the file keeps its
    // original bytes.
    EXPECT_GE(r.ff.output_size, r.before.size());
    EXPECT_EQ(r.after, r.before);

    // Damaged after the first rows: the analysis passes, the decode warns.
    o = EncodeOptions();
    o.width = 256;
    o.height = 256;
    o.quality = 97;
    std::string cut = jpeg_fixture::encode(o);
    // Truncated to two thirds of its bytes, which loses the end of the entropy-coded data and the
    // end marker.
    cut.resize(cut.size() * 2 / 3);
    // The damaged file is run both without a resize and with a resize to 100; each time it must
    // fail with status 1 and stay untouched.
    for (int resize : {0, 100}) {
        r = run_road(dir, cut, [&](default_flags& df) { df.resize = uint16_t(resize); });
        EXPECT_EQ(r.status, 1) << "resize " << resize;
        EXPECT_EQ(r.after, r.before);
    }
}

// The profile's bytes; the profile is closed.
std::string profile_bytes(cmsHPROFILE p)
{
    cmsUInt32Number size = 0;
    // The first call, with a null buffer, only reports the size; the second fills a buffer of that
    // size.
    cmsSaveProfileToMem(p, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(p, &bytes[0], &size);
    // Closes p, so callers pass a handle they no longer need.
    cmsCloseProfile(p);
    return bytes;
}

// A CMYK profile made with lcms2: a device-to-Lab table of 2 points per ink,
// lightness falling with the inks, no hue.
std::string cmyk_profile()
{
    // Builds a version 4 output profile with CMYK in and Lab out, with the table written as the
    // A-to-B tag for intent 0.
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    // Two grid points per input, four inputs and three outputs: 16 nodes, each filled by the
    // sampler below.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 2, 4, 3, nullptr);
    cmsStageSampleCLut16bit(
        clut,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
            // ink is the mean of C, M and Y, and lightness is (1 - ink)(1 - k). No ink gives
            // 65535, and full K, or full C, M and Y together, gives 0.
            const double ink = (in[0] + in[1] + in[2]) / 3.0 / 65535.0, k = in[3] / 65535.0;
            out[0] = cmsUInt16Number(65535 * (1 - ink) * (1 - k));
            out[1] = out[2] = 0x8080;
            return TRUE;
        },
        nullptr, 0);
    // Version 4 tables need curves on both sides of the grid.
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(lut, cmsAT_END, clut);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(p, cmsSigAToB0Tag, lut);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipelineFree(lut);
    return profile_bytes(p);
}

std::string srgb_profile()
{
    // lcms2's built-in sRGB profile, serialised and then closed.
    return profile_bytes(cmsCreate_sRGBProfile());
}

TEST(LossyReencode, CmykFiles)
{
    // A plain -strip leaves a lone CMYK file alone with exit status 2. -strip -srgb with a CMYK
    // profile converts the file to three components, while an sRGB profile on CMYK data fails with
    // status 1.
    const std::string dir = jpeg_fixture::temp_dir("cmyk");
    auto cmyk = [](const std::string& profile) {
        EncodeOptions o;
        o.components = 4;
        o.quality = 95;
        // An empty profile means the source gets no APP2 segment at all.
        if (!profile.empty()) o.segments = {icc_piece(1, 1, profile)};
        return jpeg_fixture::encode(o);
    };
    // -strip on a lone file: left alone, exit 2.
    const std::string plain = cmyk(std::string());
    const std::string lone = dir + "/lone.jpg";
    jpeg_fixture::write_file(lone, plain);
    // run_quarn takes command-line arguments, so this case goes through argument handling rather
    // than run_road.
    EXPECT_EQ(run_quarn({"-strip", lone}), 2);
    EXPECT_EQ(jpeg_fixture::read_file(lone), plain);

    // -strip -srgb with a CMYK profile: converted, three components, no profile.
    const std::string with_profile = cmyk(cmyk_profile());
    RoadRun r = run_road(dir, with_profile, [](default_flags& df) {
        df.strip_level = 2;
        df.to_srgb = 1;
    });
    EXPECT_EQ(r.status, 0);
    Decoded out = jpeg_fixture::read(r.after);
    EXPECT_EQ(out.components.size(), 3u);
    EXPECT_EQ(count_segments(out, 0xE2), 0);
    // The profile has no hue: the converted picture is (nearly) gray.
    const jpeg_fixture::Pixels px = system_decode(r.after);
    ASSERT_EQ(px.components, 3);
    int worst = 0;
    for (size_t i = 0; i < px.data.size(); i += 3) {
        // The largest difference between red and either other channel over every pixel; 12 levels
        // allow for chroma loss in the re-encode.
        worst = std::max({worst, std::abs(px.data[i] - px.data[i + 1]), std::abs(px.data[i] - px.data[i + 2])});
    }
    EXPECT_LE(worst, 12);

    // A profile that does not describe CMYK cannot convert it: the file
    // fails instead of being read with the wrong number of samples.
    r = run_road(dir, cmyk(srgb_profile()), [](default_flags& df) {
        df.strip_level = 2;
        df.to_srgb = 1;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.after, r.before);
}

// An RGB profile with wide-gamut primaries: converting to sRGB moves
// saturated colours a long way.
std::string wide_gamut_profile()
{
    // White point and primaries given as xyY with Y of 1, with one 2.2 gamma curve used for all
    // three channels.
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.7347, 0.2653, 1.0}, {0.1152, 0.8264, 1.0}, {0.1566, 0.0177, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    return profile_bytes(p);
}

// Decoded RGB samples converted from `profile` to sRGB, as lcms2 does it.
std::vector<uint8_t> to_srgb(const std::string& profile, std::vector<uint8_t> rgb)
{
    // Perceptual intent, 8-bit RGB in and out, transformed in place. rgb is a by-value copy, so
    // the caller's vector is unchanged, and the pixel count is size / 3.
    cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    cmsDoTransform(t, rgb.data(), rgb.data(), cmsUInt32Number(rgb.size() / 3));
    cmsDeleteTransform(t);
    cmsCloseProfile(out);
    cmsCloseProfile(in);
    return rgb;
}

// Cameras and editors put other segments first: an XMP packet before the
// Exif block, a multi-picture index (MPF) before the profile. Neither hides
// the orientation or the profile from either road.
TEST(LossyReencode, SegmentsInFrontHideNeitherOrientationNorProfile)
{
    // Each case puts another segment before the one that matters, then checks Exif, ICC,
    // dimensions and pixels against the case's expected flags.
    const std::string dir = jpeg_fixture::temp_dir("segmentorder");
    const Segment exif{0xE1, jpeg_fixture::exif_with_orientation(6, false)};
    const Segment xmp{0xE1, xmp_ns + "<x:xmpmeta/>"};
    const Segment mpf{0xE2, std::string("MPF\0", 4) + std::string(40, 'm')};
    const std::string profile = wide_gamut_profile();
    struct Case {
        const char* name;
        bool xmp_first;  // else MPF then ICC
        bool lossless, rotate, srgb;
        uint8_t strip;
        // expected
        bool exif, icc, turned, converted;
    };
    // XMP is dropped in every case: strip level 1 drops it, and the one strip-0 case has no XMP in
    // its source. A turn consumes the Exif block, and -srgb converts the pixels and drops the
    // profile.
    const Case cases[] = {
        {"XMP then Exif, lossless", true, true, false, false, 1, true, false, false, false},
        {"XMP then Exif, re-encode", true, false, false, false, 1, true, false, false, false},
        {"XMP then Exif, lossless -rotate", true, true, true, false, 1, false, false, true, false},
        {"XMP then Exif, re-encode -rotate", true, false, true, false, 1, false, false, true, false},
        {"MPF then ICC, lossless", false, true, false, false, 1, false, true, false, false},
        {"MPF then ICC, re-encode", false, false, false, false, 1, false, true, false, false},
        {"MPF then ICC, re-encode -nostrip", false, false, false, false, 0, false, true, false, false},
        {"MPF then ICC, re-encode -srgb", false, false, false, true, 1, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeOptions o;
        o.width = 64;
        o.height = 48;
        o.quality = 97;
        o.pattern = 1;
        if (c.xmp_first) o.segments = {xmp, exif};
        else o.segments = {mpf, icc_piece(1, 1, profile)};
        const std::string src = jpeg_fixture::encode(o);
        const RoadRun r = run_road(dir, src, [&](default_flags& df) {
            df.lossless = c.lossless;
            df.rotate = c.rotate;
            df.to_srgb = c.srgb;
            df.strip_level = c.strip;
        });
        EXPECT_EQ(r.status, 0);
        ASSERT_NE(r.after, src);
        const Decoded out = jpeg_fixture::read(r.after);
        EXPECT_EQ(count_segments(out, 0xE1, "Exif"), c.exif ? 1 : 0);
        for (const Segment& s : out.segments) {
            if (s.marker == 0xE1 && s.data.compare(0, 4, "Exif") == 0) {
                EXPECT_EQ(s.data, exif.data);
            }
        }
        EXPECT_EQ(count_segments(out, 0xE1, xmp_ns), 0);
        EXPECT_EQ(icc_of(out), c.icc ? profile : std::string());
        EXPECT_EQ(out.width, c.turned ? 48 : 64);
        EXPECT_EQ(out.height, c.turned ? 64 : 48);
        const jpeg_fixture::Pixels before = system_decode(src), after = system_decode(r.after);
        if (c.converted) {
            // Close to lcms2's own conversion of the source, far from the source.
            jpeg_fixture::Pixels expected = before;
            expected.data = to_srgb(profile, before.data);
            // Above 27 dB against the reference conversion and below 25 dB against the unconverted
            // source, so the colours really moved.
            EXPECT_GT(psnr(after, expected), 27.0);
            EXPECT_LT(psnr(after, before), 25.0);
        } else if (!c.turned) {
            EXPECT_GT(psnr(after, before), 30.0);
        }
    }
}

// The PNG header's width, height, bit depth and colour type.
struct PngHeader {
    uint32_t width = 0, height = 0;
    int depth = 0, color_type = -1;
};
// Reads IHDR at fixed offsets: an 8-byte signature, a 4-byte length, the chunk type at 12, width
// at 16, height at 20, bit depth at 24 and colour type at 25. Input shorter than 26 bytes, or
// without IHDR there, returns zeros and colour type -1.
PngHeader png_header(const std::string& png)
{
    PngHeader h;
    if (png.size() < 26 || png.compare(12, 4, "IHDR") != 0) return h;
    auto u32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint8_t(png[at + 1]) << 16) |
               (uint8_t(png[at + 2]) << 8) | uint8_t(png[at + 3]);
    };
    h.width = u32(16);
    h.height = u32(20);
    h.depth = uint8_t(png[24]);
    h.color_type = uint8_t(png[25]);
    return h;
}

// Full path of the one work-folder file whose name starts with prefix. A second match fails the
// expectation and the later name in sorted order wins; no match gives an empty string.
std::string only_file_like(const WorkFolder& w, const std::string& prefix)
{
    std::string found;
    for (const std::string& f : w.files()) {
        if (f.compare(0, prefix.size(), prefix) == 0) {
            EXPECT_TRUE(found.empty()) << "one " << prefix << " file";
            found = w.dir + "/" + f;
        }
    }
    return found;
}

TEST(LossyReencode, ResizeGivesTheTargetSize)
{
    WorkFolder work("resizework");
    const std::string dir = jpeg_fixture::temp_dir("resize");
    struct Case {
        int w, h, resize;
        uint8_t dct_scale;
        int want_w, want_h;
    };
    // The first case reduces 4000x3000 to width 800, keeping 4:3 at 800x600, with dct_scale 4
    // expected.
    const Case cases[] = {
        {4000, 3000, 800, 4, 800, 600},
        // Thin strips: the decoder leaves a short side of 1 or 2 pixels,
        // which the resample keeps rather than skipping the resize; it
        // reduces 12 rows by 4, not 8, so that no row is dropped.
        {3000, 16, 300, 8, 300, 2},
        {3000, 12, 100, 4, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -resize=" << c.resize);
        EncodeOptions o;
        o.width = c.w;
        o.height = c.h;
        o.quality = 90;
        const std::string src = jpeg_fixture::encode(o);
        const RoadRun r = run_road(dir, src, [&](default_flags& df) { df.resize = uint16_t(c.resize); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.ff.dct_scale, c.dct_scale);
        const jpeg_fixture::Pixels p = system_decode(r.after);
        EXPECT_EQ(p.width, c.want_w);
        EXPECT_EQ(p.height, c.want_h);

        // The view of the input has the same size.
        for (const std::string& f : work.files()) fs::remove(work.dir + "/" + f);
        const RoadRun v = run_road(dir, src, [&](default_flags& df) {
            df.resize = uint16_t(c.resize);
            // preview_original writes a PNG view of the input, whose IHDR must match the size of
            // the re-encoded output.
            df.preview_original = 1;
        });
        EXPECT_EQ(v.status, 0);
        const PngHeader view = png_header(jpeg_fixture::read_file(only_file_like(work, "temp-view")));
        EXPECT_EQ(view.width, uint32_t(c.want_w));
        EXPECT_EQ(view.height, uint32_t(c.want_h));
    }
}

TEST(JpegPreview, ViewsLeaveTheInputAlone)
{
    WorkFolder work("previewwork");
    const std::string dir = jpeg_fixture::temp_dir("preview");
    EncodeOptions o;
    o.width = 1800;
    o.height = 1000;
    o.quality = 95;
    const std::string src = jpeg_fixture::encode(o);

    RoadRun r = run_road(dir, src, [](default_flags& df) { df.preview_check = 1; });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.after, src);
    EXPECT_TRUE(work.files().empty());

    r = run_road(dir, src, [](default_flags& df) { df.preview_original = 1; });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.after, src);
    const PngHeader view = png_header(jpeg_fixture::read_file(only_file_like(work, "temp-view")));
    // The expected size is the 1800x1000 source scaled to 1536 wide: 1000 * 1536 / 1800 = 853.3,
    // giving 853 rows.
    EXPECT_EQ(view.width, 1536u);
    EXPECT_EQ(view.height, 853u);
    EXPECT_EQ(view.depth, 8);
    EXPECT_EQ(view.color_type, 6) << "RGBA";

    // -preview: the result and its view go to the work folder, for the lossy
    // road and for the lossless one alike.
    for (bool lossless : {false, true}) {
        // The work folder is emptied and recreated on each pass, so each pass's files are found
        // alone.
        fs::remove_all(work.dir);
        fs::create_directories(work.dir);
        r = run_road(dir, src, [&](default_flags& df) {
            df.preview = 1;
            df.lossless = lossless;
            // The lossy pass resizes to 600 wide; the lossless one keeps 1800, and its view is
            // scaled to 1536 as above.
            df.resize = lossless ? 0 : 600;
        });
        EXPECT_EQ(r.status, 0) << lossless;
        EXPECT_EQ(r.after, src);
        const std::string result = jpeg_fixture::read_file(only_file_like(work, "temp-result-jpg"));
        const jpeg_fixture::Pixels p = system_decode(result);
        EXPECT_EQ(p.width, lossless ? 1800 : 600);
        EXPECT_EQ(png_header(jpeg_fixture::read_file(only_file_like(work, "temp-view"))).width,
                  lossless ? 1536u : 600u);
    }
}

TEST(JpegPreview, WorkersWriteViewsOfTheirOwn)
{
    // Two files processed at once on two threads with preview_original must produce two separate
    // view files in the shared work folder.
    WorkFolder work("previewworkers");
    const std::string dir = jpeg_fixture::temp_dir("previewworkers");
    std::vector<std::string> paths;
    for (int i = 0; i < 2; ++i) {
        EncodeOptions o;
        o.pattern = i;
        paths.push_back(dir + "/" + std::to_string(i) + ".jpg");
        jpeg_fixture::write_file(paths.back(), jpeg_fixture::encode(o));
    }
    std::vector<std::thread> workers;
    for (const std::string& p : paths) {
        // p is captured by value; each thread builds its own flags and ignores the status.
        workers.emplace_back([p] {
            file_flags ff = road_flags(p, [](default_flags& df) { df.preview_original = 1; });
            (void)optimize_jpeg_file(p, &ff);
        });
    }
    for (std::thread& t : workers) t.join();
    int views = 0;
    // Counts names starting with the 9-character prefix temp-view.
    for (const std::string& f : work.files()) views += f.compare(0, 9, "temp-view") == 0;
    EXPECT_EQ(views, 2);
}

}  // namespace

