#pragma once
// The system's libjpeg as an independent judge of JPEG files: runs
// system_jpeg_reader (built beside the tests) and parses what it prints.
#include <string>
#include <vector>

namespace system_jpeg {

struct Reading {
    bool ok = false;            // decoded to the end, coefficients and pixels
    long warnings = -1;         // corrupt-data warnings of both passes
    int width = 0, height = 0, components = 0;
    bool progressive = false;
    std::vector<std::string> coefficients;  // per component: sampling, quantisers, coefficients
    std::string pixels;                     // digest of the decoded samples
    std::string text;                       // the reader's whole output, for messages
};

Reading read(const std::string& path);

// Writes the bytes to a temporary file and reads that.
Reading read_bytes(const std::string& jpeg);

// Samples as the system's djpeg writes them (gray stays one component); not
// ok when djpeg fails or warns.
struct Pixels {
    bool ok = false;
    int width = 0, height = 0, components = 0;
    std::vector<unsigned char> data;
};
Pixels djpeg(const std::string& jpeg);

// A clean decode: no error and no warning.
inline bool clean(const Reading& r) { return r.ok && r.warnings == 0; }

// Same frame, quantisers and coefficients (so the same picture).
inline bool same_coefficients(const Reading& a, const Reading& b)
{
    return a.ok && b.ok && a.width == b.width && a.height == b.height && a.components == b.components &&
           a.coefficients == b.coefficients;
}

}  // namespace system_jpeg
