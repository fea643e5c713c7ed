#pragma once
// PNG optimiser: the road of one PNG or animated PNG file, and the pixel
// operations that the other roads borrow.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

struct file_flags;
struct MirtPNGPaletteOrder;
enum class icc_space : uint8_t;
namespace mirtpng {
class State;
}

// What the road of one PNG or animation takes at most, measured per road,
// effort and colour type (bench/memory_peaks.sh holds it against the peak),
// from the inspected file: its dimensions, frames, colour type and size.
[[nodiscard]] memory_need png_memory_need(const file_flags* ff, const mirtpng::State& state, size_t file_bytes);

// Runs the road of one PNG file described by *ff and returns its status byte
// (also left in ff->status).
uint8_t optimize_png_file(const std::string& path, file_flags* ff);

// ===========================================================================
// Pixel analysis and pixel operations
//
// Images are byte vectors of width x height pixels, rows top to bottom. Unless
// a function says otherwise the pixels are 8-bit RGBA and the counts come from
// *ff (width, height, pixel_count, channels). A function never reads or writes
// past the vector: a buffer shorter than the record says is treated as holding
// only the whole pixels it has.
// ===========================================================================

// ---------------------------------------------------------------------------
// Image statistics. None of them changes a pixel.

// Clears is_gray at the first (visible, unless no_alpha) pixel with R, G, B
// not all equal.
void detect_gray(const std::vector<uint8_t>& pixels, file_flags* ff);
// Adds to non_opaque_count and transparent_count; sets nearly_opaque and
// single_alpha_value.
void analyze_alpha(const std::vector<uint8_t>& pixels, file_flags* ff);
// Distinct RGBA values at a stride of channels bytes, stopping above
// color_count_limit (the count is then limit + 1). 0 when memory runs out.
void count_colors(const std::vector<uint8_t>& pixels, file_flags* ff);
// Colours that a 256-colour quantisation at quality 90 would keep; 0 when
// memory runs out.
uint16_t count_quantized_colors(const std::vector<uint8_t>& pixels, const file_flags* ff);
// Neighbour statistics, percentages and the few-colour, photographic,
// alpha-dominant and channel-dominance decisions. Needs color_count set.
void analyze_colors(const std::vector<uint8_t>& pixels, file_flags* ff);

// ---------------------------------------------------------------------------
// Mode and colour decisions, called in this order around the statistics.

// Sets plte_size (from the decoded state's palette), color_class,
// color_count_limit, count_colors_ignore_alpha and color_count.
void decide_color_class(const std::vector<uint8_t>& pixels, const mirtpng::State& state, file_flags* ff);
void decide_keep_transparency(file_flags* ff);
// Clears the colour-management and alpha options that no longer apply.
void adjust_color_options(file_flags* ff);
// Only when png_mode is automatic: sets png_mode to 1, 2 or 3 and mode_score.
void choose_png_mode(const std::vector<uint8_t>& pixels, file_flags* ff);

// ---------------------------------------------------------------------------
// Colour quantiser.

// Picks at most max_colors (1..256) palette entries among the colours of the
// width x height RGBA image and maps every pixel to the nearest one.
// Count only: returns the number of entries and writes nothing (index and
// palette may be null). Otherwise index must hold width x height bytes and
// palette 4 x max_colors bytes; returns 4 x the number of entries.
// Returns 0 (never a valid result) for an empty image, max_colors 0, a short
// index buffer or when memory runs out. Deterministic for a given input.
// Fully transparent pixels are one colour, unless keep_transparent: then their
// colours are quantised like visible ones, only ever onto fully transparent
// entries, and visible colours never onto those (0 when max_colors cannot
// hold both kinds).
uint16_t quantize_colors(const uint8_t* rgba, std::vector<uint8_t>* index, uint8_t* palette, uint32_t width,
                         uint32_t height, uint16_t max_colors, uint8_t quality, uint8_t channel_weighting,
                         uint8_t animated, bool count_only, bool keep_transparent = false);
// Step for a value: 1023 up to 1, 1024 / value - 1 (integer division) up to
// 1024, 0 above.
int quantizer_step(int value);

// ---------------------------------------------------------------------------
// Lanczos-3 resampler: the only image scaler. One object per thread; it
// caches filters, contributor lists and buffers between calls.

// Coefficient rows of one scale: one row per phase (1001 phases), each row
// taps x channels floats, aligned to 16 bytes.
struct lanczos_filter {
    int taps = 0;
    double kernel_u = 0;
    double kernel_w = 0;
    double support = 0;
    int radius = 0;
    int phases = 1000;
    int row_stride = 0;  // floats per row: taps x channels rounded up to 4
    int channels = 0;
    // Rows are stored in blocks of up to 256 (fewer when rows are very long,
    // so a wide kernel does not allocate rows it never uses).
    std::vector<std::vector<float>> blocks;
    std::vector<float*> aligned;
    int rows_per_block = 256;
    int block_index = 0;
    int rows_in_block = 0;
    std::vector<const float*> phase_rows;  // 1001 entries, null until computed
    double cached_lobes = 0;
    double cached_scale = 0;
    int cached_channels = 0;

    // Builds the kernel for scale s unless it is already the cached one;
    // returns true when it was rebuilt.
    bool build(double scale, int channels);
    // The row of phase ph (0..1000), computed on first use.
    const float* row(int phase);
};

struct lanczos_contributor {
    uint64_t byte_offset;   // of the first source pixel in the padded line (floats x 4)
    const float* weights;   // coefficient row
    int first;              // index of the first source pixel in the padded line
};

// Where each destination position of one axis reads the source.
struct resample_axis {
    int pad_before = 0;
    int pad_after = 0;
    std::vector<lanczos_contributor> contributors;
    int cached_source = -1;
    int cached_destination = -1;
    double cached_offset = 0;
    const lanczos_filter* cached_filter = nullptr;

    void invalidate() { cached_source = -1; }
    void prepare(int source_size, int destination_size, double offset, lanczos_filter* filter);
};

struct lanczos_resampler {
    lanczos_resampler() = default;
    // The aligned pointers point into the object's own buffers.
    lanczos_resampler(const lanczos_resampler&) = delete;
    lanczos_resampler& operator=(const lanczos_resampler&) = delete;

    std::vector<float> intermediate;  // destination height x padded source width samples
    float* intermediate_aligned = nullptr;
    std::vector<float> column;        // the source rows (as floats) that one destination row reads
    float* column_aligned = nullptr;
    lanczos_filter vertical_filter;
    lanczos_filter horizontal_filter;
    resample_axis vertical_axis;
    resample_axis horizontal_axis;

    // Scales an interleaved 8-bit image of channels (1..4) samples per pixel.
    // A stride of 0 or less means packed rows; scales of 0 mean source size /
    // destination size; offsets move the sampling grid. Source and
    // destination may be the same buffer. Throws std::bad_alloc.
    void resample(const uint8_t* source, int source_width, int source_height, int source_stride,
                  uint8_t* destination, int destination_width, int destination_height, int destination_stride,
                  int channels, double scale_x = 0, double scale_y = 0, double offset_x = 0,
                  double offset_y = 0);
};

// ---------------------------------------------------------------------------
// Resize and smoothness probe.

// Shrinks the image in place to the resize target (or the preview target of
// preview_tall / preview_wide), keeping the aspect ratio. An animation's
// frame_count frames, stacked top to bottom, are sized by one frame's sides
// and each resampled on its own, its edges clamped inside the frame. Updates width, height, pixel_count and resize (0 when
// nothing was done) and shrinks the vector to the new pixel count x channels.
// The short side of a thin image may not shrink, or may round to 0: by
// default the image is then left as it is; with `thin_sides_kept` it is
// scaled all the same whenever its longer side is above the target and a
// side shrinks, the short side keeping its length or becoming 1 pixel (the
// roads of files; a strip far longer than its target is first averaged in
// boxes, which bounds the resampler's filter rows).
// Throws std::bad_alloc.
void resize_image(std::vector<uint8_t>& pixels, file_flags* ff, bool thin_sides_kept = false);
// Sets smooth_gradients for images of at least 589,824 pixels whose 64 x 64
// thumbnail is smooth and that have at most 149,998 colours (sets
// color_count_limit and color_count on the way). Throws std::bad_alloc.
void probe_smoothness(const std::vector<uint8_t>& pixels, file_flags* ff);

// ---------------------------------------------------------------------------
// Transparent-pixel colour fills: only R, G, B of pixels with alpha 0 change.
// With no_alpha those colours are part of the picture: every fill (and the
// key colour) leaves them alone, and no encoder may predict over them.

// True when the colours under fully transparent pixels must be kept (no_alpha).
bool transparent_colors_kept(const file_flags* ff);
// Turns off the encoder's recolouring of transparent pixels where they are kept.
void keep_transparent_colors(mirtpng::State& state, const file_flags* ff);

// Every transparent pixel (stride channels) gets (r, g, b).
void set_transparent_rgb(std::vector<uint8_t>& image, uint8_t r, uint8_t g, uint8_t b, const file_flags* ff);
// The colour of the nearest visible pixel in the row (right first, then left).
void fill_transparent_from_neighbors(std::vector<uint8_t>& image, const file_flags* ff);
// Colours decaying from the left and averaged with the row above.
void fill_transparent_average(std::vector<uint8_t>& image, const file_flags* ff);
// Black, then horizontal copies, then brightening from above and below; used
// before resampling so transparent edges do not darken.
void fill_transparent_sweep(std::vector<uint8_t>& image, const file_flags* ff);

// ---------------------------------------------------------------------------
// Grayscale, sharpening, alpha flattening, black/white snapping.

// Converts every coloured pixel to gray (gray_mode 1 weighted, other modes
// gamma-weighted; a gray_mode of 0 becomes 1) in four parallel sections and
// clears keep_icc. Allocates nothing.
void convert_to_gray(std::vector<uint8_t>& image, file_flags* ff);
// One section's work: pixels [first, end) of bytes_per_pixel bytes each.
void convert_range_to_gray(uint8_t* pixels, unsigned bytes_per_pixel, size_t first, size_t end, uint8_t gray_mode);
// Plus-shaped sharpening of strength ff->sharpen, in place. packed_rgb: 3
// bytes per pixel (JPEG road), else RGBA.
void sharpen_pixels(std::vector<uint8_t>& pixels, const file_flags* ff, bool packed_rgb);
// Composites every pixel that is not opaque onto white; alpha becomes 255.
void flatten_alpha(std::vector<uint8_t>& image, const file_flags* ff);
// Nearly black pixels become black and nearly white ones white.
void snap_black_white(std::vector<uint8_t>& image, const file_flags* ff);
// Recursive (infinite-impulse-response) Gaussian blur of an 8-bit image of
// width x height pixels with channels interleaved samples each, every channel
// on its own; edges continue their edge value. Returns the blurred samples
// as floats (same layout), or nothing for an empty image or a sigma below 0.5,
// where the recursion's coefficients stop being a low-pass filter. Throws
// std::bad_alloc.
std::vector<float> gaussian_blur_recursive(const uint8_t* pixels, uint32_t width, uint32_t height,
                                           unsigned channels, double sigma);
// A smoother form of the reduced-precision pass, in place on RGBA: pixels with
// alpha below 3 become transparent black, transparent pixels take the colours
// of their row neighbours, R, G and B values from 1 to 254 are smoothed by the
// recursive blur at sigma 0.5, and alpha values from 1 to 254 move onto a grid
// of step 3 around the mean of the left and upper neighbours' (new) alphas.
// Throws std::bad_alloc.
void posterize_rgba_smooth(std::vector<uint8_t>& image, const file_flags* ff);

// ---------------------------------------------------------------------------
// Key colour, round trip, ICC-to-sRGB.

// Gives every fully transparent pixel one RGB colour that no opaque pixel
// has (black for a gray image). The random phase draws from a generator that
// restarts with every call, so the choice depends only on the image.
// Changes nothing where transparent colours are kept.
void choose_key_color(std::vector<uint8_t>& pixels, const file_flags* ff);
// Encodes the pixels as RGBA with stored blocks and decodes them back, so the
// encoder's recolouring of transparent pixels stays in the buffer. Returns the
// codec's result (also in ff->status); on failure pixels, width and height are
// left as they were. Restores automatic colour choice and block type 2.
[[nodiscard]] uint8_t round_trip_pixels(std::vector<uint8_t>& pixels, std::vector<uint8_t>& scratch,
                                        mirtpng::State& state, const MirtPNGPaletteOrder& order,
                                        file_flags* ff);
// Converts the pixels to sRGB through the ICC profile embedded in the PNG at
// path and clears keep_icc. Gray images (is_gray) stay gray. False, with the
// pixels and keep_icc unchanged, when the file, its profile or the transform
// cannot be read or made: the caller fails the file, since its colour
// description is dropped with "-srgb".
[[nodiscard]] bool convert_png_to_srgb(const std::string& path, std::vector<uint8_t>& pixels, file_flags* ff);

// ===========================================================================
// Encodings: deflate hooks and presets, lossless trials, fast lossless,
// posterisation, palette encoding, filter types of an encoded PNG.
//
// A function that encodes empties its output vector and fills it with a whole
// PNG; it returns the codec result (0 success, 1 or a codec error number),
// also left in ff->status. A failed encode leaves the output empty: a result
// is usable only when the status is 0 and png_trial_size() gives it a size.
// ===========================================================================

struct MirtPNGState;
struct MirtPNGCompressSettings;

// ---------------------------------------------------------------------------
// Deflate hooks: MirtPNGDeflateCallback members, raw DEFLATE into a malloc'd
// buffer the codec frees. Nonzero (83) when memory runs out or the compressor
// fails. The settings argument is read only by png_deflate_zopfli.

unsigned png_deflate_level_0(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_1(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_2(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_3(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_4(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_5(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_6(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_7(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_8(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_9(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_10(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_11(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_12(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_13(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_77(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_80(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_88(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const MirtPNGCompressSettings* settings);
unsigned png_deflate_level_89(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const MirtPNGCompressSettings* settings);
// The exhaustive optimiser with the parameters that the compressor presets
// stored in settings->optimizer.
unsigned png_deflate_zopfli(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                            const MirtPNGCompressSettings* settings);

// ---------------------------------------------------------------------------
// Selectors and presets. They write the state's callback, filter strategy or
// the order record, and the matching file_flags fields; they never fail.

// Binds the deflator hook of a level code (1-13, 77, 80, 88, 89; any other
// code binds level 0); deflate_level := code, compressor_kind := deflator.
void select_deflate_level(uint8_t code, MirtPNGState& state, file_flags* ff);
// Filter strategy 3..13 as given, any other code LFS_NONE; filter_strategy := code.
void select_filter_strategy(uint8_t code, MirtPNGState& state, file_flags* ff);
// Fills the fields that the preset code names; the others are kept.
void select_palette_order(uint8_t code, MirtPNGPaletteOrder* order);
// Filter strategy from effort, colour class, size and extra_trial; also
// filter_strategy and best_filter_strategy.
void select_filter_preset(MirtPNGState& state, file_flags* ff);
// Compressor of the posterise and palette roads.
void select_lossy_compressor(MirtPNGState& state, file_flags* ff);
// Compressor of the lossless roads: the quick one for trial encodes (trial
// true) or the strong one for the final encode.
void select_lossless_compressor(bool trial, MirtPNGState& state, file_flags* ff);
// Binds the optimiser at level and iterations, threads = inner_threads.
void select_zopfli_compressor(uint8_t level, uint8_t iterations, MirtPNGState& state, file_flags* ff);
// Palette budget of a resized image on the palette road (png_mode 3 only).
void set_palette_budget(file_flags* ff);
// color_class from the last encode's colour type (from_encoder) or from the
// PNG's own; types other than 0, 2, 3, 4 count as 6.
void color_class_from_state(bool from_encoder, const MirtPNGState& state, file_flags* ff);
// Sets parallel_trials: a single input, at least 2 inner threads, 16,385 to
// 16,777,216 pixels, not gray, not a palette class below 90,000 pixels.
void decide_parallel_trials(file_flags* ff);

// ---------------------------------------------------------------------------
// Trial results.

// The size of an encode as trials compare it: its byte count when the codec
// result is 0 and the bytes are a whole PNG (signature, IHDR first, an IDAT,
// IEND last, every chunk inside the buffer); otherwise png_no_size, which
// loses every comparison.
constexpr uint32_t png_no_size = UINT32_MAX;
uint32_t png_trial_size(const std::vector<uint8_t>& png, unsigned codec_result);
// Signature, IHDR first, at least one IDAT, IEND last, chunks inside the buffer.
bool is_whole_png(const std::vector<uint8_t>& png);
// True when png decodes to width x height pixels equal to rgba (8-bit RGBA);
// with ignore_transparent_rgb the colour of pixels whose alpha is 0 on both
// sides may differ.
bool png_matches_rgba(const std::vector<uint8_t>& png, const std::vector<uint8_t>& rgba, uint32_t width,
                      uint32_t height, bool ignore_transparent_rgb);

// ---------------------------------------------------------------------------
// Encodings of the PNG road (and the APNG road for posterisation and the
// palette PNG). image is 8-bit RGBA of ff->width x ff->height.

class rgba_reference;

// Lossless trials at efforts above 0 (png_mode 1). The image may come back
// with the colours of fully transparent pixels changed, or replaced by the
// decode of a trial (same visible pixels, width and height updated). On
// failure (status 1) the output is empty and the image keeps its visible
// pixels.
[[nodiscard]] uint8_t encode_lossless(std::vector<uint8_t>& output, std::vector<uint8_t>& image, file_flags* ff);
// Lossless encoding at effort 0 with the road's inspect/decode state. The
// image keeps its visible pixels (only fully transparent colours may change)
// and is left in place for later steps. No exception leaves any encoding:
// running out of memory fails the file (status 83, output empty).
[[nodiscard]] uint8_t encode_lossless_fast(std::vector<uint8_t>& output, std::vector<uint8_t>& image,
                                           mirtpng::State& state, file_flags* ff);
// Moves every channel onto a grid of the quality's step around a local
// prediction, with error diffusion; values 0 and 255 never change. In place.
void posterize_rgba(std::vector<uint8_t>& image, const file_flags* ff);
// posterize_rgba, then one entropy-filtered encode with the lossy compressor.
[[nodiscard]] uint8_t encode_posterized(std::vector<uint8_t>& output, std::vector<uint8_t>& image, file_flags* ff);
// Whether a lossy result of lossy_size bytes stands against the lossless
// encoding of the same picture (png_no_size for either: none came out). It
// must save a clear share, a tenth, of the lossless size: losing quality must
// buy size, and a later run over a file written lossy, whose lossless
// encoding lies close to it, keeps its pixels instead of losing more.
bool lossy_result_stands(uint64_t lossy_size, uint64_t lossless_size);
// The lossless encoding a lossy result competes with: fills out and the
// record it is given (a copy of the mode choice's record, which it may
// replace), leaving the encode's status there.
using lossless_rival = std::function<void(std::vector<uint8_t>& out, file_flags* ff)>;
// The automatic mode's lossy encoding (png_mode 2 or 3) of pixels, kept only
// where lossy_result_stands against the caller's lossless rival (the encoding
// -lossless writes for the file); otherwise the rival's result, with
// *lossless set. One quick lossless encode of reference (the same pixels)
// measures the lossy result first; the rival runs only where the lossy result
// does not clearly beat it or the input. pixels is used up. *ff ends as the
// winning encoding left it.
[[nodiscard]] uint8_t encode_lossy_or_lossless(std::vector<uint8_t>& output, std::vector<uint8_t>& pixels,
                                               const rgba_reference& reference, uint64_t input_size, bool* lossless,
                                               const lossless_rival& rival, file_flags* ff);
// Palette road: encode_palette_png with compressed blocks.
[[nodiscard]] uint8_t encode_palette(std::vector<uint8_t>& output, std::vector<uint8_t>& image, file_flags* ff);
// Quantises to at most palette_budget colours and writes the quantiser's
// palette and indices as an 8-bit palette PNG (stored DEFLATE blocks when
// uncompressed); falls back to a lossless RGBA encode (png_level := 1) when the
// quantiser kept at most 48 of more than 7,168 colours.
uint8_t encode_palette_png(std::vector<uint8_t>& output, std::vector<uint8_t>& image, bool uncompressed,
                           file_flags* ff);
// Quantises the image as the palette road does and rewrites every pixel with
// its palette colour (RGB 0 where that colour is fully transparent). False,
// image unchanged, when the palette came out too coarse (the road's lossless
// fallback) or no palette came out. Throws std::bad_alloc.
bool quantize_in_place(std::vector<uint8_t>& image, const file_flags* ff);
// The same on an opaque copy (fully transparent pixels black): pixels take
// their palette colour and keep their own alpha.
bool quantize_opaque_in_place(std::vector<uint8_t>& image, const file_flags* ff);

// ---------------------------------------------------------------------------
// Filter types of an encoded PNG: 0 success, 1 any failure (nothing appended).

// One list per Adam7 pass (seven) or one for a non-interlaced image: the
// filter type byte of every scanline, top to bottom.
[[nodiscard]] uint8_t read_pass_filter_types(std::vector<std::vector<uint8_t>>* passes,
                                             const std::vector<uint8_t>& png);
// Appends one filter type per image row (row_count rows). An interlaced image
// takes even rows from pass 6 and odd rows from pass 7; one whose pass 6 is
// shorter than that needs (one pixel wide) fails.
[[nodiscard]] uint8_t read_row_filter_types(std::vector<uint8_t>* rows, const std::vector<uint8_t>& png,
                                            uint32_t row_count);

// ===========================================================================
// Chunk inspection, output assembly and preview files.
// ===========================================================================

// Checks the header and walks the chunks once: dimensions, animation, ICC
// profile, PLTE and tRNS lengths, and the orientation of the first eXIf chunk
// (exif_orientation; keep_exif when it is not 1 and "-strip" was not given).
// Refuses (status 1) empty or broken files, images above 16383 x 16383
// pixels, 16-bit images under "-lossless" and broken chunk sequences. Returns
// the status it also stores.
[[nodiscard]] uint8_t inspect_png_chunks(const std::vector<uint8_t>& input, mirtpng::State& state, file_flags* ff);
// The colour space that an iCCP chunk's profile declares (whole: the chunk's
// length, type, data and CRC, all inside the caller's buffer); other when the
// profile's header cannot be inflated; none when the memory to inflate it
// ran out.
[[nodiscard]] std::optional<icc_space> iccp_profile_space(const uint8_t* chunk, uint64_t whole);
// The orientation (1..8) that an eXIf chunk's data, a TIFF structure in
// either byte order, gives in IFD0; 0 when it has none or is damaged.
uint8_t tiff_orientation(const uint8_t* data, uint64_t length);
// After decoding a palette PNG with tRNS: trns_size := the number of palette
// entries that are not opaque.
void count_palette_alpha(const mirtpng::State& state, file_flags* ff);

// An exact copy of an RGBA image that a lossless result is checked against.
// Above plain_limit bytes it is held deflated (the fast compressor's level 1)
// in pieces of piece_bytes, so keeping it beside the working pixels costs
// little and a check unpacks one piece at a time.
class rgba_reference {
public:
    static constexpr uint64_t plain_limit = uint64_t{1} << 24;
    static constexpr uint64_t piece_bytes = uint64_t{1} << 22;

    rgba_reference() = default;
    // Throws std::bad_alloc when memory runs out.
    explicit rgba_reference(const std::vector<uint8_t>& rgba);
    uint64_t size() const { return size_; }
    // The image's bytes [offset, offset + n), valid until the next call; null
    // when the span leaves the image, crosses from one piece into the next,
    // or its piece does not unpack. Not for use by two threads at once.
    const uint8_t* bytes(uint64_t offset, uint64_t n) const;
    // The whole image into out; false when a piece does not unpack.
    [[nodiscard]] bool unpack(std::vector<uint8_t>& out) const;

private:
    uint64_t size_ = 0;
    std::vector<uint8_t> plain_;
    std::vector<std::vector<uint8_t>> pieces_;
    mutable std::vector<uint8_t> unpacked_;
    mutable uint64_t unpacked_index_ = UINT64_MAX;
};

// What the output step checks a result against and what the views show.
struct png_output_sources {
    // Pixels (ff's width x height, RGBA) that a lossless result must decode
    // to, alpha and the colour of every visible pixel; null for lossy results.
    const rgba_reference* lossless_reference = nullptr;
    // The decoded input, shown by "-preview-original" (taken by the call).
    std::vector<uint8_t>* original = nullptr;
    uint32_t original_width = 0;
    uint32_t original_height = 0;
    // No option changed the picture (no resize, gray conversion, flattening,
    // sharpening or sRGB conversion): the input's own image data show it.
    bool input_pixels_kept = false;
};

// Decodes a result with a fresh codec state: true when it gives ff's width x
// height and, with a reference, the reference's visible pixels. The decoded
// RGBA pixels go to *decoded when it is given.
bool check_png_result(const std::vector<uint8_t>& png, const rgba_reference* lossless_reference,
                      const file_flags* ff, std::vector<uint8_t>* decoded);
// Puts the input's kept chunks (by keep_icc, keep_exif, strip_level and
// to_srgb) into the encoder's bare stream in output. eXIf goes before the
// image data. bKGD, sBIT and hIST are kept only when the colour type, bit
// depth and palette are unchanged. False when either chunk walk breaks off
// or a kept chunk's CRC does not match (then *damaged is set when given);
// output is then unchanged.
[[nodiscard]] bool assemble_png_chunks(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                                       const file_flags* ff, bool* damaged = nullptr);
// The input's chunks that say how the picture is shown (iCCP, sRGB, gAMA,
// cHRM, and eXIf for the orientation) that a rewrite keeps, by the same rules
// as assemble_png_chunks for a result of colour type output_color_type: whole
// chunks in input order, appended to out; all belong before the image data.
// False when the chunk walk breaks off, or when one of them has a CRC that
// does not match (then *damaged is set when given).
[[nodiscard]] bool collect_display_chunks(const std::vector<uint8_t>& input, uint8_t output_color_type,
                                          const file_flags* ff, std::vector<uint8_t>* out,
                                          bool* damaged = nullptr);
// The input's chunks that make its picture (its critical chunks, tRNS, and an
// animation's acTL, fcTL and fdAT) in their order, with after_ihdr inserted
// right after IHDR: the input without its other ancillary chunks. False, out
// empty, when the walk breaks off before IEND or one of them has a CRC that
// does not match.
[[nodiscard]] bool input_picture_chunks(const std::vector<uint8_t>& input, const std::vector<uint8_t>& after_ihdr,
                                        std::vector<uint8_t>* out);
// The colour types (bit 1 << type; 0 any) a result may take so that the
// profile it will carry still fits it: an RGB profile RGB, RGBA or palette, a
// gray profile (of a gray image) gray or gray with alpha.
uint32_t profile_color_types(const file_flags* ff);
// True when PNG colour type t is among profile_color_types(ff).
bool profile_allows(const file_flags* ff, unsigned t);
// The road's last step: assembly, then the preview files, or the checked
// result replaces path through the safe replace when it is smaller than the
// input and longer than 37 bytes. With sources.input_pixels_kept the input's
// own image data with the kept chunks stand as a candidate beside the result.
// A broken walk, a failed check or a failed write sets status 1; a kept chunk
// whose CRC does not match leaves the file with status 2. Returns the status.
uint8_t assemble_png_output(const std::string& path, const std::vector<uint8_t>& input,
                            std::vector<uint8_t>& output, const png_output_sources& sources, file_flags* ff);
// "-preview": the checked result as temp-result-png.png; a view image (the
// result's decode, or the decoded input with "-preview-original"; scaled down
// when taller than 1024 or wider than 1536) as temp-view.png, both in
// local_app_data_dir(). Status 1 when the folder is missing or a file cannot
// be written.
void write_png_previews(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                        const png_output_sources& sources, file_flags* ff);
