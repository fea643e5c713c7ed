// Process-wide memory budget: bytes handed out to running files in the order
// they asked, from a capacity the machine gives.
#include "platform.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint64_t mib = uint64_t{1} << 20;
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

// The memory limit of the control group the process runs in: cgroup v2's
// memory.max, or v1's memory.limit_in_bytes (which says "no limit" with a
// number near 2^63).
uint64_t control_group_limit()
{
    uint64_t limit = unlimited;
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // hierarchy-id:controllers:path
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/")
            path.clear();
        if (controllers.empty()) {
            limit = std::min(limit, number_in_file("/sys/fs/cgroup" + path + "/memory.max"));
            limit = std::min(limit, number_in_file("/sys/fs/cgroup/memory.max"));
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            limit = std::min(limit, number_in_file("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
            limit = std::min(limit, number_in_file("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
        }
    }
    return limit >= (uint64_t{1} << 62) ? unlimited : limit;
}

// Under an address-space limit every thread's stack and every allocator arena
// takes address space it may never touch: 64 MiB for each of up to two arenas
// or stacks per hardware thread, and some more, stay outside the budget before
// the quarter kept for the rest.
uint64_t address_space_budget()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return unlimited;
    unsigned threads = std::thread::hardware_concurrency();
    if (threads == 0)
        threads = 1;
    const uint64_t reserved = 64 * mib * (2 * uint64_t{threads} + 8);
    const uint64_t limit = rl.rlim_cur;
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

budget_state& budget()
{
    static budget_state state;  // guarded by state.mutex
    return state;
}

}  // namespace

uint64_t memory_budget_from_machine()
{
    uint64_t bytes = unlimited;
    const uint64_t physical = physical_memory();
    if (physical != unlimited)
        bytes = std::min(bytes, less_a_quarter(physical));
    const uint64_t group = control_group_limit();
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
    b.in_use += bytes_;
    b.peak = std::max(b.peak, b.in_use);
    ++b.serving;
    lock.unlock();
    b.changed.notify_all();  // the next in turn may fit as well
}

memory_reservation::~memory_reservation()
{
    budget_state& b = budget();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.in_use -= bytes_;
    }
    b.changed.notify_all();
}
