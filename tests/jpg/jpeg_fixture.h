#pragma once
// Test helpers around the JPEG library: make JPEG files from generated
// pictures, and read a file back as coefficients, pixels and segments so that
// tests can judge results independently of the code under test.
#include <cstdint>
#include <string>
#include <vector>

namespace jpeg_fixture {

struct Segment {
    int marker;  // 0xE0..0xEF for APPn, 0xFE for COM
    std::string data;
};

struct EncodeOptions {
    int width = 64;
    int height = 48;
    int components = 3;  // 1 gray, 3 YCbCr, 4 CMYK, others unknown colour space
    int quality = 85;
    bool subsample = true;      // 4:2:0 when three components, else 4:4:4
    bool progressive = false;   // library's standard progressive script
    bool spectral_only = false; // progressive: one DC scan, then one AC scan per component
    bool optimize = false;      // optimised Huffman tables (sequential)
    bool annex_k_tables = true; // plain scaled Annex K quantisers
    bool gray_content = false;  // three-component picture with R = G = B
    bool rgb_coding = false;    // three components stored as RGB (flagged by APP14)
    int pattern = 0;            // picture content selector
    int restart_rows = 0;       // an RST marker after every so many MCU rows, 0 none
    int restart_mcus = 0;       // an RST marker after every so many MCUs, 0 none
    std::vector<Segment> segments;  // written after SOI, in this order
};

// A deterministic picture of w x h pixels with `components` samples each.
std::vector<uint8_t> make_pixels(int w, int h, int components, bool gray_content, int pattern);

std::string encode(const EncodeOptions& o);
std::string encode_pixels(const EncodeOptions& o, const std::vector<uint8_t>& pixels);

struct Component {
    int id, h_samp, v_samp;
    int width_in_blocks, height_in_blocks;
    std::vector<uint16_t> quant;         // natural order
    std::vector<int16_t> coefficients;   // block after block, row by row
};

struct Decoded {
    bool ok = false;
    long warnings = 0;
    int width = 0, height = 0;
    int color_space = 0;  // J_COLOR_SPACE of the file
    bool progressive = false;
    int scans = 0;        // SOS markers in the stream
    std::vector<Component> components;
    std::vector<Segment> segments;  // every APPn and COM, in file order
    std::vector<std::vector<uint8_t>> dht_tables;  // raw DHT payloads
};

// Coefficients, header facts and segments of a JPEG stream.
Decoded read(const std::string& jpeg);

// Pixels as the library decodes them (gray stays one component).
struct Pixels {
    bool ok = false;
    int width = 0, height = 0, components = 0;
    std::vector<uint8_t> data;
};
Pixels decode(const std::string& jpeg);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// A fresh empty folder under the system's temp folder.
std::string temp_dir(const std::string& name);

// An APP1 Exif payload carrying only an orientation entry.
std::string exif_with_orientation(int orientation, bool big_endian);

// Natural order of each coefficient in zigzag order.
constexpr uint8_t zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

}  // namespace jpeg_fixture
