#pragma once
// Test-side APNG tools, independent of the code under test: a writer of
// animations with stored DEFLATE blocks, a renderer that plays a file back
// (libpng's sequential reader per frame, composition done here), and a
// validator of the chunk stream.

#include <cstdint>
#include <string>
#include <vector>

namespace apngfx {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint32_t w = 0, h = 0, x = 0, y = 0;
    uint16_t delay_num = 1, delay_den = 10;
    uint8_t dispose = 0, blend = 0;
    // One sample per byte for depths up to 8 (packed by the writer), two
    // big-endian bytes per sample for depth 16.
    Bytes raw;
};

struct Anim {
    uint32_t width = 0, height = 0;
    uint8_t color_type = 6, depth = 8;
    bool interlace = false;
    Bytes palette;  // RGB triples
    Bytes trns;     // tRNS chunk data as written
    uint32_t num_plays = 0;
    bool hidden_default = false;
    Bytes default_raw;  // the hidden default image, width x height
    std::vector<Frame> frames;
};

// Samples per pixel of a PNG colour type.
unsigned channels_of(uint8_t color_type);
Bytes build_apng(const Anim& anim);

// Chunk-level helpers for damaged files.
struct Chunk {
    std::string type;
    Bytes data;
};
std::vector<Chunk> split_chunks(const Bytes& file);  // stops at the first chunk that does not fit
Bytes join_chunks(const std::vector<Chunk>& chunks);  // signature + chunks with correct CRCs
// Where the nth (from 1) chunk of the type starts in file; past the last
// whole chunk when there are fewer.
size_t chunk_offset(const Bytes& file, const std::string& type, int nth);

struct Rendered {
    bool ok = false;
    std::string error;
    uint32_t width = 0, height = 0;
    uint32_t num_plays = 0;
    bool animated = false;        // acTL present
    bool has_hidden = false;      // default image outside the animation
    Bytes hidden_image;           // RGBA
    std::vector<Bytes> frames;    // RGBA canvases in play order
    std::vector<std::pair<uint32_t, uint32_t>> delays;
};
Rendered render(const Bytes& file);
// RGBA as it shows: fully transparent pixels become transparent black.
Bytes visible_pixels(const Bytes& rgba);

// Frames with consecutive equal (visible) canvases merged and delays summed;
// fully transparent pixels count as transparent black.
struct Timeline {
    std::vector<Bytes> frames;
    std::vector<std::pair<uint64_t, uint64_t>> delays;  // reduced fractions
};
Timeline timeline(const Rendered& r);
// Empty when both play the same; else what differs.
std::string compare_playback(const Rendered& a, const Rendered& b);

// Empty when the chunk stream is sound: CRCs, IHDR first and IEND last,
// acTL count = fcTL count, fcTL/fdAT sequence 0..n-1, rectangles inside the
// canvas, every frame's zlib stream valid, of the rectangle's size and with
// the smallest window that covers a whole frame.
std::string validate_apng(const Bytes& file);

// A fresh folder under the temporary folder, removed with its contents.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    size_t entry_count() const;
};

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);

}  // namespace apngfx
