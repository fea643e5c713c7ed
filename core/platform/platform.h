#pragma once
// Platform layer: the few operating-system services the program uses, kept in
// one place. Every overwrite of a file goes through safe_replace_file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// File probes. Paths are narrow strings, taken as given (relative paths are
// relative to the working directory).

// Size in bytes, or -1 when the path cannot be queried.
int64_t file_size(const std::string& path);

// True when the path can be queried (any type of file).
bool file_exists(const std::string& path);

// True when the calling process may write the path and its mode grants
// someone write permission: a file without any write bit counts as read-only
// whoever runs the program, the superuser included.
bool file_writable(const std::string& path);

// Modification time in nanoseconds since the epoch, or -1 when the path
// cannot be queried.
int64_t file_mtime(const std::string& path);

// Sets the modification time (nanoseconds since the epoch, as file_mtime
// returns it) and the access time to now. Failures are ignored.
void set_file_times(const std::string& path, int64_t mtime_ns);

// ---------------------------------------------------------------------------
// Whole-file reading and writing.

// Reads the whole regular file into *out. Fails (false, *out empty) when the
// file cannot be read or is larger than max_bytes.
[[nodiscard]] bool read_whole_file(const std::string& path, std::vector<uint8_t>* out,
                                   uint64_t max_bytes = UINT32_MAX);

// Replaces the contents of path with the given bytes without ever leaving it
// truncated or half written: the bytes go to a temporary file in the same
// folder, every write is checked, the data is flushed to disk, the original's
// permission bits are kept, and the temporary file is renamed over the
// original (through a symbolic link, the link's target is replaced). A path
// that does not exist yet is created. On failure (false) the original is
// unchanged and no temporary file is left behind.
[[nodiscard]] bool safe_replace_file(const std::string& path, const void* data, size_t size);
[[nodiscard]] bool safe_replace_file(const std::string& path, const std::vector<uint8_t>& data);
[[nodiscard]] bool safe_replace_file(const std::string& path, const std::string& data);

// Stands in for a file system without unnamed files (O_TMPFILE) in tests:
// while set, safe_replace_file and unnamed_work_file take the named ways they
// use there. False in the program.
extern std::atomic<bool> unnamed_files_refused;

// Removes a file; failures are ignored.
void remove_file(const std::string& path);

// Protects one file from being overwritten with a result computed from a
// version of it that is no longer there. While a guard lives, safe_replace_file
// on the guarded file writes only when the file is still the one the guard
// saw: same device, inode, size and modification time. A file that someone
// else rewrote, replaced or removed meanwhile is left as it now is and the
// replace fails. The file is recognised under any spelling of its path
// (relative or absolute, "./" and "..", a symbolic link to it or to its
// folder), and writes from every thread are checked. The guard follows the
// successful replaces it checked, so a road may rewrite its file twice. Guards
// nest: the newest guard of a file decides.
class replace_guard {
public:
    explicit replace_guard(const std::string& path);
    ~replace_guard();
    replace_guard(const replace_guard&) = delete;
    replace_guard& operator=(const replace_guard&) = delete;

    // True once safe_replace_file has written the guarded file.
    bool replaced() const;

private:
    friend bool safe_replace_file(const std::string& path, const void* data, size_t size);
    bool still_matches(const std::string& target) const;
    void take_snapshot(const std::string& target);

    std::string file_;  // the guarded file, in its one canonical spelling
    bool known_ = false;  // the snapshot below is valid
    bool replaced_ = false;
    uint64_t dev_ = 0, ino_ = 0, size_ = 0;
    int64_t mtime_ns_ = 0;
};

// ---------------------------------------------------------------------------
// Preview and work files.

// The folder for preview and temporary work files, without a trailing
// separator: $LOCALAPPDATA when set, else $XDG_CACHE_HOME/quarn or
// ~/.cache/quarn (created when missing). Empty when none is usable; callers
// then skip what needed it.
std::string local_app_data_dir();

// Creates a new empty file with a unique name in folder (or in
// local_app_data_dir() when folder is empty) and returns its path, or an
// empty string on failure. The caller removes it after use.
std::string make_temp_file(const std::string& folder = std::string());

// A work file with no name in any folder, so nothing of it outlives the
// process, however it ends: made in local_app_data_dir(), or in the system's
// temporary folder when there is none. Code that opens files by name reaches
// it through path(); opening that for writing truncates it. The file is gone
// when the object ends.
class unnamed_work_file {
public:
    unnamed_work_file();
    ~unnamed_work_file();
    unnamed_work_file(const unnamed_work_file&) = delete;
    unnamed_work_file& operator=(const unnamed_work_file&) = delete;

    // Empty when no work file could be made.
    const std::string& path() const { return path_; }
    // Replaces the contents; false when a write fails.
    [[nodiscard]] bool write(const std::vector<uint8_t>& bytes);

private:
    int fd_ = -1;
    std::string path_;
    std::string named_;  // without /proc: a name that a stop or the destructor removes
};

// ---------------------------------------------------------------------------
// Process and console.

// Writes the terminal title sequence to the controlling terminal, when there
// is one; never to stdout or stderr.
void set_console_title(const char* title);

// Lowest CPU priority and the idle I/O class for the process, falling back to
// a milder CPU priority when refused. Call before any thread is started: new
// threads inherit it.
void lower_process_priority();

// Expands each argument holding '*', '?' or '[' that names no existing path
// into the matching paths in sorted order; an argument without a match, or
// one that begins with '-', stays as given. argv[0] is not included.
std::vector<std::string> expand_arguments(int argc, char** argv);

// Prepares the process for being stopped. A write past the file-size limit
// fails with EFBIG instead of ending the process. SIGTERM, SIGINT and SIGHUP
// (unless ignored when the run began) go to a watcher thread, which raises
// stop_requested(), removes the named temporary files of replaces in flight
// (the unnamed ones vanish with the process) and ends the process by that
// signal. Call from main before any other thread starts.
void install_stop_handling();

// True once a stop signal arrived: no new file is taken.
bool stop_requested();

// Sets flush-to-zero and denormals-are-zero for the calling thread's SSE unit.
void set_denormals_to_zero();
