#pragma once
// Batch driver: the run's option record, the per-file working record shared
// by every road, and the steps that turn a command line into per-file work.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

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
// The run's option record: built once by main, copied by value into every
// file worker, never changed afterwards. Field order and widths are fixed.
struct default_flags {
    uint8_t png_enabled;          // "-no-png" -> 0
    uint8_t jpeg_enabled;         // "-no-jpeg" -> 0
    uint8_t apng_enabled;         // "-no-apng" -> 0; consulted by nothing
    uint8_t webp_enabled;         // "-no-webp" -> 0; WebP is never rewritten anyway
    uint8_t preview;              // write preview files instead of rewriting inputs
    uint8_t preview_original;     // also write a view of the decoded input
    uint8_t preview_check;        // stop each road after its inspection
    uint8_t preview_unsupported;  // no option; initial value of the per-file flag
    uint8_t not_quiet;            // "-quiet"/"-q" -> 0
    uint8_t inner_threads;        // threads used inside one file
    uint8_t worker_threads;       // file workers started by main, at least 1
    uint8_t process_level;        // "-process=" 0..4, 255 = invalid value
    uint8_t single_input;         // one input argument and no directory entry
    uint8_t keep_mtime;           // "-notime": a smaller file keeps its mtime
    uint8_t png_level;            // "-png-sN" effort 0..4, 255 = not given
    uint8_t jpeg_level;           // "-jpg-sN" effort 0..4, 255 = not given
    uint8_t lossless;             // "-lossless"/"-l"
    uint16_t quality;             // "-q=" 1..100, 65535 = invalid value
    uint8_t quality_auto;         // 0 once any "-q=" was given
    uint8_t no_alpha;             // "-noalpha"
    uint8_t gray_mode;            // no option
    uint8_t to_srgb;              // "-srgb"
    uint8_t sharpen;              // no option
    uint8_t flatten_to_white;     // no option
    uint16_t resize;              // "-resize=" 24..4096 (longer side), 0 = none, 65535 = invalid
    uint8_t rotate;               // "-rotate": JPEG rotated to its Exif orientation
    uint8_t strip_level;          // 0 keep all metadata, 1 default, 2 strip all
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

// Fills every field of *ff with its initial value (both sizes = file_size)
// and returns ff.
file_flags* init_file_flags(file_flags* ff, const default_flags& df, uint32_t file_size);

// Whether the options asked a road for other pixels than the input's:
// flattening onto white, a gray conversion or sharpening (as `options`, the
// record before the road's analysis, sets them), a resize that changed the
// size, or a conversion to sRGB that was made. Where none was asked, the
// input's own coded picture shows the result as well, and a lossy result has
// to earn its loss.
bool new_pixels_asked(const file_flags& options, bool resized, bool converted_to_srgb);

// ---------------------------------------------------------------------------
// Options.

// Writes every default and the first thread count (from the hardware).
void init_default_flags(default_flags* df);

// Derives the final thread counts from process_level. Returns true for an
// inconsistent option set ("-lossless" together with "-q=").
[[nodiscard]] bool normalise_default_flags(default_flags* df);

// Thread count used inside one file for a hardware concurrency of n (0 when
// unknown): clamped to 2..32.
uint8_t inner_thread_count(unsigned hardware_threads);

// Reads an option value as the C runtime's atoi does (blanks, sign, digits,
// the rest ignored; overflow saturates) and keeps it modulo 65536.
uint16_t parse_option_number(const char* text);

enum class parse_outcome : uint8_t {
    run,           // options valid: go on with the inputs
    help,          // "-help"/"-h": end with 0
    option_error,  // unknown option or invalid value: end with 2
};

// Applies the options of args (without the program name) in order onto df,
// which init_default_flags has filled, validates and normalises it, and
// records the indices of the input arguments.
[[nodiscard]] parse_outcome parse_command_line(const std::vector<std::string>& args,
                                               default_flags* df,
                                               std::vector<size_t>* input_positions);

// ---------------------------------------------------------------------------
// Inputs and workers.

struct collected_inputs {
    std::vector<std::string> file_list;
    uint32_t directory_entry_count = 0;
    bool input_missing = false;  // an input was neither a regular file nor a readable directory
};

// Builds the candidate list from the input arguments in order: a regular file
// as given, a directory by a recursive walk listing every entry. A file that
// is reached twice is listed once.
collected_inputs collect_inputs(const std::vector<std::string>& inputs);

// Body of one file worker: takes entries by the shared index until the list
// is exhausted and ORs each result into run_result. The list is shared
// read-only by all workers (it never changes once they start); each worker
// has its own copy of the options.
void worker_loop(const std::vector<std::string>& file_list, std::atomic<uint64_t>* next_file_index,
                 default_flags flags, std::atomic<uint32_t>* run_result);
struct file_roads;
void worker_loop(const std::vector<std::string>& file_list, std::atomic<uint64_t>* next_file_index,
                 default_flags flags, std::atomic<uint32_t>* run_result, const file_roads& roads);

// Exit code from the run's outcome, after the workers were joined.
int choose_exit_code(bool not_quiet, uint32_t input_count, bool hard_failure, uint32_t run_result,
                     bool preview_unsupported_seen);

// The whole run for the arguments after the program name (wildcards already
// expanded); returns the exit code.
int run_quarn(const std::vector<std::string>& args);

// Set-only marks written by any worker, read by the run after the join.
extern std::atomic<uint8_t> hard_failure;
extern std::atomic<uint8_t> preview_unsupported_seen;

// ---------------------------------------------------------------------------
// One file.

enum signature_code : uint8_t {
    signature_unknown = 0,
    signature_png = 1,
    signature_jpeg = 2,
    signature_riff = 3,  // taken as WebP
};

enum file_kind : uint8_t {
    kind_png = 1,
    kind_jpeg = 2,
};

// Decides and runs what happens to one candidate path. Returns 0 when the file
// was done or skipped, 1 when a probe refused it or it failed, otherwise the
// nonzero status its road left.
uint32_t process_file(const std::string& path, const default_flags& df);

// The roads a file is handed to; process_file uses optimize_png_file and
// optimize_jpeg_file. Each returns the file's status byte.
struct file_roads {
    uint8_t (*png)(const std::string& path, file_flags* ff);
    uint8_t (*jpeg)(const std::string& path, file_flags* ff);
};
uint32_t process_file(const std::string& path, const default_flags& df, const file_roads& roads);

// True for the eight extension spellings a file is taken by.
bool accepted_extension(const std::string& path);

// Type of a file by its first bytes.
signature_code sniff_signature(const std::string& path);

// Refuses option combinations that make no sense for the kind of file by
// setting ff->status to 1.
void check_option_conflicts(file_flags* ff, file_kind kind);

// WebP header kind from the first 34 bytes: for a "VP8X" or "VP8 " header 1
// when bytes 30..33 read "ICCP", else 2; 1 for "VP8L"; 0 for anything else.
uint8_t webp_header_kind(const std::string& path);
