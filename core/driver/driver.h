#pragma once
// Batch driver: the run's option record, the steps that turn a command line
// into per-file work, and the dispatch of each file to its road. It stands
// above every road; the per-file record they share is in record.h.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "record.h"

// ---------------------------------------------------------------------------
// The run's option record: built once by main, copied by value into every
// file worker, never changed afterwards; only the driver reads it.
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

// Fills every field of *ff with its initial value (both sizes = file_size)
// and returns ff.
file_flags* init_file_flags(file_flags* ff, const default_flags& df, uint32_t file_size);

// ---------------------------------------------------------------------------
// Options.

// Writes every default and the first thread count (from the hardware).
void init_default_flags(default_flags* df);

// Derives the final thread counts from process_level, the default level's
// file workers from the CPUs the process may use (usable_cpu_count when not
// given). Returns true for an inconsistent option set ("-lossless" together
// with "-q=").
[[nodiscard]] bool normalise_default_flags(default_flags* df);
[[nodiscard]] bool normalise_default_flags(default_flags* df, unsigned usable_cpus);

// Thread count used inside one file for a hardware concurrency of n (0 when
// unknown): clamped to 2..32.
uint8_t inner_thread_count(unsigned hardware_threads);

// Reads an option value: decimal digits and nothing else. -1 for any other
// text (empty, a sign, blanks, trailing letters) and for a value above 65535,
// which no option takes: a value is never cut or wrapped into range.
int32_t parse_option_number(const char* text);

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

// Files of the list whose try alone waits until every worker has ended
// (process_file's due_alone), by their place in the list.
struct files_due_alone {
    std::mutex mutex;
    std::vector<uint64_t> indexes;  // guarded by mutex
};

// Body of one file worker: takes entries by the shared index until the list
// is exhausted and ORs each result into run_result. The list is shared
// read-only by all workers (it never changes once they start); each worker
// has its own copy of the options. A file due a try alone is added to
// due_alone where one is given (its result comes with that try), and tried
// at once otherwise.
void worker_loop(const std::vector<std::string>& file_list, std::atomic<uint64_t>* next_file_index,
                 default_flags flags, std::atomic<uint32_t>* run_result);
struct file_roads;
void worker_loop(const std::vector<std::string>& file_list, std::atomic<uint64_t>* next_file_index,
                 default_flags flags, std::atomic<uint32_t>* run_result, const file_roads& roads,
                 files_due_alone* due_alone = nullptr);

// Tries the files due alone one by one on the calling thread, in the list's
// order, each alone in the process (call once no worker stands), and ORs
// each result into run_result.
void run_files_due_alone(const std::vector<std::string>& file_list, files_due_alone* due_alone,
                         const default_flags& flags, std::atomic<uint32_t>* run_result, const file_roads& roads);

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

// The road of one PNG file: the start that every PNG takes (loaded, its
// chunks inspected, its memory reserved), then the APNG road for an animated
// file, which no preview option may take, or the rest of the PNG road for a
// still one. Returns the status byte (also left in ff->status).
uint8_t optimize_png_file(const std::string& path, file_flags* ff);

// The roads a file is handed to; process_file uses optimize_png_file and
// optimize_jpeg_file. Each returns the file's status byte.
struct file_roads {
    uint8_t (*png)(const std::string& path, file_flags* ff);
    uint8_t (*jpeg)(const std::string& path, file_flags* ff);
};
// A file's first try, or its try alone in the process with the whole memory
// budget (for a file whose first try ran out of memory in company).
enum class file_try : uint8_t { first, alone };
// With due_alone given, a first try that ran out of memory in company sets
// it and returns 0 with nothing else done: the file is to be tried alone
// (file_try::alone) once no other worker stands. Without, that try follows
// at once.
uint32_t process_file(const std::string& path, const default_flags& df, const file_roads& roads,
                      file_try attempt = file_try::first, bool* due_alone = nullptr);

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
