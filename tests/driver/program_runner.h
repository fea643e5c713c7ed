#pragma once
// Runs the built program as a user would: in a folder, with arguments, its
// output captured, without a controlling terminal.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../platform/temp_folder.h"

namespace program_runner {

const std::string program = QUARN_BINARY_DIR "/core/driver/quarn";
constexpr uid_t nobody_id = 65534;
// An unprivileged user no other test runs as: RLIMIT_NPROC counts every
// thread of the user, so the threads of other tests' runs as nobody, started
// meanwhile, would take the room a run under that limit planned with.
constexpr uid_t thread_limit_id = 65533;

struct Limits {
    bool as_nobody = false;       // drop to an unprivileged user first (when run by the superuser)
    uid_t user = nobody_id;       // that user
    long long max_file_bytes = -1;  // RLIMIT_FSIZE: no file may grow past this (a full disk, for the writer)
    long long max_address_space = -1;  // RLIMIT_AS, as "ulimit -v" sets it
    long long more_processes = -1;  // RLIMIT_NPROC: this many beside the user's running threads
    unsigned alarm_seconds = 0;   // a run still going after this long ends by SIGALRM (a hang)
    int stop_signal = 0;          // sent to the run stop_after_us microseconds after it started
    long stop_after_us = 0;
    std::string control_group;    // a control group folder the run joins first
};

struct Result {
    int code = -1;
    std::string out, err;
    double cpu_seconds = 0;  // user and system time of the run
};

// Threads (of every process) whose real user is uid: what RLIMIT_NPROC counts.
inline long long threads_of_user(uid_t uid)
{
    long long n = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        struct stat st;
        // A process's folder belongs to its effective user; the test's users
        // keep the two alike.
        const std::string task = std::string("/proc/") + e->d_name + "/task";
        if (stat((std::string("/proc/") + e->d_name).c_str(), &st) != 0 || st.st_uid != uid)
            continue;
        if (DIR* t = opendir(task.c_str())) {
            while (const dirent* te = readdir(t))
                n += te->d_name[0] != '.';
            closedir(t);
        }
    }
    closedir(proc);
    return n;
}

inline Result run(const std::string& folder, const std::vector<std::string>& args, Limits limits = {})
{
    const std::string out_path = folder + "/../quarn-out-" + std::to_string(getpid());
    const std::string err_path = out_path + "-err";
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0)
            _exit(120);
        if (limits.as_nobody && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(limits.user) != 0 || setuid(limits.user) != 0))
            _exit(121);
        if (limits.max_file_bytes >= 0) {
            // As "ulimit -f" leaves it: a write past the limit raises SIGXFSZ.
            const rlimit r{static_cast<rlim_t>(limits.max_file_bytes), static_cast<rlim_t>(limits.max_file_bytes)};
            if (setrlimit(RLIMIT_FSIZE, &r) != 0)
                _exit(123);
        }
        if (limits.max_address_space >= 0) {
            const rlimit r{static_cast<rlim_t>(limits.max_address_space), static_cast<rlim_t>(limits.max_address_space)};
            if (setrlimit(RLIMIT_AS, &r) != 0)
                _exit(124);
        }
        if (limits.more_processes >= 0) {
            const rlim_t n = static_cast<rlim_t>(threads_of_user(getuid()) + limits.more_processes);
            const rlimit r{n, n};
            if (setrlimit(RLIMIT_NPROC, &r) != 0)
                _exit(125);
        }
        if (!limits.control_group.empty()) {
            const int procs = open((limits.control_group + "/cgroup.procs").c_str(), O_WRONLY);
            const std::string pid = std::to_string(getpid());
            if (procs < 0 || write(procs, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
                _exit(126);
            close(procs);
        }
        if (limits.alarm_seconds > 0)
            alarm(limits.alarm_seconds);  // kept across exec
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // A program another process still holds open for writing (a build
        // that just linked it, or a descriptor inherited across a fork) is
        // refused for a moment with ETXTBSY; that is no fault of the program.
        for (int tries = 0; tries < 200; ++tries) {
            execv(program.c_str(), argv.data());
            if (errno != ETXTBSY)
                break;
            usleep(10000);
        }
        dprintf(2, "exec %s: %s\n", program.c_str(), strerror(errno));
        _exit(122);
    }
    if (pid > 0 && limits.stop_signal != 0) {
        usleep(static_cast<useconds_t>(limits.stop_after_us));
        kill(pid, limits.stop_signal);
    }
    Result r;
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    r.out = read_bytes(out_path);
    r.err = read_bytes(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

}  // namespace program_runner
