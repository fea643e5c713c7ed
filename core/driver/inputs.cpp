#include "driver.h"

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Appends every entry below dir in the walk's order (a subdirectory's entry
// before its contents). Links to folders are listed, not followed. A
// subfolder that cannot be opened or read to its end (denied, removed
// meanwhile, out of descriptors, a failing disk) keeps what was read of it
// and the walk goes on; broken links are skipped. Returns false only when dir
// itself cannot be opened.
bool walk_directory(const std::string& dir, std::vector<std::string>* out, uint32_t* count)
{
    std::error_code ec;
    // One folder open per level: an error ends only that folder, where a
    // single recursive iterator would end the whole walk.
    std::vector<fs::directory_iterator> open_folders;
    open_folders.emplace_back(dir, ec);
    if (ec)
        return false;
    const fs::directory_iterator end;
    while (!open_folders.empty()) {
        fs::directory_iterator& it = open_folders.back();
        if (it == end) {
            open_folders.pop_back();
            continue;
        }
        const fs::directory_entry entry = *it;
        std::error_code type_ec;
        const fs::file_status own = entry.symlink_status(type_ec);
        const bool broken_link =
            fs::is_symlink(own) && !fs::exists(fs::status(entry.path(), type_ec));
        if (!broken_link) {
            out->push_back(entry.path().string());
            if (*count < UINT32_MAX)
                ++*count;
        }
        it.increment(ec);
        if (ec) {
            ec.clear();
            open_folders.pop_back();
        }
        if (fs::is_directory(own)) {
            fs::directory_iterator sub(entry.path(), fs::directory_options::skip_permission_denied, ec);
            if (ec)
                ec.clear();
            else
                open_folders.push_back(std::move(sub));
        }
    }
    return true;
}

}  // namespace

collected_inputs collect_inputs(const std::vector<std::string>& inputs)
{
    collected_inputs result;
    for (const std::string& a : inputs) {
        struct stat st;
        const bool found = !a.empty() && stat(a.c_str(), &st) == 0;
        if (found && S_ISREG(st.st_mode)) {
            result.file_list.push_back(a);
        } else if (found && S_ISDIR(st.st_mode)) {
            if (!walk_directory(a, &result.file_list, &result.directory_entry_count))
                result.input_missing = true;
        } else {
            result.input_missing = true;
        }
    }

    // The same file reached twice (given twice, through a directory and by
    // name, or by a second link) is listed once, where it was first met, so
    // two workers never rewrite one file at the same time.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> unique;
    unique.reserve(result.file_list.size());
    for (std::string& path : result.file_list) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            !seen.insert({st.st_dev, st.st_ino}).second)
            continue;
        unique.push_back(std::move(path));
    }
    result.file_list = std::move(unique);
    return result;
}
