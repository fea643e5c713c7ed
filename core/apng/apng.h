#pragma once
// APNG optimiser: the road of one animated PNG file. The frames are decoded to
// full canvases, stacked into one tall image that the PNG optimiser's analysis
// and pixel operations reduce, split again, merged where equal, lowered to the
// smallest exact colour type and written back with per-frame difference
// rectangles whose dispose and blend operations are chosen by trial
// compression.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct file_flags;

// Most bytes that all frames of one animation may take as 8-bit RGBA
// canvases (frames x width x height x 4). A larger animation fails its file
// before the memory is taken.
constexpr uint64_t apng_max_canvas_bytes = uint64_t(512) << 20;

// Most frames one animation may have, counting a hidden default image; a
// longer one fails its file. Frame counts are 32-bit throughout (the per-file
// record's fcTL count, the stacked-image resize and split), so a count never
// wraps to match a walk cut short.
constexpr uint32_t apng_max_frames = 65535;

// ---------------------------------------------------------------------------
// Road.

// Optimises the animated PNG at path: the input is replaced (through the
// platform's safe replace) only by a strictly smaller, verified result. scratch
// is the caller's byte buffer, used as working space and left empty. Returns
// the status byte, also left in ff->status: 0 done (replaced or not), 1 failed,
// otherwise a PNG codec error number. Takes the process-wide APNG lock, so at
// most one animation is optimised at a time.
uint8_t optimize_apng_file(const std::string& path, std::vector<uint8_t>& scratch, file_flags* ff);

// ---------------------------------------------------------------------------
// Frame loader and stacked image.

// One composed animation frame: a full canvas of 8-bit RGBA.
struct loaded_frame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_pixel = 4;
    uint32_t delay_num = 1;
    uint32_t delay_den = 10;
    std::vector<uint8_t> pixels;  // width x height x 4, rows top to bottom
};

// Result of load_apng_frames.
enum apng_load_result : int {
    apng_load_nothing = -1,      // not an APNG we can read, or no frame composed
    apng_load_hidden_first = 0,  // frame 0 is a default image outside the animation
    apng_load_all_animated = 1,  // every frame belongs to the animation
};

// Walks the file's chunks, decodes every frame with libpng's progressive
// reader and composes it onto the canvas as a viewer would (dispose and blend
// operations). A walk that meets a damaged chunk stops there and keeps the
// frames composed so far. num_plays is left alone when there is no acTL.
// Ancillary chunks other than tRNS never reach the frame readers.
// Never loads more than apng_max_canvas_bytes of canvases or more than
// apng_max_frames + 1 frames (the caller sees the shortened count).
[[nodiscard]] int load_apng_frames(const std::string& path, std::vector<loaded_frame>* frames,
                                   uint32_t* num_plays);

// Feeds bytes (one chunk, or the signature) to a libpng progressive reader
// (libpng's png_structp and png_infop). Returns 0 when they were taken, 1 when
// the reader or its info is missing or libpng raised an error on them; the
// error is caught here, and the reader must not be fed again after it.
struct png_struct_def;
struct png_info_def;
[[nodiscard]] int apng_decoder_feed(png_struct_def* png, png_info_def* info, uint8_t* data, size_t length);

// Writes the frames one below the other as one 8-bit RGBA PNG (level 2,
// run-length strategy, no filters) and sets width, height (of the stack) and
// pixel_count in *ff. False when the file cannot be written.
[[nodiscard]] bool write_stacked_png(const std::string& path, const std::vector<loaded_frame>& frames,
                                     file_flags* ff);

// One frame after the read-back, in the colour type the stacked image was
// written in (8-bit samples).
struct apng_frame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_pixel = 0;  // 1 to 4
    uint32_t color_type = 0;       // PNG colour type 0, 2, 3, 4 or 6
    int32_t palette_count = 0;
    int32_t trns_count = 0;
    uint8_t palette[256][3];
    // Palette: the alpha of each entry. Gray: (0, level). RGB: (0, R, 0, G,
    // 0, B), the 16-bit values of the tRNS chunk.
    uint8_t trns[256];
    uint32_t delay_num = 1;
    uint32_t delay_den = 10;
    std::vector<uint8_t> pixels;  // width x height x bytes_per_pixel

    apng_frame();
    uint8_t* row(uint32_t y) { return pixels.data() + size_t(y) * width * bytes_per_pixel; }
    const uint8_t* row(uint32_t y) const { return pixels.data() + size_t(y) * width * bytes_per_pixel; }
};

// Delay of one frame, as a fraction of a second.
struct frame_delay {
    uint32_t num = 1;
    uint32_t den = 10;
};

// Reads the stacked PNG at path back and cuts it into frame_count frames that
// carry the given delays (one per frame). Gray below 8 bits is expanded with
// its tRNS level scaled alike; palettes below 8 bits are unpacked. Returns 0,
// or 1 when the file cannot be read, holds 16-bit samples, or its height is
// not a multiple of frame_count.
[[nodiscard]] int read_stacked_frames(const std::string& path, uint32_t frame_count,
                                      const std::vector<frame_delay>& delays, std::vector<apng_frame>* frames,
                                      uint32_t* color_type);

// ---------------------------------------------------------------------------
// Frame merging and colour-type reduction. The colour description (bytes per
// pixel, colour type, palette, tRNS) is common to all frames; every function
// keeps it equal in every record.

// Drops each frame (from index start on) whose pixels equal the next frame's
// and adds its delay to that frame. A delay denominator of 0 counts as 100.
// Two frames are not merged when their summed delay does not fit the 16-bit
// fields of fcTL. first_sources, when given, receives for every frame that
// stays the index it had before the merge (its run ends where the next starts).
void merge_identical_frames(std::vector<apng_frame>& frames, size_t start,
                            std::vector<uint32_t>* first_sources = nullptr);
// Sums two delays (num / den) as the merge does; false when the sum does not
// fit the 16-bit fcTL fields.
[[nodiscard]] bool sum_delays(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t* num, uint32_t* den);
// Colour types 4 and 6: fully transparent pixels get colour 0.
void clear_transparent_colors(apng_frame& frame);
// Converts all frames to the smallest exact colour type: gray with alpha, RGB
// or gray with a transparent key, or palette. allowed_types (bit 1 << colour
// type; 0 any) keeps to the types a kept profile fits: a step to another type
// is passed over for the next smallest allowed one. With keep_transparent the
// colours under fully transparent pixels count as exactly as the visible ones
// (no key replaces them).
void reduce_frame_color_type(std::vector<apng_frame>& frames, uint32_t allowed_types = 0,
                             bool keep_transparent = false);
// Gives gray and RGB frames without a tRNS key an unused colour as key.
void choose_transparent_key(std::vector<apng_frame>& frames);
// Up-conversions of the whole list, exact like the reductions. Each returns
// false and changes nothing when the frames are not of a type it takes, a
// frame's buffer is short or a palette index has no entry.
// Gray to RGB; a gray key becomes the same gray as RGB key.
[[nodiscard]] bool convert_gray_to_rgb(std::vector<apng_frame>& frames);
// Gray to gray with alpha: key pixels get alpha 0, the others 255.
[[nodiscard]] bool convert_gray_to_gray_alpha(std::vector<apng_frame>& frames);
// Gray, RGB, palette or gray with alpha to RGBA, a key or the palette alphas
// giving the alpha; RGBA frames are left as they are.
[[nodiscard]] bool convert_to_rgba(std::vector<apng_frame>& frames);
// The colour type every frame has, or -1 when they differ or there are none.
int common_color_type(const std::vector<apng_frame>& frames);
// True when both frames have the same size, pixel size and pixel bytes.
bool same_frame_pixels(const apng_frame& a, const apng_frame& b);

// ---------------------------------------------------------------------------
// Writer.

// Row filtering of the frame data: adaptive per-row filters (measured with
// the filtered trial stream), optionally Average only; otherwise None.
struct apng_write_options {
    uint8_t use_filters = 0;
    uint8_t average_only = 0;
    // Whole chunks written as they are right after IHDR (the input's colour
    // description and orientation); none when null.
    const std::vector<uint8_t>* after_ihdr = nullptr;
    // Every frame must show its colours under fully transparent pixels too.
    uint8_t keep_transparent_colors = 0;
};

// Writes the animation to path: signature, IHDR, acTL (more than one frame),
// PLTE, tRNS, then per frame its fcTL and data (a hidden default image as IDAT
// without fcTL), IEND. One frame gives a plain PNG. Frame data are compressed
// by png_level (fast compressor levels 8-10 for efforts 0-2, the exhaustive
// optimiser above). Sets width, height and pixel_count in *ff to one frame.
// Returns 0, or 1 when the file cannot be written or a frame cannot be
// compressed (nothing usable is then left at path).
[[nodiscard]] int write_apng(const std::string& path, const std::vector<apng_frame>& frames, uint32_t num_plays,
                             uint32_t hidden_frame_count, file_flags* ff, const apng_write_options& options);
