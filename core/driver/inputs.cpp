#include "driver.h"

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Appends every entry below dir in the walk's order (a subdirectory's entry
// before its contents). Unreadable subfolders and broken links are skipped;
// returns false only when dir itself cannot be opened.
bool walk_directory(const std::string& dir, std::vector<std::string>* out, uint32_t* count)
{
    std::error_code ec;
    // Skipping denied folders would also hide a denied top folder; that one
    // is reported.
    fs::directory_iterator probe(dir, ec);
    if (ec)
        return false;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return false;
    const fs::recursive_directory_iterator end;
    while (it != end) {
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        const bool broken_link = entry.is_symlink(type_ec) && !fs::exists(entry.status(type_ec));
        if (!broken_link) {
            out->push_back(entry.path().string());
            if (*count < UINT32_MAX)
                ++*count;
        }
        it.increment(ec);
        if (ec) {
            // The folder being read failed part-way: leave it and go on with
            // its parent; give up the walk only when even that fails.
            ec.clear();
            if (it == end || it.depth() == 0)
                break;
            it.pop(ec);
            if (ec)
                break;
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
