// Threads under the limits of the process: what their stacks and the
// allocator's arenas take of the address space, and how many threads the
// control groups' pids.max and RLIMIT_NPROC let start.
#include "thread_limits.h"
#include "compute_budget.h"
#include "control_groups.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint64_t mib = uint64_t{1} << 20;
// Enough for the deepest call chains of the codecs and compressors, which
// keep their large buffers on the heap.
constexpr uint64_t limited_stack = 2 * mib;
// Each allocator arena beside the main one reserves this much address space.
constexpr uint64_t arena_reserve = 64 * mib;
// Libraries map more as they are first used (locale, colour management).
constexpr uint64_t later_mappings = 16 * mib;
// Beside a file tried alone, at the end of a run: the stop watcher.
constexpr uint64_t threads_beside_a_file_alone = 1;

// Set by main before the file workers start.
std::atomic<unsigned> arena_limit{0};      // 0: the allocator's own default
std::atomic<uint64_t> address_space_at_start{0};
std::atomic<unsigned> planned_threads{0};  // 0: as many as the machine would run
std::atomic<unsigned> planned_team_threads{0};
// Set when pids.max or RLIMIT_NPROC limits the threads: every start beside
// the main thread then looks at the room left, one start at a time.
std::atomic<bool> thread_count_watched{false};
// RLIMIT_NPROC's room when the threads were planned and the process's own
// threads then: reading the room again would walk every process.
std::atomic<uint64_t> process_limit_room_at_plan{UINT64_MAX};
std::atomic<uint64_t> threads_at_plan{0};

// The CPUs the run's workers and slots are planned for.
unsigned hardware_threads() { return usable_cpu_count(); }

uint64_t mapped_now()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    if (!(statm >> pages))
        return 0;
    const long page = sysconf(_SC_PAGESIZE);
    return pages * uint64_t(page > 0 ? page : 4096);
}

uint64_t address_space_used()
{
    const uint64_t at_start = address_space_at_start.load();
    return at_start ? at_start : mapped_now();
}

// The room left under the limit once the program itself is mapped.
uint64_t address_space_room(uint64_t limit)
{
    const uint64_t used = address_space_used() + later_mappings;
    return limit > used ? limit - used : 0;
}

unsigned arenas_for(uint64_t room)
{
    // One arena per GiB of room, never more than the hardware threads.
    return static_cast<unsigned>(std::clamp<uint64_t>(room >> 30, 1, hardware_threads()));
}

// What one more thread takes: its stack and guard page, as the threads
// started from now on get them.
uint64_t stack_of_a_thread()
{
    pthread_attr_t attr;
    size_t stack = 8 * mib;
    if (pthread_getattr_default_np(&attr) == 0) {
        size_t s = 0;
        if (pthread_attr_getstacksize(&attr, &s) == 0 && s > 0)
            stack = s;
        pthread_attr_destroy(&attr);
    }
    const long page = sysconf(_SC_PAGESIZE);
    return uint64_t{stack} + uint64_t(page > 0 ? page : 4096);
}

// The stack the OpenMP runtime gives its team threads; without a setting,
// the default stack.
uint64_t stack_of_a_team_thread()
{
    uint64_t stack = omp_team_stack(std::getenv("OMP_STACKSIZE"));
    if (stack == 0)
        stack = omp_team_stack(std::getenv("GOMP_STACKSIZE"));
    if (stack == 0)
        return stack_of_a_thread();
    const long page = sysconf(_SC_PAGESIZE);
    return stack + uint64_t(page > 0 ? page : 4096);
}

// Address space the stacks of a run take, the teams' threads on their own stack.
uint64_t stacks_of_a_run(unsigned workers, unsigned slots)
{
    const uint64_t team = uint64_t{workers} * team_threads_per_worker;
    return (threads_of_a_run(workers, slots) - team) * stack_of_a_thread() + team * stack_of_a_team_thread();
}

// Threads RLIMIT_NPROC still lets start: the limit less the processes and
// threads the real user runs now. The superuser is not held to it.
uint64_t process_limit_room()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NPROC, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || getuid() == 0)
        return UINT64_MAX;
    const std::string uid = std::to_string(getuid());
    uint64_t running = 0;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* e = readdir(proc)) {
            if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
                continue;
            std::ifstream status(std::string("/proc/") + e->d_name + "/status");
            std::string key, real;
            bool mine = false;
            uint64_t threads = 0;
            while (status >> key) {
                if (key == "Uid:" && status >> real)
                    mine = real == uid;
                else if (key == "Threads:")
                    status >> threads;
                status.ignore(4096, '\n');
            }
            if (mine)
                running += std::max<uint64_t>(threads, 1);
        }
        closedir(proc);
    }
    return rl.rlim_cur > running ? rl.rlim_cur - running : 0;
}

// The threads of this process now; UINT64_MAX when /proc does not say.
uint64_t threads_of_this_process()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        uint64_t n = 0;
        if (key == "Threads:")
            return status >> n ? n : UINT64_MAX;
        status.ignore(4096, '\n');
    }
    return UINT64_MAX;
}

// RLIMIT_NPROC's room now: the room at the plan less the threads this
// process started since.
uint64_t process_limit_room_now()
{
    const uint64_t at_plan = process_limit_room_at_plan.load();
    if (at_plan == UINT64_MAX)
        return UINT64_MAX;
    const uint64_t now = threads_of_this_process(), then = threads_at_plan.load();
    if (now == UINT64_MAX || then == UINT64_MAX)
        return 0;
    return at_plan + then > now ? at_plan + then - now : 0;
}

// Serialises thread starts while thread_count_watched: the room one start
// sees is not taken by another meanwhile.
std::mutex& thread_start_mutex()
{
    static std::mutex* m = new std::mutex;  // never destroyed, as the budgets
    return *m;
}

}  // namespace

// Read as the runtime reads OMP_STACKSIZE and GOMP_STACKSIZE: a number in
// KiB unless followed by B, K, M or G.
uint64_t omp_team_stack(const char* text)
{
    if (!text)
        return 0;
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text)))
        return 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    while (std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    unsigned shift = 10;
    switch (std::toupper(static_cast<unsigned char>(*end))) {
    case 'B': shift = 0; break;
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case '\0': break;
    default: return 0;  // the runtime ignores a value it cannot read
    }
    if (n == 0 || n > (UINT64_MAX >> shift))
        return 0;
    return uint64_t{n} << shift;
}

uint64_t thread_count_room()
{
    return std::min(control_group_thread_room(), process_limit_room());
}

uint64_t address_space_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return rl.rlim_cur;
}

void keep_no_stacks_of_ended_threads(char** argv)
{
    if (address_space_limit() == UINT64_MAX || getauxval(AT_SECURE) != 0)
        return;
    constexpr const char* none_kept = "glibc.pthread.stack_cache_size=0";
    const char* given = std::getenv("GLIBC_TUNABLES");
    const std::string before = given ? given : "";
    size_t at = 0;
    while (at <= before.size()) {
        const size_t end = std::min(before.find(':', at), before.size());
        if (before.compare(at, end - at, none_kept) == 0)
            return;
        at = end + 1;
    }
    const std::string tunables = before.empty() ? std::string(none_kept) : before + ":" + none_kept;
    if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0)
        return;
    // By the program's own path, which names the process as it was named;
    // the link itself where that path is gone.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string deleted = " (deleted)";
    if (n > 0) {
        const std::string path(self, static_cast<size_t>(n));
        if (path.size() < deleted.size() || path.compare(path.size() - deleted.size(), deleted.size(), deleted) != 0)
            execv(path.c_str(), argv);
    }
    execv("/proc/self/exe", argv);
    if (given)
        (void)setenv("GLIBC_TUNABLES", before.c_str(), 1);
    else
        (void)unsetenv("GLIBC_TUNABLES");
}

void fit_threads_to_address_space()
{
    const uint64_t limit = address_space_limit();
    if (limit == UINT64_MAX)
        return;
    address_space_at_start = mapped_now();
    const unsigned arenas = arenas_for(address_space_room(limit));
    if (mallopt(M_ARENA_MAX, static_cast<int>(arenas)) == 1)
        arena_limit = arenas;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstacksize(&attr, limited_stack) == 0)
            (void)pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
}

unsigned address_space_thread_room()
{
    const uint64_t limit = address_space_limit();
    if (limit == UINT64_MAX)
        return UINT_MAX;
    // Threads may take a quarter of the room; the rest is for the pictures.
    const uint64_t threads = address_space_room(limit) / 4 / stack_of_a_thread();
    return static_cast<unsigned>(std::min<uint64_t>(threads, UINT_MAX - 1));
}

unsigned threads_of_a_run(unsigned workers, unsigned slots)
{
    return 1 + workers * (1 + team_threads_per_worker) + slots;
}

bool fit_workers_to_thread_limits(unsigned* workers, unsigned* slots)
{
    const uint64_t limit = address_space_limit();
    // Stacks may take a quarter of the room; the rest is for the pictures.
    const uint64_t stack_room = limit == UINT64_MAX ? UINT64_MAX : address_space_room(limit) / 4;
    const uint64_t process_room = process_limit_room();
    const uint64_t count_room = std::min(control_group_thread_room(), process_room);
    if (stack_room == UINT64_MAX && count_room == UINT64_MAX)
        return true;
    if (count_room != UINT64_MAX) {
        process_limit_room_at_plan = process_room;
        threads_at_plan = threads_of_this_process();
        thread_count_watched = true;
    }
    // By count only the workers are planned: every other thread starts on
    // the room left at its start (thread_start), and team threads end with
    // their region, so no worker holds room it does not use.
    unsigned w = static_cast<unsigned>(std::min<uint64_t>(std::max(*workers, 1u), count_room));
    unsigned s = std::max(*slots, 1u);
    const auto fits = [&](unsigned w, unsigned s) { return stacks_of_a_run(w, s) <= stack_room; };
    while (!fits(w, s) && (w > 1 || s > 1)) {
        if (w >= s && w > 1)
            --w;
        else
            --s;
    }
    if (fits(w, s)) {
        *workers = w;
        *slots = s;
        planned_threads = threads_of_a_run(w, s);
        planned_team_threads = w * team_threads_per_worker;
        return true;
    }
    // No team fits: only the stop watcher and the workers run, or the main
    // thread alone.
    const uint64_t plain = stack_room / stack_of_a_thread();
    *workers = static_cast<unsigned>(std::min({uint64_t{*workers}, count_room, plain > 1 ? plain - 1 : 0}));
    planned_threads = 1 + *workers;
    planned_team_threads = 0;
    return false;
}

thread_start::thread_start(unsigned wanted) : granted_(wanted)
{
    if (wanted == 0 || !thread_count_watched.load())
        return;
    thread_start_mutex().lock();
    locked_ = true;
    const uint64_t room = std::min(control_group_thread_room(), process_limit_room_now());
    granted_ = static_cast<unsigned>(std::min<uint64_t>(wanted, room));
}

void thread_start::done()
{
    if (locked_)
        thread_start_mutex().unlock();
    locked_ = false;
}

thread_start::~thread_start()
{
    done();
}

bool thread_start::team_threads_end_with_region() const
{
    return thread_count_watched.load() || address_space_at_start.load() != 0;
}

uint64_t address_space_outside_budget()
{
    const uint64_t limit = address_space_limit();
    if (limit == UINT64_MAX)
        return 0;
    unsigned threads = planned_threads.load();
    uint64_t team = planned_team_threads.load();
    if (threads == 0) {
        threads = std::min(address_space_thread_room(), threads_of_a_run(hardware_threads(), hardware_threads()));
        team = std::min<uint64_t>(threads, uint64_t{hardware_threads()} * team_threads_per_worker);
    }
    // Arenas beside the main one, which grows in place: without a bound the
    // allocator makes up to eight arenas per hardware thread in all, at most
    // one more per thread that allocates.
    const unsigned bound = arena_limit.load();
    const unsigned online = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t arenas = std::min<uint64_t>((bound ? bound : 8ull * online) - 1, threads);
    return (threads - team) * stack_of_a_thread() + team * stack_of_a_team_thread() + arenas * arena_reserve +
           address_space_used() + later_mappings;
}

uint64_t address_space_for_one_file()
{
    const uint64_t limit = address_space_limit();
    if (limit == UINT64_MAX)
        return UINT64_MAX;
    // Whatever threads stand now: a file is tried alone once the workers and
    // their teams have ended, on the main thread, whose stack is mapped at start.
    const uint64_t threads = threads_beside_a_file_alone;
    const unsigned bound = arena_limit.load();
    const uint64_t arenas = bound > 1 ? bound - 1 : 0;
    const uint64_t taken = address_space_used() + later_mappings + threads * stack_of_a_thread() + arenas * arena_reserve;
    return limit > taken ? limit - taken : 0;
}
