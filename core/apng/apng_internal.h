#pragma once
// Shared inside the APNG optimiser: field, file, libpng and frame-record
// helpers, canvas composition and the frame-difference trials the writer runs
// for every transition.

#include <png.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "apng.h"
#include "libpng_structs.h"

// Stores v as the four big-endian bytes of a PNG field.
inline void set_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Reads the four big-endian bytes of a PNG field.
inline uint32_t read_be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Bytes per pixel of an 8-bit PNG colour type; 0 for a type that is none.
inline uint32_t channels_of_type(uint32_t color_type)
{
    switch (color_type) {
    case 0: case 3: return 1;
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
    }
}

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_handle = std::unique_ptr<FILE, file_closer>;

// Gives f the colour description of from: pixel size, colour type, palette and tRNS.
inline void copy_color_description(apng_frame& f, const apng_frame& from)
{
    f.bytes_per_pixel = from.bytes_per_pixel;
    f.color_type = from.color_type;
    f.palette_count = from.palette_count;
    f.trns_count = from.trns_count;
    memcpy(f.palette, from.palette, sizeof f.palette);
    memcpy(f.trns, from.trns, sizeof f.trns);
}

// Composes w x h pixels of the raw frame (rows of raw_stride bytes) onto the
// canvas at (x, y): blend_op 0 copies, 1 blends OVER. 8-bit RGBA.
void compose_frame(uint8_t* canvas, size_t canvas_stride, const uint8_t* raw, size_t raw_stride, uint8_t blend_op,
                   uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// One trial of the op table, indexed 2 x dispose_op + blend_op.
struct frame_op {
    const uint8_t* image = nullptr;  // whole frame whose rectangle was compressed
    uint64_t size = 0;               // trial bytes; meaningless unless valid
    uint32_t x = 0, y = 0, w = 0, h = 0;
    bool valid = false;
    bool filtered = false;
};

// The transparent key of the frames' colour type.
struct transparent_key {
    bool exists = false;
    uint8_t bytes[4] = {0, 0, 0, 0};  // the pixel value that is fully transparent
    uint8_t alpha[256];               // one-byte pixels: the alpha of each value
};

// Working state of one animation's difference encoding.
struct frame_diff_state {
    uint32_t width = 0, height = 0, bpp = 0;
    uint8_t use_filters = 0;
    uint8_t average_only = 0;
    uint8_t keep_transparent_colors = 0;  // a colour change under alpha 0 is a change
    z_stream stream_a{};  // default strategy, unfiltered trials
    z_stream stream_b{};  // Z_FILTERED, filtered trials
    bool a_ready = false, b_ready = false;
    std::vector<uint8_t> sink;                 // trial output, overwritten: only the counts matter
    std::vector<uint8_t> rows[5];              // one candidate row per filter type, type byte first
    frame_op ops[6];
    transparent_key key;

    frame_diff_state() = default;
    frame_diff_state(const frame_diff_state&) = delete;
    frame_diff_state& operator=(const frame_diff_state&) = delete;
    ~frame_diff_state();
};

transparent_key derive_transparent_key(const apng_frame& first);

// Sets up the trial streams and row buffers; false when a stream cannot be made.
[[nodiscard]] bool init_frame_diff(frame_diff_state* s, uint32_t width, uint32_t height, uint32_t bpp,
                                   const apng_write_options& options);

// Filters the rows [y, y + h) of the rectangle starting x_bytes into the row
// (row_bytes wide) of image (full frame rows), writing type byte plus data per
// row to out, or into the selected trial stream when out is null. False when
// the stream fails.
[[nodiscard]] bool filter_rect_rows(frame_diff_state* s, const uint8_t* image, size_t x_bytes, size_t row_bytes,
                                    uint32_t y, uint32_t h, uint8_t* out);

// Compresses the rectangle in a fast trial and fills ops[k].
void trial_compress_op(frame_diff_state* s, const uint8_t* image, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       int k);

// Finds the rectangle where next differs from canvas and tries it with blend
// SOURCE (op 2d) and, when every changed pixel is opaque and a key exists,
// with blend OVER (op 2d + 1) on over_image.
void find_change_rect(frame_diff_state* s, const uint8_t* canvas, const uint8_t* next, uint8_t* over_image, int d);

// Index of the smallest valid op; op 0 wins ties, then the lower index.
int choose_best_op(const frame_diff_state& s);

// Sets the rectangle of a full frame to the key (dispose BACKGROUND).
void clear_to_key(const frame_diff_state& s, uint8_t* image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
