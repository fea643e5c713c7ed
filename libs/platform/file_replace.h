#pragma once
// The one way a file is overwritten: safe_replace_file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Replaces the contents of path with the given bytes without ever leaving it
// truncated or half written: the bytes go to a temporary file in the same
// folder, every write is checked, the data is flushed to disk, the original's
// permission bits and extended attributes (access lists, security labels,
// user attributes) are kept, and the temporary file is renamed over the
// original (through a symbolic link, the link's target is replaced). A path
// that does not exist yet is created. A file whose owner, group or
// attributes the new version cannot take is not replaced. On failure (false)
// the original is unchanged and no temporary file is left behind.
[[nodiscard]] bool safe_replace_file(const std::string& path, const void* data, size_t size);
[[nodiscard]] bool safe_replace_file(const std::string& path, const std::vector<uint8_t>& data);
[[nodiscard]] bool safe_replace_file(const std::string& path, const std::string& data);

// Protects one file from being overwritten with a result computed from a
// version of it that is no longer there. While a guard lives, safe_replace_file
// on the guarded file writes only when the file is still the one the guard
// saw: same device, inode, size, modification time and change time (which
// an edit that sets the modification time back still moves). A file that someone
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
    int64_t mtime_ns_ = 0, ctime_ns_ = 0;
};
