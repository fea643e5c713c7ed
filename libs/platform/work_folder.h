#pragma once
// Preview and work files.

#include <cstdint>
#include <string>
#include <vector>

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
