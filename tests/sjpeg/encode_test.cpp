// Whole encodings judged by the JPEG library: sizes x sampling modes x
// methods, marker order and metadata limits, the matrices written, and
// failure handling.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_fixture.h"
#include "sjpeg.h"
#include "system_jpeg.h"

namespace {

// Smooth colour gradients with a little texture: compresses like a photo.
std::vector<uint8_t> Picture(int w, int h, int seed = 0)
{
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    // The seed is offset by 7 and fixed per call, so the same seed always gives the same picture
    // and encodings of it can be compared byte for byte.
    std::mt19937 rng(uint32_t(seed) + 7);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            // Waves with periods of about 37 and 29 pixels, plus noise in -4..4 shared by all
            // three channels. Red stays within 26..214, green 56..164 and blue 56..144, so the
            // uint8_t casts never wrap. At x = y = 0, red is 120 + 0 + 30 = 150 plus noise.
            const double fx = x / 37.0, fy = y / 29.0;
            const int noise = int(rng() % 9) - 4;
            p[0] = uint8_t(std::lround(120 + 60 * std::sin(fx) + 30 * std::cos(fy * 0.7)) + noise);
            p[1] = uint8_t(std::lround(110 + 50 * std::cos(fx * 0.8 + fy)) + noise);
            p[2] = uint8_t(std::lround(100 + 40 * std::sin(fy * 1.3 - fx * 0.4)) + noise);
        }
    }
    return rgb;
}

// Peak signal-to-noise ratio over every byte, with a peak of 255. b is read at each index of a.
// Identical inputs give 99 instead of a division by zero. A mean squared error of 1 gives
// 10·log10(65025) ≈ 48.1 dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double err = 0;
    for (size_t i = 0; i < a.size(); ++i) err += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
    if (err == 0) return 99.;
    return 10. * std::log10(255. * 255. * double(a.size()) / err);
}

// Fixed-point luma weights that sum to 65536. With the 32768 rounding term and a shift by 16,
// white (255, 255, 255) maps exactly to 255.
std::vector<uint8_t> Luma(const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> y(rgb.size() / 3);
    for (size_t i = 0; i < y.size(); ++i) {
        y[i] = uint8_t((19595 * rgb[3 * i] + 38469 * rgb[3 * i + 1] + 7471 * rgb[3 * i + 2] + 32768) >> 16);
    }
    return y;
}

// marker is the byte after 0xFF. SOI and the closing marker are stored with an empty payload.
struct Segment {
    int marker;
    std::string payload;  // bytes after the length field
};

// Marker segments up to SOS, then the markers after the entropy-coded data.
std::vector<Segment> Segments(const std::string& jpeg)
{
    std::vector<Segment> out;
    // Parsing starts after the two SOI bytes, which get their own entry. A segment's length field
    // counts its own two bytes, hence a payload of len - 2 and a step of 2 + len. Parsing stops
    // after SOS, because the entropy-coded data that follows has no length field.
    size_t p = 2;
    out.push_back({0xD8, ""});
    while (p + 4 <= jpeg.size() && uint8_t(jpeg[p]) == 0xFF) {
        const int marker = uint8_t(jpeg[p + 1]);
        const size_t len = (size_t(uint8_t(jpeg[p + 2])) << 8) | uint8_t(jpeg[p + 3]);
        out.push_back({marker, jpeg.substr(p + 4, len - 2)});
        p += 2 + len;
        if (marker == 0xDA) break;
    }
    // The last two bytes are taken as the closing marker (normally EOI) only when the first of
    // them is 0xFF.
    if (jpeg.size() >= 2 && uint8_t(jpeg[jpeg.size() - 2]) == 0xFF) {
        out.push_back({uint8_t(jpeg.back()), ""});
    }
    return out;
}

std::vector<int> Markers(const std::string& jpeg)
{
    // Only the marker codes, in file order, for the order checks.
    std::vector<int> m;
    for (const Segment& s : Segments(jpeg)) m.push_back(s.marker);
    return m;
}

sjpeg::EncoderParam ParamForMethod(int method, float quality)
{
    // Huffman optimisation is on for every method but 0 and 3, adaptive quantisation for 3 and up,
    // and trellis only at 7. Method 5, for example, optimises and adapts without trellis, and
    // method 8 gets the same switches as 4.
    sjpeg::EncoderParam p(quality);
    p.huffman_optimize = method != 0 && method != 3;
    p.adaptive_quantization = method >= 3;
    p.use_trellis = method == 7;
    return p;
}

// Every size, sampling mode and method is encoded at quality 90. The JPEG library must parse the
// result without warnings at the right size and sampling, and its decoded pixels must reach a PSNR
// floor. The system's libjpeg must decode it to the same floor. Sizes include 1x1 and sizes that
// are not multiples of 8 or 16, so partial edge blocks are covered.
TEST(SjpegEncode, SizesModesAndMethodsDecode)
{
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {7, 9}, {8, 8}, {17, 33}, {640, 480}};
    const int modes[] = {sjpeg::kYuvAuto, sjpeg::kYuv420, sjpeg::kYuvSharp420, sjpeg::kYuv444, sjpeg::kYuv400};
    const int methods[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (const Size& s : sizes) {
        const std::vector<uint8_t> rgb = Picture(s.w, s.h);
        for (int mode : modes) {
            for (int method : methods) {
                SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " mode " << mode << " method " << method);
                uint8_t* out = nullptr;
                const size_t n = sjpeg::EncodeToMemory(rgb.data(), s.w, s.h, 3 * s.w, &out, 90.f, method, mode);
                ASSERT_GT(n, 0u);
                const std::string jpeg(reinterpret_cast<char*>(out), n);
                // EncodeToMemory's buffer is released with delete[].
                delete[] out;
                const jpeg_fixture::Decoded d = jpeg_fixture::read(jpeg);
                ASSERT_TRUE(d.ok);
                EXPECT_EQ(d.warnings, 0);
                EXPECT_EQ(d.width, s.w);
                EXPECT_EQ(d.height, s.h);
                const bool grey = mode == sjpeg::kYuv400;  // auto stays colour on this picture
                ASSERT_EQ(d.components.size(), grey ? 1u : 3u);
                if (!grey) {
                    // The luma sampling factor is 2 both ways for auto, 4:2:0 and sharp 4:2:0 on
                    // this picture, and 1 for 4:4:4.
                    const int h = mode == sjpeg::kYuv444 ? 1 : 2;
                    EXPECT_EQ(d.components[0].h_samp, h);
                    EXPECT_EQ(d.components[0].v_samp, h);
                }
                const jpeg_fixture::Pixels px = jpeg_fixture::decode(jpeg);
                ASSERT_TRUE(px.ok);
                // A grey encoding is compared with the input's luma, not its RGB, with a floor of
                // 38 dB against 31 dB for colour.
                const double psnr = grey ? Psnr(Luma(rgb), px.data) : Psnr(rgb, px.data);
                EXPECT_GT(psnr, grey ? 38. : 31.);
                // The system's libjpeg, a decoder apart from the one the
                // tests build with, reads the same picture without a warning.
                const system_jpeg::Pixels spx = system_jpeg::djpeg(jpeg);
                ASSERT_TRUE(spx.ok);
                ASSERT_EQ(spx.width, s.w);
                ASSERT_EQ(spx.height, s.h);
                ASSERT_EQ(spx.components, grey ? 1 : 3);
                EXPECT_GT(grey ? Psnr(Luma(rgb), spx.data) : Psnr(rgb, spx.data), grey ? 38. : 31.);
            }
        }
    }
}

TEST(SjpegEncode, DefaultParamsAndAutoGrey)
{
    const std::vector<uint8_t> colour = Picture(64, 48);
    std::string out;
    ASSERT_TRUE(sjpeg::Encode(colour.data(), 64, 48, 64 * 3, sjpeg::EncoderParam(), &out));
    EXPECT_EQ(jpeg_fixture::read(out).components.size(), 3u);
    // A grey picture of at least 201 x 201 pixels becomes one component.
    std::vector<uint8_t> grey(410 * 410 * 3);
    // Each pixel has equal R, G and B, ramping through 0..250 along the buffer.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t((i / 3) % 251);
    ASSERT_TRUE(sjpeg::Encode(grey.data(), 410, 410, 410 * 3, sjpeg::EncoderParam(), &out));
    const jpeg_fixture::Decoded d = jpeg_fixture::read(out);
    EXPECT_EQ(d.components.size(), 1u);
    EXPECT_EQ(d.warnings, 0);
}

TEST(SjpegEncode, MarkerOrder)
{
    const std::vector<uint8_t> rgb = Picture(40, 24);
    sjpeg::EncoderParam p;
    p.yuv_mode = sjpeg::kYuv420;
    const std::string raw = std::string("\xFF\xE5\x00\x05" "abc", 7);
    p.app_markers = raw;
    p.exif = "exif-payload";
    p.iccp = std::string(70000, 'i');
    p.xmp = "<x:xmpmeta/>";
    std::string out;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 40, 24, 120, p, &out));
    // The raw APP bytes come first, then EXIF, then the ICC profile split over two APP2 segments
    // (70000 bytes exceed one segment's 65519), then XMP. DQT, SOF, four DHT, SOS and EOI follow.
    const std::vector<int> expected = {0xD8, 0xE5, 0xE1, 0xE2, 0xE2, 0xE1, 0xDB, 0xC0,
                                       0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0xD9};
    EXPECT_EQ(Markers(out), expected);
    // app_markers are copied verbatim right after SOI.
    EXPECT_EQ(out.compare(2, raw.size(), raw), 0);
    const std::vector<Segment> seg = Segments(out);
    EXPECT_EQ(seg[2].payload, std::string("Exif\0\0", 6) + "exif-payload");
    EXPECT_EQ(seg[3].payload.substr(0, 14), std::string("ICC_PROFILE\0\x01\x02", 14));
    // The first ICC chunk holds a 14-byte header (name, sequence 1, count 2) and 65519 profile
    // bytes. The second holds the remaining 70000 - 65519 = 4481.
    EXPECT_EQ(seg[3].payload.size(), 14u + 65519u);
    EXPECT_EQ(seg[4].payload.substr(12, 2), std::string("\x02\x02", 2));
    EXPECT_EQ(seg[4].payload.size(), 14u + 70000u - 65519u);
    // The XMP namespace header is 29 bytes including its trailing NUL.
    EXPECT_EQ(seg[5].payload, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>");
    // SOF component entries and SOS selectors of 4:2:0.
    EXPECT_EQ(seg[7].payload.substr(6), std::string("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9));
    // Three components: Y uses DC/AC tables 0/0, and the two chroma components use 1/1. Then come
    // spectral range 0..63 and approximation 0.
    EXPECT_EQ(seg[12].payload, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 10));
    // DHT order: DC 0, AC 0, DC 1, AC 1.
    EXPECT_EQ(uint8_t(seg[8].payload[0]), 0x00);
    EXPECT_EQ(uint8_t(seg[9].payload[0]), 0x10);
    EXPECT_EQ(uint8_t(seg[10].payload[0]), 0x01);
    EXPECT_EQ(uint8_t(seg[11].payload[0]), 0x11);
    EXPECT_EQ(jpeg_fixture::read(out).warnings, 0);
    const system_jpeg::Reading sys = system_jpeg::read_bytes(out);
    EXPECT_TRUE(system_jpeg::clean(sys)) << sys.text;

    // Grey: one table each.
    p.yuv_mode = sjpeg::kYuv400;
    // ResetMetadata clears the APP markers, EXIF, ICC and XMP set above, so no APP segment
    // remains.
    p.ResetMetadata();
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 40, 24, 120, p, &out));
    const std::vector<Segment> g = Segments(out);
    const std::vector<int> grey_expected = {0xD8, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA, 0xD9};
    EXPECT_EQ(Markers(out), grey_expected);
    // One 8-bit quantisation table: length 2, precision/id 1 and 64 entries make 67. SOF with one
    // component is 2 + 1 + 2 + 2 + 1 + 3 = 11. SOS with one component is 2 + 1 + 2 + 3 = 8.
    EXPECT_EQ(g[1].payload.size() + 2, 67u);
    EXPECT_EQ(g[2].payload.size() + 2, 11u);
    EXPECT_EQ(g[5].payload.size() + 2, 8u);
}

TEST(SjpegEncode, MetadataLimits)
{
    const std::vector<uint8_t> rgb = Picture(16, 16);
    struct Case {
        const char* what;
        size_t exif, xmp, iccp;
        bool ok;
        int icc_segments;
    };
    // Limits follow from the 65535 segment length less its 2 length bytes. EXIF loses 6 header
    // bytes (65527) and XMP loses 29 (65504). ICC loses 14 per segment (65519), with at most 255
    // segments because the count is one byte.
    const Case cases[] = {
        {"exif at limit", 65527, 0, 0, true, 0},
        {"exif one past", 65528, 0, 0, false, 0},
        {"xmp at limit", 0, 65504, 0, true, 0},
        {"xmp one past", 0, 65505, 0, false, 0},
        {"icc one segment", 0, 0, 65519, true, 1},
        {"icc two segments", 0, 0, 65520, true, 2},
        {"icc 255 segments", 0, 0, 255 * 65519, true, 255},
        {"icc one past", 0, 0, 255 * 65519 + 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sjpeg::EncoderParam p;
        p.exif.assign(c.exif, 'e');
        p.xmp.assign(c.xmp, 'x');
        std::string icc(c.iccp, 0);
        // Varied profile bytes make the joined comparison catch chunks that are missing or out of
        // order.
        for (size_t i = 0; i < icc.size(); ++i) icc[i] = char(i * 131 >> 3);
        p.iccp = icc;
        // out is preset, so a failed encode is seen to empty it.
        std::string out = "stale";
        EXPECT_EQ(sjpeg::Encode(rgb.data(), 16, 16, 48, p, &out), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        const jpeg_fixture::Decoded d = jpeg_fixture::read(out);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.warnings, 0);
        std::string exif, xmp, joined;
        int icc_segments = 0;
        for (const auto& s : d.segments) {
            if (s.marker == 0xE1 && s.data.compare(0, 6, std::string("Exif\0\0", 6)) == 0) exif = s.data.substr(6);
            if (s.marker == 0xE1 && s.data.compare(0, 5, "http:") == 0) xmp = s.data.substr(29);
            if (s.marker == 0xE2) {
                ++icc_segments;
                // Sequence numbers count from 1, and every segment carries the total count.
                EXPECT_EQ(uint8_t(s.data[12]), icc_segments);
                EXPECT_EQ(uint8_t(s.data[13]), c.icc_segments);
                joined += s.data.substr(14);
            }
        }
        EXPECT_EQ(exif, p.exif);
        EXPECT_EQ(xmp, p.xmp);
        EXPECT_EQ(icc_segments, c.icc_segments);
        EXPECT_TRUE(joined == icc);
    }
}

TEST(SjpegEncode, MatricesFollowTheQualityRule)
{
    const std::vector<uint8_t> rgb = Picture(48, 40);
    for (float quality : {5.f, 30.f, 50.f, 75.f, 90.f, 100.f}) {
        for (int mode : {sjpeg::kYuv420, sjpeg::kYuv444, sjpeg::kYuv400}) {
            SCOPED_TRACE(testing::Message() << "quality " << quality << " mode " << mode);
            sjpeg::EncoderParam p(quality);
            p.yuv_mode = mode;
            // With adaptation off, each written table must equal QualityMatrix for that quality
            // exactly. EstimateQuality must give back that same quality.
            p.adaptive_quantization = false;
            std::string out;
            ASSERT_TRUE(sjpeg::Encode(rgb.data(), 48, 40, 144, p, &out));
            uint8_t found[2][64];
            // FindQuantizer returns the number of tables it found.
            EXPECT_EQ(sjpeg::FindQuantizer(out, found), mode == sjpeg::kYuv400 ? 1 : 2);
            for (int t = 0; t < (mode == sjpeg::kYuv400 ? 1 : 2); ++t) {
                uint8_t expected[64];
                sjpeg::QualityMatrix(quality, t, expected);
                EXPECT_EQ(0, std::memcmp(found[t], expected, 64));
                EXPECT_EQ(sjpeg::EstimateQuality(found[t], t), quality);
            }
        }
    }
}

TEST(SjpegEncode, AdaptiveMatricesMoveWithinTheirLimits)
{
    const std::vector<uint8_t> rgb = Picture(160, 120, 3);
    sjpeg::EncoderParam p(75.f);
    p.yuv_mode = sjpeg::kYuv444;
    std::string out;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 160, 120, 480, p, &out));
    uint8_t found[2][64];
    ASSERT_EQ(sjpeg::FindQuantizer(out, found), 2);
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 64; ++i) {
            const int base = p.quant[t][i];
            // Entries 0, 1 and 8 stay at the quality matrix. The others may fall by up to 12
            // (never under 1) and rise by up to 12 for luma or 1 for chroma.
            if (i == 0 || i == 1 || i == 8) {
                EXPECT_EQ(found[t][i], base);
            } else {
                EXPECT_GE(found[t][i], std::max(1, base - 12));
                EXPECT_LE(found[t][i], base + (t == 0 ? 12 : 1));
            }
        }
    }
    // Lower limits at the matrices themselves: entries only rise.
    p.LimitToCurrentMatrices(true, 0);
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 160, 120, 480, p, &out));
    ASSERT_EQ(sjpeg::FindQuantizer(out, found), 2);
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 64; ++i) EXPECT_GE(found[t][i], p.quant[t][i]);
    }
}

TEST(SjpegEncode, TrellisIsSmallerAndDeterministicAcrossThreads)
{
    const int w = 320, h = 240;
    const std::vector<uint8_t> rgb = Picture(w, h, 11);
    std::string m3, m7;
    sjpeg::EncoderParam p3 = ParamForMethod(3, 80.f), p7 = ParamForMethod(7, 80.f);
    p3.yuv_mode = p7.yuv_mode = sjpeg::kYuv420;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), w, h, 3 * w, p3, &m3));
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), w, h, 3 * w, p7, &m7));
    // At the same quality, trellis (method 7) must give a smaller file than method 3.
    EXPECT_LT(m7.size(), m3.size());

    // outs is sized before any thread starts, so no thread's string moves. Each lambda takes i by
    // value and writes only outs[i]. All four must match the single-threaded bytes.
    std::vector<std::string> outs(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outs.size(); ++i) {
        threads.emplace_back([&, i] { (void)sjpeg::Encode(rgb.data(), w, h, 3 * w, p7, &outs[i]); });
    }
    for (auto& t : threads) t.join();
    for (const std::string& o : outs) EXPECT_TRUE(o == m7);
}

TEST(SjpegEncode, MethodsThatOnlyTradeMemoryGiveTheSameBytes)
{
    const std::vector<uint8_t> rgb = Picture(100, 70, 5);
    auto encode = [&](int method) {
        uint8_t* out = nullptr;
        const size_t n = sjpeg::EncodeToMemory(rgb.data(), 100, 70, 300, &out, 70.f, method, sjpeg::kYuv420);
        std::string s(reinterpret_cast<char*>(out), n);
        delete[] out;
        return s;
    };
    // These method pairs must produce identical bytes.
    EXPECT_TRUE(encode(1) == encode(2));
    EXPECT_TRUE(encode(4) == encode(5));
    EXPECT_TRUE(encode(4) == encode(6));
    EXPECT_TRUE(encode(7) == encode(8));
    // Trellis without Huffman optimisation is method 3.
    sjpeg::EncoderParam p = ParamForMethod(7, 70.f);
    p.yuv_mode = sjpeg::kYuv420;
    // Method 7 with Huffman optimisation turned off must give exactly method 3's bytes.
    p.huffman_optimize = false;
    std::string out;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 100, 70, 300, p, &out));
    EXPECT_TRUE(out == encode(3));
}

// Counts the bytes the encoder holds at once.
class PeakMemory : public sjpeg::MemoryManager {
public:
    void* Alloc(size_t size) override
    {
        // Each block's size is kept in sizes_ so Free can subtract it. peak_ is the highest live
        // total seen.
        void* p = std::malloc(size);
        if (p != nullptr) {
            sizes_[p] = size;
            live_ += size;
            peak_ = std::max(peak_, live_);
        }
        return p;
    }
    void Free(void* p) override
    {
        if (p == nullptr) return;
        live_ -= sizes_[p];
        sizes_.erase(p);
        std::free(p);
    }
    size_t peak_ = 0;

private:
    size_t live_ = 0;
    std::map<void*, size_t> sizes_;
};

TEST(SjpegEncode, WithoutTheCoefficientStoreTheSameBytesInLessMemory)
{
    const int w = 256, h = 192;
    const std::vector<uint8_t> rgb = Picture(w, h, 11);
    struct Case {
        int yuv_mode;
        bool huffman;
        int passes;
        size_t store;  // bytes of the whole-picture store (0: kept for the search)
    };
    // Coefficient store: 64 coefficients × 2 bytes = 128 bytes per block. For 4:2:0, each 16x16
    // macroblock has 6 blocks, so 16 × 12 × 6 × 128 = 147456 bytes. The three-pass case keeps the
    // store for the quality search, so its expected saving is 0.
    const Case cases[] = {
        {sjpeg::kYuv420, false, 1, size_t(w / 16) * (h / 16) * 6 * 128},
        {sjpeg::kYuv420, true, 1, size_t(w / 16) * (h / 16) * 6 * 128},
        {sjpeg::kYuv444, false, 1, size_t(w / 8) * (h / 8) * 3 * 128},
        {sjpeg::kYuv444, true, 1, size_t(w / 8) * (h / 8) * 3 * 128},
        {sjpeg::kYuv400, true, 1, size_t(w / 8) * (h / 8) * 128},
        {sjpeg::kYuv420, true, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.yuv_mode << " huffman " << c.huffman
                                        << " passes " << c.passes);
        // What the lossy JPEG road asks for.
        sjpeg::EncoderParam p(85.f);
        p.yuv_mode = c.yuv_mode;
        p.adaptive_quantization = true;
        p.use_trellis = true;
        p.huffman_optimize = c.huffman;
        p.passes = c.passes;
        // Target mode 1 aims at a size, here w·h/10 ≈ 4915 bytes.
        p.target_mode = 1;
        p.target_value = float(w * h) / 10;
        p.exif = "exif bytes";
        PeakMemory with_store, without_store;
        std::string a, b;
        p.memory = &with_store;
        ASSERT_TRUE(sjpeg::Encode(rgb.data(), w, h, w * 3, p, &a));
        p.memory = &without_store;
        ASSERT_TRUE(sjpeg::EncodeWithoutCoefficientStore(rgb.data(), w, h, w * 3, p, &b));
        // Both entry points must write the same bytes from the same parameters.
        EXPECT_TRUE(a == b);
        EXPECT_TRUE(system_jpeg::clean(system_jpeg::read_bytes(b)));
        if (c.store == 0) {
            EXPECT_EQ(without_store.peak_, with_store.peak_);
        } else {
            // Dropping the store must cut the peak by at least 90% of its size, about 132710 bytes
            // in the 4:2:0 cases.
            EXPECT_LE(without_store.peak_ + c.store * 9 / 10, with_store.peak_);
        }
    }
}

// Refuses room after a number of commits.
class FailingSink : public sjpeg::ByteSink {
public:
    explicit FailingSink(int allowed) : allowed_(allowed) {}
    bool Commit(size_t, size_t extra, uint8_t** room) override
    {
        // The first allowed commits get room and later ones are refused. The buffer is reused each
        // time, so written bytes are not kept.
        if (allowed_-- <= 0) return false;
        // Room for extra bytes plus one.
        buffer_.resize(extra + 1);
        *room = buffer_.data();
        return true;
    }
    bool Finalize() override { return true; }
    void Reset() override { resets_++; }
    int resets_ = 0;

private:
    int allowed_;
    std::vector<uint8_t> buffer_;
};

class FailingMemory : public sjpeg::MemoryManager {
public:
    explicit FailingMemory(int allowed) : allowed_(allowed) {}
    // The first allowed allocations succeed and later ones return null.
    void* Alloc(size_t size) override { return allowed_-- > 0 ? std::malloc(size) : nullptr; }
    void Free(void* p) override { std::free(p); }

private:
    int allowed_;
};

TEST(SjpegEncode, FailuresReturnFalseWithNothingOut)
{
    const std::vector<uint8_t> rgb = Picture(64, 64);
    sjpeg::EncoderParam p;
    std::string out = "old";
    // yuv_mode values outside the known modes are refused.
    for (int mode : {-1, 5}) {
        p.yuv_mode = mode;
        EXPECT_FALSE(sjpeg::Encode(rgb.data(), 64, 64, 192, p, &out));
        EXPECT_TRUE(out.empty());
    }
    p.yuv_mode = sjpeg::kYuv420;
    // A stride of 63 is exactly 21 pixels × 3, while 62 is one byte short of a row.
    EXPECT_TRUE(sjpeg::Encode(rgb.data(), 21, 64, 63, p, &out));
    EXPECT_FALSE(sjpeg::Encode(rgb.data(), 21, 64, 62, p, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(sjpeg::Encode(nullptr, 64, 64, 192, p, &out));
    EXPECT_FALSE(sjpeg::Encode(rgb.data(), 0, 64, 192, p, &out));
    EXPECT_FALSE(sjpeg::Encode(rgb.data(), 64, 64, 192, p, static_cast<std::string*>(nullptr)));
    // SOF holds 16-bit sizes: 65536 x 1 is refused, 65535 x 1 is written.
    std::vector<uint8_t> row(65536 * 3, 90);
    EXPECT_FALSE(sjpeg::Encode(row.data(), 65536, 1, 65536 * 3, p, &out));
    // A stride larger than a row is accepted.
    ASSERT_TRUE(sjpeg::Encode(row.data(), 65535, 1, 65536 * 3, p, &out));
    // (The JPEG library itself stops at 65500 pixels, so the frame is read here.)
    int w = 0, h = 0;
    ASSERT_TRUE(sjpeg::ReadDimensions(out, &w, &h, nullptr));
    EXPECT_EQ(w, 65535);
    EXPECT_EQ(h, 1);

    // Refusal is tried at each of the first 12 commits, and every failure must reset the sink at
    // least once.
    for (int allowed = 0; allowed < 12; ++allowed) {
        FailingSink sink(allowed);
        EXPECT_FALSE(sjpeg::Encode(rgb.data(), 64, 64, 192, p, &sink));
        EXPECT_GE(sink.resets_, 1);
    }
    struct MemoryCase {
        int method, allowed, passes;
    };
    // Allocations in order: coefficient store, then (method 7) the run-level
    // store and the block records.
    const MemoryCase memory_cases[] = {{3, 0, 1}, {7, 0, 1}, {7, 1, 1}, {7, 2, 1},
                                       {7, 0, 3}, {7, 1, 3}, {7, 2, 3}};
    for (const MemoryCase& c : memory_cases) {
        FailingMemory memory(c.allowed);
        sjpeg::EncoderParam q = ParamForMethod(c.method, 75.f);
        q.memory = &memory;
        q.passes = c.passes;
        out = "old";
        EXPECT_FALSE(sjpeg::Encode(rgb.data(), 64, 64, 192, q, &out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(SjpegEncode, OtherEntryPointsAndParameterClamps)
{
    const std::vector<uint8_t> rgb = Picture(33, 17);
    std::string a, b;
    // The quality-only overload and the EncoderParam overload into a raw buffer (stride 99 = 33 ×
    // 3) must give the same bytes.
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 33, 17, 60.f, &a));
    uint8_t* mem = nullptr;
    const size_t n = sjpeg::Encode(rgb.data(), 33, 17, 99, sjpeg::EncoderParam(60.f), &mem);
    ASSERT_GT(n, 0u);
    b.assign(reinterpret_cast<char*>(mem), n);
    delete[] mem;
    EXPECT_TRUE(a == b);
    const size_t c = sjpeg::CompressRgb(rgb.data(), 33, 17, 60.f, &mem);
    ASSERT_GT(c, 0u);
    delete[] mem;
    EXPECT_EQ(sjpeg::EncoderVersion(), 0x000100);

    // A zero matrix entry counts as 1; out-of-range bias and passes are clamped.
    sjpeg::EncoderParam p(80.f);
    p.adaptive_quantization = false;
    p.quant[0][5] = 0;
    p.quantization_bias = 100000;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 33, 17, 99, p, &a));
    uint8_t found[2][64];
    ASSERT_EQ(sjpeg::FindQuantizer(a, found), 2);
    EXPECT_EQ(found[0][5], 1);
    EXPECT_EQ(jpeg_fixture::read(a).warnings, 0);
    p.quantization_bias = -7;
    // A negative bias and negative passes still give a file that reads without warnings.
    p.passes = -3;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 33, 17, 99, p, &a));
    EXPECT_EQ(jpeg_fixture::read(a).warnings, 0);
}

TEST(SjpegEncode, QualitySearchMeetsASizeTarget)
{
    const int w = 256, h = 192;
    const std::vector<uint8_t> rgb = Picture(w, h, 9);
    for (int method : {4, 7}) {
        SCOPED_TRACE(method);
        sjpeg::EncoderParam p = ParamForMethod(method, 75.f);
        p.yuv_mode = sjpeg::kYuv420;
        std::string single;
        ASSERT_TRUE(sjpeg::Encode(rgb.data(), w, h, 3 * w, p, &single));
        p.passes = 25;
        p.target_mode = 1;
        // The search aims at 60% of the single-pass size with 25 passes. The result must land
        // within 10% of that target.
        p.target_value = float(single.size()) * 0.6f;
        p.tolerance = 3.f;
        std::string out;
        ASSERT_TRUE(sjpeg::Encode(rgb.data(), w, h, 3 * w, p, &out));
        EXPECT_EQ(jpeg_fixture::read(out).warnings, 0);
        EXPECT_NEAR(double(out.size()), double(p.target_value), 0.1 * p.target_value);
    }
    // A PSNR target: higher target, more bytes.
    sjpeg::EncoderParam p;
    p.yuv_mode = sjpeg::kYuv444;
    p.passes = 8;
    p.target_mode = 0;
    std::string low, high;
    p.target_value = 30.f;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), w, h, 3 * w, p, &low));
    p.target_value = 42.f;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), w, h, 3 * w, p, &high));
    // Target mode 0 aims at a PSNR, so the 42 dB run must be larger than the 30 dB run.
    EXPECT_LT(low.size(), high.size());
}

TEST(SjpegEncode, SearchHookSetupAndUpdate)
{
    sjpeg::EncoderParam p(75.f);
    p.qmin = 50.f;
    p.qmax = 40.f;
    sjpeg::SearchHook hook;
    // With qmin 50 above qmax 40, qmax is raised to 50 and q is clamped from 75 into [50, 50].
    ASSERT_TRUE(hook.Setup(p));
    EXPECT_EQ(hook.qmin, 50.f);
    EXPECT_EQ(hook.qmax, 50.f);
    EXPECT_EQ(hook.q, 50.f);
    p.qmin = -5.f;
    p.qmax = 150.f;
    ASSERT_TRUE(hook.Setup(p));
    // Bounds are clamped to 0..100, and q stays at the parameter's 75.
    EXPECT_EQ(hook.qmin, 0.f);
    EXPECT_EQ(hook.qmax, 100.f);
    EXPECT_EQ(hook.q, 75.f);
    p.target_value = 1000.f;
    p.tolerance = 5.f;
    ASSERT_TRUE(hook.Setup(p));
    EXPECT_FALSE(hook.Update(2000.f));  // too big: bisect down
    // 2000 is twice the 1000 target, so q bisects between qmin 0 and 75, giving 37.5.
    EXPECT_EQ(hook.q, 37.5f);
    // 1040 is 4% over the target, within the 5% tolerance, so the search ends.
    EXPECT_TRUE(hook.Update(1040.f));   // within 5%
}

}  // namespace

namespace {

// Proposes quality 30, then 90, and never ends the search itself.
class TwoQualities : public sjpeg::SearchHook {
public:
    // Records each pass's measure, stores it in value and always proposes 90. The encoder's pass
    // count alone ends the search.
    bool Update(float result) override
    {
        results.push_back(result);
        value = result;
        q = 90.f;
        return false;
    }
    std::vector<float> results;
};

TEST(SjpegEncode, QualitySearchWritesTheClosestPass)
{
    const std::vector<uint8_t> rgb = Picture(96, 64, 4);
    sjpeg::EncoderParam p(90.f);
    p.yuv_mode = sjpeg::kYuv444;
    p.adaptive_quantization = false;
    std::string q90;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 96, 64, 288, p, &q90));

    TwoQualities hook;
    // The first pass runs at the parameter's own quality.
    p.SetQuality(30.f);  // the hook's first quality
    p.search_hook = &hook;
    p.passes = 2;
    p.target_mode = 1;
    p.target_value = float(q90.size());
    std::string out;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 96, 64, 288, p, &out));
    ASSERT_EQ(hook.results.size(), 2u);
    // The quality-30 pass measures smaller than the quality-90 pass.
    EXPECT_LT(hook.results[0], hook.results[1]);
    // The second pass is the closer one: its matrices and bytes are written,
    // and the size it measured is the stream's, header estimate aside.
    EXPECT_TRUE(out == q90);
    EXPECT_EQ(hook.q, 90.f);
    EXPECT_NEAR(hook.value, float(out.size()), 0.02f * float(out.size()));

    // A PSNR measure of a picture quantised without error is 99 dB.
    const std::vector<uint8_t> flat(64 * 64 * 3, 77);
    sjpeg::EncoderParam f(100.f);
    sjpeg::SearchHook plain;
    f.search_hook = &plain;
    f.passes = 2;
    // target_mode is left at its default, which the check below reads as a PSNR measure.
    f.target_value = 99.f;
    ASSERT_TRUE(sjpeg::Encode(flat.data(), 64, 64, 192, f, &out));
    EXPECT_EQ(plain.value, 99.f);
}

}  // namespace

namespace {

TEST(SjpegEncode, StandardTablesMatchTheJpegLibrary)
{
    // The JPEG library writes the standard tables when it does not optimise.
    jpeg_fixture::EncodeOptions o;
    o.optimize = false;
    // Four DHT tables are expected from the library's unoptimised output.
    const jpeg_fixture::Decoded ref = jpeg_fixture::read(jpeg_fixture::encode(o));
    ASSERT_EQ(ref.dht_tables.size(), 4u);

    const std::vector<uint8_t> rgb = Picture(32, 32);
    sjpeg::EncoderParam p = ParamForMethod(0, 75.f);
    p.yuv_mode = sjpeg::kYuv420;
    std::string out;
    ASSERT_TRUE(sjpeg::Encode(rgb.data(), 32, 32, 96, p, &out));
    std::vector<std::vector<uint8_t>> ours;
    for (const Segment& s : Segments(out)) {
        if (s.marker == 0xC4) ours.emplace_back(s.payload.begin(), s.payload.end());
    }
    ASSERT_EQ(ours.size(), 4u);
    // Same tables, whatever order each writer chose for its segments.
    for (const auto& table : ours) {
        bool found = false;
        // Tables match when their whole DHT payloads (class/id byte, counts and symbols) are
        // equal.
        for (const auto& r : ref.dht_tables) found = found || r == table;
        EXPECT_TRUE(found) << "table class/id " << int(table[0]);
    }
}

}  // namespace
