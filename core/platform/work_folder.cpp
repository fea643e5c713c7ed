/*
 * Finds or creates the folder for preview and work files, and makes uniquely named empty files in
 * it. local_app_data_dir takes $LOCALAPPDATA only when it names an existing folder, else creates a
 * quarn folder under the XDG or home cache; make_temp_file falls back to it when given no folder.
 */
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_directory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p for an absolute or relative path.
bool make_folders(const std::string& path)
{
    if (path.empty())
        return false;
    // Starting at 1 skips a leading slash; each prefix ending before a slash, then the whole path,
    // is made in turn, e.g. "a/b" makes "a", then "a/b".
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST also comes from a file that is not a folder, hence this check.
    return is_directory(path);
}

std::string strip_trailing_slashes(std::string s)
{
    // Keeps a lone "/" as the root.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

}  // namespace

std::string local_app_data_dir()
{
    const char* app = getenv("LOCALAPPDATA");
    if (app && *app) {
        std::string dir = strip_trailing_slashes(app);
        // A set but unusable value gives empty, with no fall back to the cache paths.
        return is_directory(dir) ? dir : std::string();
    }
    std::string base;
    const char* xdg = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    if (xdg && *xdg == '/')  // relative values are ignored by convention
        base = xdg;
    else if (home && *home)
        base = std::string(home) + "/.cache";
    else
        return std::string();
    std::string dir = strip_trailing_slashes(base) + "/quarn";
    return make_folders(dir) ? dir : std::string();
}

std::string make_temp_file(const std::string& folder)
{
    std::string dir = folder.empty() ? local_app_data_dir() : strip_trailing_slashes(folder);
    if (dir.empty())
        return std::string();
    std::string pattern = dir + "/quarn-tmp-XXXXXX";
    std::string name(pattern);
    // Fills the six X's in place and opens the file close-on-exec.
    int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0)
        return std::string();
    close(fd);
    return name;
}
