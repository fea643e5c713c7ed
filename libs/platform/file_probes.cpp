#include "file_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int64_t file_size(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool file_writable(const std::string& path)
{
    // access() grants the superuser everything: a file whose mode gives no
    // one a write bit was made read-only on purpose and is refused for all.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) != 0 && access(path.c_str(), W_OK) == 0;
}

int64_t file_mtime(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void set_file_times(const std::string& path, int64_t mtime_ns)
{
    int64_t sec = mtime_ns / 1000000000;
    int64_t nsec = mtime_ns % 1000000000;
    if (nsec < 0) {  // times before the epoch: keep tv_nsec in 0..999999999
        nsec += 1000000000;
        sec -= 1;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(nsec);
    (void)utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void remove_file(const std::string& path)
{
    (void)unlink(path.c_str());
}
