#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <csignal>
#include <termios.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs body in a child process and returns its exit code.
template <typename F>
int in_child(F body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// The title goes to the controlling terminal (a pseudo-terminal here), and
// without one nothing is written anywhere.
TEST(Console, TitleGoesToTheControllingTerminalOnly)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int code = in_child([&] {
        setsid();
        const int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        if (tty < 0)
            return 10;
        // stdout and stderr go to a pipe that must stay empty.
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        set_console_title("(0%) - quarn");
        return 0;
    });
    close(pipe_fds[1]);
    EXPECT_EQ(code, 0);

    std::string seen;
    char buf[256];
    struct pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find('\007') != std::string::npos)
            break;
    }
    EXPECT_EQ(seen, "\033]0;(0%) - quarn\007");
    const ssize_t piped = read(pipe_fds[0], buf, sizeof buf);
    EXPECT_EQ(piped, 0);
    close(pipe_fds[0]);
    close(master);

    // No controlling terminal: nothing happens, nothing fails.
    EXPECT_EQ(in_child([] {
                  setsid();
                  set_console_title("(0%) - quarn");
                  return 0;
              }),
              0);
}

// A run started in the background of its terminal (with "stty tostop" set,
// where a background write stops the process) never stops on the title: it
// is left out, and the run goes on.
TEST(Console, BackgroundRunWritesNoTitleAndIsNotStopped)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);

    const int code = in_child([&] {
        setsid();
        const int tty = open(slave.c_str(), O_RDWR);  // foreground group: this one
        struct termios t;
        if (tty < 0 || tcgetattr(tty, &t) != 0)
            return 10;
        t.c_lflag |= TOSTOP;
        if (tcsetattr(tty, TCSANOW, &t) != 0)
            return 11;
        const pid_t run = fork();
        if (run == 0) {
            setpgid(0, 0);  // a background job of the terminal
            set_console_title("(0%) - quarn");
            _exit(0);
        }
        int status = 0;
        if (run < 0 || waitpid(run, &status, WUNTRACED) != run)
            return 12;
        if (WIFSTOPPED(status)) {
            kill(run, SIGKILL);
            waitpid(run, &status, 0);
            return 13;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 14;
    });
    EXPECT_EQ(code, 0);

    char buf[256];
    struct pollfd p = {master, POLLIN, 0};
    ssize_t n = 0;
    if (poll(&p, 1, 200) > 0 && (p.revents & POLLIN))
        n = read(master, buf, sizeof buf);
    EXPECT_LE(n, 0) << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    close(master);
}

TEST(Process, BackgroundPriorityIsInheritedByNewThreads)
{
    const int code = in_child([] {
        lower_process_priority();
        int main_nice = getpriority(PRIO_PROCESS, 0);
        int thread_nice = 0;
        // On Linux the nice value is per thread: a thread's own query shows
        // what it inherited.
        std::thread([&] { thread_nice = getpriority(PRIO_PROCESS, 0); }).join();
        return main_nice == 19 && thread_nice == 19 ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}
