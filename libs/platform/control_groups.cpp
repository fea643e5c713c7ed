// Limits the control groups of the process set: memory and thread counts, read
// at every level from the hierarchy's root down to the process's own group,
// since a limit on any ancestor holds for every group below it.
#include "control_groups.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

namespace {

constexpr uint64_t unlimited = UINT64_MAX;

// A number from the first word of a file, or unlimited when the file is
// missing or says "max".
uint64_t number_in_file(const std::string& path)
{
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        return unlimited;
    try {
        return std::stoull(word);
    } catch (...) {
        return unlimited;
    }
}

// The quota's CPUs, rounded up; unlimited for "max", -1, a zero period or
// words that are no numbers.
uint64_t cpus_of_quota(const std::string& quota, const std::string& period)
{
    const auto number = [](const std::string& word) {
        if (word.empty() || word.size() > 18 || word.find_first_not_of("0123456789") != std::string::npos)
            return unlimited;
        return uint64_t{std::stoull(word)};
    };
    const uint64_t q = number(quota), p = number(period);
    if (q == unlimited || p == unlimited || p == 0) return unlimited;
    return std::max<uint64_t>(1, (q + p - 1) / p);
}

// Calls visit with every group folder on the way from the hierarchy's root
// to each group of the process: the unified hierarchy's folders, and those
// of the v1 hierarchy that holds controller.
void for_each_group_level(const std::string& root, const char* controller,
                          const std::function<void(const std::string& folder, bool unified)>& visit)
{
    std::ifstream groups(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // hierarchy-id:controllers:path
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        const bool unified = controllers.empty();
        if (!unified && ("," + controllers + ",").find("," + std::string(controller) + ",") == std::string::npos)
            continue;
        const std::string hierarchy = root + "/sys/fs/cgroup" + (unified ? "" : "/" + std::string(controller));
        visit(hierarchy, unified);
        while (!path.empty() && path != "/") {
            visit(hierarchy + path, unified);
            const size_t slash = path.rfind('/');
            path.erase(slash == std::string::npos ? 0 : slash);
        }
    }
}

// The value of a key in a memory.stat file; 0 when missing.
uint64_t stat_value(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    std::string name;
    uint64_t value = 0;
    while (in >> name >> value)
        if (name == key)
            return value;
    return 0;
}

}  // namespace

uint64_t control_group_memory_limit(const std::string& root)
{
    uint64_t limit = unlimited;
    for_each_group_level(root, "memory", [&](const std::string& folder, bool unified) {
        limit = std::min(limit, number_in_file(folder + (unified ? "/memory.max" : "/memory.limit_in_bytes")));
    });
    // v1 says "no limit" with a number near 2^63.
    return limit >= (uint64_t{1} << 62) ? unlimited : limit;
}

uint64_t control_group_cpu_limit(const std::string& root)
{
    uint64_t cpus = unlimited;
    for_each_group_level(root, "cpu", [&](const std::string& folder, bool unified) {
        std::string quota, period;
        if (unified) {
            std::ifstream in(folder + "/cpu.max");
            in >> quota >> period;
        } else {
            std::ifstream q(folder + "/cpu.cfs_quota_us"), p(folder + "/cpu.cfs_period_us");
            q >> quota;
            p >> period;
        }
        cpus = std::min(cpus, cpus_of_quota(quota, period));
    });
    return cpus;
}

uint64_t control_group_thread_room(const std::string& root)
{
    uint64_t room = unlimited;
    for_each_group_level(root, "pids", [&](const std::string& folder, bool) {
        const uint64_t most = number_in_file(folder + "/pids.max");
        if (most == unlimited)
            return;
        const uint64_t now = number_in_file(folder + "/pids.current");
        // A level that does not say how many it holds is taken as full.
        room = std::min(room, now == unlimited || now >= most ? 0 : most - now);
    });
    return room;
}

control_group_memory_use control_group_memory_charge(const std::string& root)
{
    control_group_memory_use least;
    uint64_t least_room = unlimited;
    for_each_group_level(root, "memory", [&](const std::string& folder, bool unified) {
        const uint64_t limit = number_in_file(folder + (unified ? "/memory.max" : "/memory.limit_in_bytes"));
        if (limit >= (uint64_t{1} << 62))
            return;
        const uint64_t usage = number_in_file(folder + (unified ? "/memory.current" : "/memory.usage_in_bytes"));
        // A level that does not say what it holds is taken as full.
        uint64_t charge = usage == unlimited ? limit : usage;
        // v1 counts the level's own pages apart from those of the groups below
        // it; the total_ keys count them all, as usage does.
        const std::string stat = folder + "/memory.stat";
        const std::string prefix = unified ? "" : "total_";
        const uint64_t file = stat_value(stat, prefix + "active_file") + stat_value(stat, prefix + "inactive_file");
        charge -= std::min(charge, file);
        const uint64_t room = limit > charge ? limit - charge : 0;
        if (room < least_room) {
            least_room = room;
            least = {limit, charge};
        }
    });
    return least;
}
