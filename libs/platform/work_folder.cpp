/*
 * Finds or creates the per-user folder for work files and makes temporary files there.
 * local_app_data_dir prefers LOCALAPPDATA, else a quarn folder under the XDG cache folder or
 * HOME/.cache, creating missing levels. make_temp_file leaves a named empty file for the caller.
 * unnamed_work_file keeps only an open descriptor and exposes it through a /proc/self/fd path,
 * falling back to a named file that its destructor passes to remove_temp_name.
 */
#include "work_folder.h"
#include "file_io.h"
#include "temp_names.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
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
    // Starting at 1 skips a lone leading '/'; each later '/' and the string's end mark a prefix,
    // so "a/b" runs mkdir on "a" then "a/b". EEXIST is tolerated, so the final is_directory
    // catches a last component that exists but is not a folder.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return is_directory(path);
}

std::string strip_trailing_slashes(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

}  // namespace

std::string local_app_data_dir()
{
    const char* app = getenv("LOCALAPPDATA");
    // An empty LOCALAPPDATA counts as unset; a set one is used only if it is already a folder, and
    // it is never created.
    if (app && *app) {
        std::string dir = strip_trailing_slashes(app);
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
    // mkostemp rewrites the six X's in place, hence the mutable copy; the file is closed at once
    // and only its name is returned.
    int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0)
        return std::string();
    close(fd);
    return name;
}

unnamed_work_file::unnamed_work_file()
{
    std::string dir = local_app_data_dir();
    if (dir.empty()) {
        const char* tmp = getenv("TMPDIR");
        dir = tmp && *tmp == '/' && is_directory(tmp) ? strip_trailing_slashes(tmp) : "/tmp";
    }
    std::string name = dir + "/quarn-tmp-XXXXXX";
    fd_ = open_unnamed(dir);
    if (fd_ < 0) {
        // No unnamed files here: unlinked at once, before a stop could see it.
        std::lock_guard<std::mutex> lock(temp_names_mutex());
        fd_ = mkostemp(&name[0], O_CLOEXEC);
        if (fd_ >= 0)
            (void)unlink(name.c_str());
    }
    if (fd_ < 0)
        return;
    // When the descriptor is reachable under /proc, that path is what path() returns and there is
    // no name to remove.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    if (access(proc.c_str(), F_OK) == 0) {
        path_ = proc;
        return;
    }
    // Without /proc the unnamed descriptor has no usable path, so it is closed and a named file
    // replaces it; setting named_ makes the destructor remove that name.
    close(fd_);
    name = dir + "/quarn-tmp-XXXXXX";
    fd_ = create_temp_name(&name);
    if (fd_ >= 0)
        path_ = named_ = name;
}

unnamed_work_file::~unnamed_work_file()
{
    if (fd_ >= 0)
        close(fd_);
    if (!named_.empty())
        remove_temp_name(named_);
}

bool unnamed_work_file::write(const std::vector<uint8_t>& bytes)
{
    // Truncating and rewinding first leaves no tail of longer old contents; the first failing step
    // ends the chain with false.
    return fd_ >= 0 && ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0 &&
           write_all(fd_, bytes.data(), bytes.size());
}
