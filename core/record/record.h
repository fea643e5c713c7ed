#pragma once
// The per-file record: the working record of one file, which the driver
// builds from the run's options and every road reads and writes, and the
// codes it holds. It stands below the roads and the driver.

#include <cstdint>

// ---------------------------------------------------------------------------
// Codes held in the per-file record.

// Level of change allowed for one file. The JPEG road uses the same byte,
// where lossless means "lossless transcoding only".
enum class png_mode : uint8_t {
    automatic = 0,  // decided by the image analysis
    lossless = 1,
    posterize = 2,  // RGBA with reduced colour precision
    palette = 3,    // palette quantisation
};

// The PNG colour type aimed at, numbered as in the PNG format.
enum class color_class : uint8_t {
    gray = 0,
    rgb = 2,
    palette = 3,
    gray_alpha = 4,
    rgba = 6,
};

// Colour space of a PNG's embedded ICC profile: which colour types may carry it.
enum class icc_space : uint8_t {
    other = 0,  // no profile, an unreadable header or another space: any type
    rgb = 1,    // RGB, RGBA and palette
    gray = 2,   // gray and gray with alpha
};

// Deflate back end bound to the PNG encoder; unset until the presets choose one.
enum class compressor_kind : uint8_t {
    unset = 0,
    deflator = 1,  // fast multi-level compressor at file_flags::deflate_level
    zopfli = 2,    // exhaustive block-parallel optimiser
};

// Values of file_flags::status. Any other nonzero value is an error number of
// the PNG codec that the PNG road stored.
enum file_status : uint8_t {
    status_done = 0,               // done, whether or not the file was rewritten
    status_failed = 1,             // refused or failed
    status_metadata_skipped = 2,   // a JPEG left alone by its metadata policy
};

// ---------------------------------------------------------------------------
// The working record of one file, owned by the worker processing it and passed
// by pointer through the road of the file's type. Parallel sections inside a
// file work on private copies.
struct file_flags {
    uint8_t apng_enabled;
    uint8_t preview;
    uint8_t preview_original;
    uint8_t preview_check;
    uint8_t preview_unsupported;    // an animated PNG met a preview option
    uint8_t inner_threads;
    uint8_t single_input;
    uint8_t parallel_trials;        // run the encoding trials in parallel sections
    uint32_t input_size;            // bytes a rewrite must beat
    uint32_t output_size;           // bytes of the new encoding
    uint8_t status;                 // file_status or a PNG codec error number
    uint32_t width;                 // pixels
    uint32_t height;                // pixels; an animated PNG's frames stacked
    uint32_t pixel_count;           // width * height
    uint8_t channels;               // bytes per pixel of the working image
    ::color_class color_class;
    uint8_t png_level;              // 0..4, 255 = not given (acts as highest)
    uint8_t jpeg_level;             // 0..4, 255 = not given
    ::png_mode png_mode;
    uint8_t quality;                // 1..100
    uint8_t quality_auto;           // no "-q=" was given
    uint8_t mode_score;
    uint32_t trial_size_a;
    uint32_t trial_size_b;
    uint32_t best_trial_size;
    float trial_size_ratio;
    uint16_t palette_budget;        // most colours a palette quantisation may keep
    ::compressor_kind compressor_kind;
    uint8_t deflate_level;          // level code of the fast compressor's callback
    uint8_t zopfli_level;
    uint8_t zopfli_iterations;
    uint8_t zopfli_threads;
    uint8_t second_trial_won;
    uint8_t extra_trial;
    uint32_t extra_trial_pixel_limit;
    uint8_t filter_strategy;
    uint8_t best_filter_strategy;
    uint8_t is_apng;
    uint8_t critical_chunk_count;   // IHDR, first IDAT and IEND counted
    uint32_t frame_count;           // fcTL chunks
    uint16_t plte_size;             // PLTE length, then palette entries or 0
    uint16_t trns_size;             // tRNS length, then non-opaque palette entries
    uint8_t dct_scale;              // JPEG decoding scale denominator 1, 2, 4 or 8
    uint8_t exif_orientation;       // 1..8
    uint8_t has_icc;
    ::icc_space profile_space;      // of the iCCP profile; other when unreadable
    uint8_t is_gray;                // every (visible) pixel has R = G = B
    uint8_t no_alpha;
    uint8_t keep_transparency;
    uint8_t single_alpha_value;     // all non-opaque pixels share one alpha
    uint64_t non_opaque_count;      // pixels with alpha != 255
    uint64_t transparent_count;     // pixels with alpha 0
    uint8_t nearly_opaque;          // no pixel has alpha <= 250
    uint8_t count_colors_ignore_alpha;
    uint32_t color_count_limit;
    uint32_t color_count;           // limit + 1 means "more than the limit"
    uint64_t stat_edge_count;
    uint64_t stat_smooth_pct;       // percentages 0..100
    uint64_t stat_changed_pct;
    uint64_t stat_flat_pct;
    uint64_t stat_extreme_pct;
    uint64_t stat_black_white_pct;
    uint64_t stat_tint_a_pct;
    uint64_t stat_tint_b_pct;
    uint8_t alpha_pct;              // at least 1 when any pixel is not opaque
    uint8_t changed_pct_threshold;
    uint8_t channel_dominance;      // 0 none, 1 or 2
    uint8_t smooth_gradients;
    uint8_t few_colors;
    uint8_t photographic;
    uint8_t alpha_dominant;
    uint8_t gray_mode;
    uint8_t to_srgb;
    uint8_t sharpen;
    uint8_t flatten_to_white;
    uint16_t resize;                // longer side in pixels, 0 = none
    uint8_t resampled;              // the pixels are a resize's blends, no palette's colours yet
    uint8_t preview_tall;
    uint8_t preview_wide;
    uint8_t rotate;
    uint8_t strip_level;            // 0 keep all metadata, 1 default, 2 strip all
    uint8_t keep_icc;
    uint8_t keep_exif;
    uint8_t chroma_subsampled;
    uint8_t force_write;            // the lossless JPEG transcoder writes even a larger result
};

// Whether the options asked a road for other pixels than the input's:
// flattening onto white, a gray conversion or sharpening (as `options`, the
// record before the road's analysis, sets them), a resize that changed the
// size, or a conversion to sRGB that was made. Where none was asked, the
// input's own coded picture shows the result as well, and a lossy result has
// to earn its loss.
bool new_pixels_asked(const file_flags& options, bool resized, bool converted_to_srgb);
