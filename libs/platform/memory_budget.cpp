// Process-wide memory budget: bytes handed out to running files in the order
// they asked, from a capacity the machine gives.
#include "platform.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr uint64_t unlimited = UINT64_MAX;

// Physical memory and a control group's limit are shared with the rest of the
// process (code, thread stacks, small allocations) and, for physical memory,
// with the rest of the machine: a quarter of each stays outside the budget.
uint64_t less_a_quarter(uint64_t bytes)
{
    return bytes - bytes / 4;
}

uint64_t physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return unlimited;
    return uint64_t(pages) * uint64_t(page);
}

// A number from the first line of a file, or unlimited when the file is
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

// The smallest memory limit on the path from the hierarchy's root down to
// the group: a limit set on any ancestor holds for every group below it.
uint64_t smallest_limit_on_path(const std::string& hierarchy, std::string path, const char* file)
{
    uint64_t limit = number_in_file(hierarchy + "/" + file);
    while (!path.empty() && path != "/") {
        limit = std::min(limit, number_in_file(hierarchy + path + "/" + file));
        const size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
    return limit;
}

// Under an address-space limit the program's own mappings and the stacks and
// allocator arenas of the threads a run keeps stay outside the budget, before
// the quarter kept for the rest.
uint64_t address_space_budget()
{
    const uint64_t limit = address_space_limit();
    if (limit == unlimited)
        return unlimited;
    const uint64_t reserved = address_space_outside_budget();
    return limit > reserved ? less_a_quarter(limit - reserved) : 0;
}

struct budget_state {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t capacity = memory_budget_from_machine();
    uint64_t in_use = 0;
    uint64_t peak = 0;
    uint64_t next_ticket = 0;  // handed to each request as it arrives
    uint64_t serving = 0;      // the oldest request not yet granted
};

// Never destroyed: a library that ends the process (the exit handlers run) while
// workers wait on it must not block on their condition variable.
budget_state& budget()
{
    static budget_state* state = new budget_state;  // guarded by state->mutex
    return *state;
}

// Set while the calling thread holds the reservation of a file that runs alone.
thread_local bool alone_here = false;

}  // namespace

uint64_t control_group_memory_limit(const std::string& root)
{
    uint64_t limit = unlimited;
    std::ifstream groups(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // hierarchy-id:controllers:path
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty())
            limit = std::min(limit, smallest_limit_on_path(root + "/sys/fs/cgroup", path, "memory.max"));
        else if (("," + controllers + ",").find(",memory,") != std::string::npos)
            limit = std::min(limit, smallest_limit_on_path(root + "/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
    }
    // v1 says "no limit" with a number near 2^63.
    return limit >= (uint64_t{1} << 62) ? unlimited : limit;
}

uint64_t memory_budget_from_machine()
{
    uint64_t bytes = unlimited;
    const uint64_t physical = physical_memory();
    if (physical != unlimited)
        bytes = std::min(bytes, less_a_quarter(physical));
    const uint64_t group = control_group_memory_limit();
    if (group != unlimited)
        bytes = std::min(bytes, less_a_quarter(group));
    bytes = std::min(bytes, address_space_budget());
    return std::max<uint64_t>(bytes, 1);
}

void memory_budget_set_capacity(uint64_t bytes)
{
    budget_state& b = budget();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.capacity = bytes ? bytes : memory_budget_from_machine();
        b.peak = b.in_use;
    }
    b.changed.notify_all();
}

uint64_t memory_budget_capacity()
{
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.capacity;
}

uint64_t memory_budget_peak()
{
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.peak;
}

memory_reservation::memory_reservation(uint64_t bytes)
{
    budget_state& b = budget();
    std::unique_lock<std::mutex> lock(b.mutex);
    const uint64_t ticket = b.next_ticket++;
    // Granted in turn, when the need fits beside what running files hold or
    // when nothing is held at all.
    b.changed.wait(lock, [&] {
        if (ticket != b.serving)
            return false;
        const uint64_t need = std::min(bytes, b.capacity);
        return b.in_use == 0 || need <= b.capacity - std::min(b.in_use, b.capacity);
    });
    bytes_ = std::min(bytes, b.capacity);
    // Beside its own need, each further thread of a file's team works on
    // copies and buffers of its own, about as large again.
    alone_ = bytes > b.capacity / (1 + uint64_t{team_threads_per_worker});
    b.in_use += bytes_;
    b.peak = std::max(b.peak, b.in_use);
    ++b.serving;
    lock.unlock();
    b.changed.notify_all();  // the next in turn may fit as well
    outer_alone_ = alone_here;
    alone_here = alone_here || alone_;
}

memory_reservation::~memory_reservation()
{
    alone_here = outer_alone_;
    budget_state& b = budget();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.in_use -= bytes_;
    }
    b.changed.notify_all();
}

bool memory_budget_runs_alone_here()
{
    return alone_here;
}
