#pragma once
// Threads under the process's limits: an address-space limit (RLIMIT_AS),
// where every thread's stack and every allocator arena takes address space
// whether it is touched or not, and the limits on the number of threads.

#include <cstdint>
#include <string>

// Further threads one file worker may keep for its parallel sections (without
// a limit on their count, a team's threads stay with the worker that opened
// it until the worker ends).
constexpr unsigned team_threads_per_worker = 3;

// RLIMIT_AS in bytes; UINT64_MAX without a limit.
[[nodiscard]] uint64_t address_space_limit();

// Under a limit, starts the program again, with the same arguments and
// environment, with the C library told to keep no stack of an ended thread
// for later ones: kept (up to 40 MiB), they would hold address space a file
// needs, beside every later file. Returns where nothing was started again
// (no limit, started so already, or the start failed). Call first in main.
void keep_no_stacks_of_ended_threads(char** argv);

// Under a limit, gives the threads started later smaller stacks and the
// allocator fewer arenas; without one, changes nothing. Call from main before
// any other thread starts.
void fit_threads_to_address_space();

// Threads besides the main one that the limit holds in a quarter of the room
// the program leaves; UINT_MAX without a limit.
[[nodiscard]] unsigned address_space_thread_room();

// The most threads a run keeps at once with this many file workers and
// compute slots: the workers and their teams, the optimiser's block threads
// and the stop watcher.
[[nodiscard]] unsigned threads_of_a_run(unsigned workers, unsigned slots);

// Threads the process may still start by count: the room under every
// control group's pids.max and under RLIMIT_NPROC; UINT64_MAX without either.
[[nodiscard]] uint64_t thread_count_room();

// The team threads' stack an OMP_STACKSIZE value asks for, in bytes; 0 when
// it asks for none the runtime would take.
[[nodiscard]] uint64_t omp_team_stack(const char* text);

// Lowers the file workers and compute slots until the run's threads fit every
// limit the process can read (their stacks, teams' on the runtime's stack
// size, in a quarter of the address space; the workers' count under pids.max
// and RLIMIT_NPROC, where every further thread starts on the room left at its
// start), and records the plan for the memory budget. False when not even one
// team thread's stack fits: then *workers is what fits beside the stop
// watcher (0: the main thread works alone) and no thread beyond the workers
// may start. Without a limit, true and nothing changes.
[[nodiscard]] bool fit_workers_to_thread_limits(unsigned* workers, unsigned* slots);

// A start of threads beside the main one: the file workers, a team of the
// calling thread (which the OpenMP runtime cannot survive when a thread fails
// to start) or a block thread. Where pids.max or RLIMIT_NPROC limits the
// threads, starts take turns and one gets only as many new threads as the
// room left now holds. Call done() once the threads stand (from inside a
// team's region), before the work: the next start waits until then.
class thread_start {
public:
    explicit thread_start(unsigned wanted);
    ~thread_start();
    thread_start(const thread_start&) = delete;
    thread_start& operator=(const thread_start&) = delete;
    // New threads the start may make.
    [[nodiscard]] unsigned granted() const { return granted_; }
    void done();
    // True when the runtime's idle team threads must end with their region
    // (omp_pause_resource): kept for the thread's next team, they would hold
    // room that other workers' threads could use meanwhile, or, under an
    // address-space limit, their stacks beside a file that runs alone.
    [[nodiscard]] bool team_threads_end_with_region() const;

private:
    unsigned granted_;
    bool locked_ = false;
};

// Address space the memory budget leaves to the program and its threads: its
// own mappings, the planned threads' stacks and the allocator's arenas; 0
// without a limit.
[[nodiscard]] uint64_t address_space_outside_budget();

// Address space a file has when it runs alone, once the file workers and
// their teams have ended: the limit less the program's own mappings, the
// stop watcher's stack and the allocator's arenas beside the main one; the
// same whatever threads stand now. UINT64_MAX without a limit.
[[nodiscard]] uint64_t address_space_for_one_file();
