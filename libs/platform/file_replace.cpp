#include "file_replace.h"
#include "file_io.h"
#include "temp_names.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t nanoseconds(const struct timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Every live guard of the process, oldest first. The list and the guards'
// snapshots are shared by all threads and touched only under guards_mutex.
std::mutex guards_mutex;
// Never destroyed: workers may still add or drop guards while the exit handlers run.
std::vector<replace_guard*>& live_guards = *new std::vector<replace_guard*>;

// A new version of a file, written, owned and flushed before it takes the
// file's place. Unnamed (O_TMPFILE) where the file system allows it, so no
// kill or crash can leave it behind; otherwise, and for the moment between
// naming and renaming, under a hidden name that a stop removes.
struct new_version {
    int fd = -1;
    std::string name;  // the hidden name while it exists
    ~new_version()
    {
        if (fd >= 0)
            close(fd);
        if (!name.empty())
            remove_temp_name(name);
    }
};

// Links an unnamed file to prefix and six letters or digits not yet taken.
// With temp_names_mutex held.
bool link_unnamed(int fd, const std::string& prefix, std::string* name)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t v = (uint64_t(getpid()) << 40) ^ uint64_t(now.tv_nsec) ^
                     (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
        std::string candidate = prefix;
        for (int i = 0; i < 6; ++i, v /= 62)
            candidate += letters[v % 62];
        // Registered first, so that nothing but the link itself stands
        // between the name's birth and the rename that ends it.
        add_temp_name(candidate);
        // Through /proc for everyone; by the descriptor itself where /proc
        // is missing (this needs the privilege to find files by handle).
        if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno != EEXIST && linkat(fd, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0)) {
            *name = std::move(candidate);
            return true;
        }
        const int error = errno;
        drop_temp_name(candidate);
        if (error != EEXIST)
            return false;
    }
    return false;
}

}  // namespace

std::string replace_target(const std::string& path)
{
    struct stat lst;
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char* real = realpath(path.c_str(), nullptr);
        if (!real)
            return std::string();
        std::string r(real);
        free(real);
        return r;
    }
    return path;
}

std::string folder_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string canonical_target(const std::string& target)
{
    if (target.empty())
        return std::string();
    char* real = realpath(folder_of(target).c_str(), nullptr);
    if (!real)
        return std::string();
    std::string folder(real);
    free(real);
    return (folder == "/" ? std::string() : folder) + "/" + name_of(target);
}

int open_unnamed(const std::string& folder)
{
    return open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0)
            return false;
        p += static_cast<size_t>(w);
        n -= static_cast<size_t>(w);
    }
    return true;
}

replace_guard::replace_guard(const std::string& path)
    : file_(canonical_target(replace_target(path)))
{
    if (file_.empty())
        file_ = path;
    std::lock_guard<std::mutex> lock(guards_mutex);
    take_snapshot(path);
    live_guards.push_back(this);
}

replace_guard::~replace_guard()
{
    std::lock_guard<std::mutex> lock(guards_mutex);
    for (size_t i = live_guards.size(); i-- > 0;)
        if (live_guards[i] == this) {
            live_guards.erase(live_guards.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
}

bool replace_guard::replaced() const
{
    std::lock_guard<std::mutex> lock(guards_mutex);
    return replaced_;
}

void replace_guard::take_snapshot(const std::string& target)
{
    struct stat st;
    known_ = stat(target.c_str(), &st) == 0;
    if (!known_)
        return;
    dev_ = static_cast<uint64_t>(st.st_dev);
    ino_ = static_cast<uint64_t>(st.st_ino);
    size_ = static_cast<uint64_t>(st.st_size);
    mtime_ns_ = nanoseconds(st.st_mtim);
    ctime_ns_ = nanoseconds(st.st_ctim);
}

bool replace_guard::still_matches(const std::string& target) const
{
    struct stat st;
    return known_ && stat(target.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev_ &&
           static_cast<uint64_t>(st.st_ino) == ino_ && static_cast<uint64_t>(st.st_size) == size_ &&
           nanoseconds(st.st_mtim) == mtime_ns_ && nanoseconds(st.st_ctim) == ctime_ns_;
}

bool safe_replace_file(const std::string& path, const void* data, size_t size)
{
    if (path.empty())
        return false;
    const std::string target = replace_target(path);
    if (target.empty())
        return false;
    // The newest guard of the file, whichever spelling or thread made it;
    // looked up again before the rename, as guards may end meanwhile.
    const std::string file = canonical_target(target);
    auto newest_guard = [&file]() -> replace_guard* {
        for (size_t i = live_guards.size(); i-- > 0;)
            if (live_guards[i]->file_ == file)
                return live_guards[i];
        return nullptr;
    };
    {
        std::lock_guard<std::mutex> lock(guards_mutex);
        const replace_guard* guard = newest_guard();
        if (guard && !guard->still_matches(target))
            return false;
    }
    struct stat orig;
    const bool existed = stat(target.c_str(), &orig) == 0;
    if (existed && !S_ISREG(orig.st_mode))
        return false;

    mode_t mode;
    if (existed) {
        mode = orig.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // A hidden name beside the file carries its name for whoever finds it,
    // and a tag by which a later run knows a complete new version it left.
    const std::string prefix = work_file_prefix(target) + work_file_tag(name_of(target), data, size);
    // Unnamed first; named where the file system refuses unnamed files or
    // giving them a name.
    for (bool unnamed : {true, false}) {
        new_version v;
        std::string pattern = prefix + "XXXXXX";
        v.fd = unnamed ? open_unnamed(folder_of(target)) : create_temp_name(&pattern);
        if (v.fd < 0)
            continue;
        if (!unnamed)
            v.name = pattern;
        bool ok = write_all(v.fd, static_cast<const uint8_t*>(data), size);
        // Owner first: a change of owner may clear set-id bits that the mode
        // restores. A file that would change hands (another user's file that
        // we may write, or a group we are not in) is left alone instead.
        struct stat made;
        ok = ok && fstat(v.fd, &made) == 0;
        if (ok && existed && (made.st_uid != orig.st_uid || made.st_gid != orig.st_gid))
            ok = fchown(v.fd, orig.st_uid, orig.st_gid) == 0;
        // A file whose access list or other attributes cannot go with it is
        // left as it is.
        ok = ok && (!existed || copy_extended_attributes(target, v.fd));
        ok = ok && fchmod(v.fd, mode) == 0;
        ok = ok && fsync(v.fd) == 0;
        if (!ok)
            return false;
        // Checked again as late as possible (the new bytes may have taken
        // long), and under the lock up to the rename, so two writers of one
        // guarded file cannot both pass the check. The name the new version
        // gets here lives only until the rename, and a stop removes it.
        std::lock_guard<std::mutex> lock(guards_mutex);
        replace_guard* guard = newest_guard();
        if (guard && !guard->still_matches(target))
            return false;
        std::lock_guard<std::mutex> names(temp_names_mutex());
        if (unnamed && !link_unnamed(v.fd, prefix, &v.name))
            continue;
        // A kill can still come between the link and the rename (no call
        // links a file over an existing name): what it leaves, the next run
        // over the picture removes. The descriptor is closed after; the bytes
        // were flushed above, so closing can lose nothing.
        ok = rename(v.name.c_str(), target.c_str()) == 0;
        (void)close(v.fd);
        v.fd = -1;
        if (!ok) {
            (void)unlink(v.name.c_str());
            drop_temp_name(v.name);
            v.name.clear();
            return false;
        }
        drop_temp_name(v.name);
        v.name.clear();
        if (guard) {
            guard->take_snapshot(target);
            guard->replaced_ = true;
        }
        return true;
    }
    return false;
}

bool safe_replace_file(const std::string& path, const std::vector<uint8_t>& data)
{
    return safe_replace_file(path, data.data(), data.size());
}

bool safe_replace_file(const std::string& path, const std::string& data)
{
    return safe_replace_file(path, data.data(), data.size());
}
