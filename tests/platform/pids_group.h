#pragma once
// A pids control group of its own below the test process's, holding at most
// `most` tasks, removed when it ends; path is empty where none can be made
// (no pids controller, no right to make a group).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

// The folder for a new control group of the given controller below the
// test process's own (v1 where the controller is mounted on its own, else
// the unified tree), named name; where it would be if it could be made.
inline std::string child_group_folder(const std::string& controller, const std::string& name)
{
    std::ifstream self("/proc/self/cgroup");
    std::string line, unified, legacy;
    while (std::getline(self, line)) {
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), at = line.substr(b + 1);
        if (("," + controllers + ",").find("," + controller + ",") != std::string::npos) legacy = at;
        if (controllers.empty()) unified = at;
    }
    const bool v1 = !legacy.empty() && access(("/sys/fs/cgroup/" + controller).c_str(), F_OK) == 0;
    const std::string base = v1 ? "/sys/fs/cgroup/" + controller + legacy : "/sys/fs/cgroup" + unified;
    return (base.back() == '/' ? base : base + "/") + name;
}

struct pids_group {
    std::string path;
    explicit pids_group(uint64_t most)
    {
        const std::string folder = child_group_folder("pids", "quarn-test-pids-" + std::to_string(getpid()));
        if (mkdir(folder.c_str(), 0755) != 0) return;
        std::ofstream max(folder + "/pids.max");
        if (!(max << most << std::flush)) {
            rmdir(folder.c_str());
            return;
        }
        path = folder;
    }
    ~pids_group()
    {
        if (!path.empty()) rmdir(path.c_str());
    }
    pids_group(const pids_group&) = delete;
    pids_group& operator=(const pids_group&) = delete;
    // Moves the calling process, with every thread it has, into the group.
    bool join() const
    {
        const int fd = open((path + "/cgroup.procs").c_str(), O_WRONLY);
        if (fd < 0) return false;
        const std::string pid = std::to_string(getpid());
        const bool ok = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        close(fd);
        return ok;
    }
};
