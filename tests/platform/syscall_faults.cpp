/*
 * Wrapped open and rename pass each call to the real function, except that an unnamed-file open
 * fails with EOPNOTSUPP while unnamed_files_refused is set, and rename raises SIGKILL while
 * kill_before_rename is set.
 */
#include "syscall_faults.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <fcntl.h>
#include <sys/types.h>

namespace syscall_faults {

std::atomic<bool> unnamed_files_refused{false};  // touched by any test thread
std::atomic<bool> kill_before_rename{false};

}  // namespace syscall_faults

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_rename(const char* from, const char* to);

int __wrap_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    // O_TMPFILE includes O_DIRECTORY's bit, so only the full mask counts; the mode argument is
    // read only when these flags mean one was passed.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && syscall_faults::unnamed_files_refused) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_open(path, flags, mode);
}

int __wrap_rename(const char* from, const char* to)
{
    if (syscall_faults::kill_before_rename)
        raise(SIGKILL);
    return __real_rename(from, to);
}
}
