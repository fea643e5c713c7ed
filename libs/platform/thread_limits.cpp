// Threads under an address-space limit: what their stacks and the allocator's
// arenas take, and how many of them the limit holds.
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <malloc.h>
#include <pthread.h>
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

// Set by main before the file workers start.
std::atomic<unsigned> arena_limit{0};      // 0: the allocator's own default
std::atomic<uint64_t> address_space_at_start{0};
std::atomic<unsigned> planned_threads{0};  // 0: as many as the machine would run

unsigned hardware_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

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

}  // namespace

uint64_t address_space_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return rl.rlim_cur;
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

bool fit_workers_to_address_space(unsigned* workers, unsigned* slots)
{
    const unsigned room = address_space_thread_room();
    if (room == UINT_MAX)
        return true;
    unsigned w = std::max(*workers, 1u), s = std::max(*slots, 1u);
    while (threads_of_a_run(w, s) > room && (w > 1 || s > 1)) {
        if (w >= s && w > 1)
            --w;
        else
            --s;
    }
    if (threads_of_a_run(w, s) <= room) {
        *workers = w;
        *slots = s;
        planned_threads = threads_of_a_run(w, s);
        return true;
    }
    // No team fits: only the stop watcher and the workers run, or the main
    // thread alone.
    *workers = std::min(*workers, room > 1 ? room - 1 : 0);
    planned_threads = 1 + *workers;
    return false;
}

uint64_t address_space_outside_budget()
{
    const uint64_t limit = address_space_limit();
    if (limit == UINT64_MAX)
        return 0;
    unsigned threads = planned_threads.load();
    if (threads == 0)
        threads = std::min(address_space_thread_room(), threads_of_a_run(hardware_threads(), hardware_threads()));
    // Arenas beside the main one, which grows in place: without a bound the
    // allocator makes up to eight arenas per hardware thread in all, at most
    // one more per thread that allocates.
    const unsigned bound = arena_limit.load();
    const uint64_t arenas = std::min<uint64_t>((bound ? bound : 8ull * hardware_threads()) - 1, threads);
    return uint64_t{threads} * stack_of_a_thread() + arenas * arena_reserve + address_space_used() + later_mappings;
}
