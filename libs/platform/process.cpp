#include "process.h"

#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

// Linux I/O priority encoding (linux/ioprio.h): class in the top bits.
constexpr int ioprio_class_shift = 13;
constexpr int ioprio_class_idle = 3;
constexpr int ioprio_who_process = 1;

}  // namespace

void set_console_title(const char* title)
{
    // O_NOCTTY: never acquire a controlling terminal by opening it.
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Only the terminal's foreground job writes to it: a background write
    // would stop the whole run where the terminal has "tostop" set.
    if (tcgetpgrp(fd) != getpgrp()) {
        close(fd);
        return;
    }
    std::string seq = "\033]0;";
    seq += title;
    seq += '\007';
    (void)!write(fd, seq.data(), seq.size());
    close(fd);
}

void lower_process_priority()
{
    if (setpriority(PRIO_PROCESS, 0, 19) != 0)
        (void)setpriority(PRIO_PROCESS, 0, 10);
#ifdef SYS_ioprio_set
    (void)syscall(SYS_ioprio_set, ioprio_who_process, 0, ioprio_class_idle << ioprio_class_shift);
#endif
}

void set_denormals_to_zero()
{
#if defined(__SSE__) || defined(__x86_64__)
    // FTZ (bit 15) and DAZ (bit 6) of MXCSR.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
}

void set_default_float_state()
{
#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr(_mm_getcsr() & ~0x8040u);
#endif
}
