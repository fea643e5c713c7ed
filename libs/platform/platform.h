#pragma once
// Platform layer: the few operating-system services the program uses, kept in
// one place. Every overwrite of a file goes through safe_replace_file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// File probes. Paths are narrow strings, taken as given (relative paths are
// relative to the working directory).

// Size in bytes, or -1 when the path cannot be queried.
int64_t file_size(const std::string& path);

// True when the path can be queried (any type of file).
bool file_exists(const std::string& path);

// True when the calling process may write the path and its mode grants
// someone write permission: a file without any write bit counts as read-only
// whoever runs the program, the superuser included.
bool file_writable(const std::string& path);

// Modification time in nanoseconds since the epoch, or -1 when the path
// cannot be queried.
int64_t file_mtime(const std::string& path);

// Sets the modification time (nanoseconds since the epoch, as file_mtime
// returns it) and the access time to now. Failures are ignored.
void set_file_times(const std::string& path, int64_t mtime_ns);

// ---------------------------------------------------------------------------
// Whole-file reading and writing.

// Reads the whole regular file into *out. Fails (false, *out empty) when the
// file cannot be read or is larger than max_bytes.
[[nodiscard]] bool read_whole_file(const std::string& path, std::vector<uint8_t>* out,
                                   uint64_t max_bytes = UINT32_MAX);

// Replaces the contents of path with the given bytes without ever leaving it
// truncated or half written: the bytes go to a temporary file in the same
// folder, every write is checked, the data is flushed to disk, the original's
// permission bits and extended attributes (access lists, security labels,
// user attributes) are kept, and the temporary file is renamed over the
// original (through a symbolic link, the link's target is replaced). A path
// that does not exist yet is created. A file whose owner, group or
// attributes the new version cannot take is not replaced. On failure (false)
// the original is unchanged and no temporary file is left behind.
[[nodiscard]] bool safe_replace_file(const std::string& path, const void* data, size_t size);
[[nodiscard]] bool safe_replace_file(const std::string& path, const std::vector<uint8_t>& data);
[[nodiscard]] bool safe_replace_file(const std::string& path, const std::string& data);

// Stands in for a file system without unnamed files (O_TMPFILE) in tests:
// while set, safe_replace_file and unnamed_work_file take the named ways they
// use there. False in the program.
extern std::atomic<bool> unnamed_files_refused;

// Stands in for a kill -9 in tests: while set, safe_replace_file ends the
// process by SIGKILL between naming the new version and renaming it over the
// file. False in the program.
extern std::atomic<bool> kill_before_rename;

// A kill -9, crash or power cut between naming a complete new version and
// renaming it over its picture leaves it beside the picture as
// `.NAME.quarn-` and sixteen letters or digits, the first ten a tag of the
// picture's name and the new bytes. Removes those beside the given files
// (beside a symbolic link's target, for a link) that prove to be such
// leftovers: a regular file with one link, whose picture stands beside it
// with the same owner and whose bytes match the tag. Partial copies and
// other programs' files stay. Returns how many were removed.
size_t remove_leftover_work_files(const std::vector<std::string>& pictures);

// Removes a file; failures are ignored.
void remove_file(const std::string& path);

// Protects one file from being overwritten with a result computed from a
// version of it that is no longer there. While a guard lives, safe_replace_file
// on the guarded file writes only when the file is still the one the guard
// saw: same device, inode, size, modification time and change time (which
// an edit that sets the modification time back still moves). A file that someone
// else rewrote, replaced or removed meanwhile is left as it now is and the
// replace fails. The file is recognised under any spelling of its path
// (relative or absolute, "./" and "..", a symbolic link to it or to its
// folder), and writes from every thread are checked. The guard follows the
// successful replaces it checked, so a road may rewrite its file twice. Guards
// nest: the newest guard of a file decides.
class replace_guard {
public:
    explicit replace_guard(const std::string& path);
    ~replace_guard();
    replace_guard(const replace_guard&) = delete;
    replace_guard& operator=(const replace_guard&) = delete;

    // True once safe_replace_file has written the guarded file.
    bool replaced() const;

private:
    friend bool safe_replace_file(const std::string& path, const void* data, size_t size);
    bool still_matches(const std::string& target) const;
    void take_snapshot(const std::string& target);

    std::string file_;  // the guarded file, in its one canonical spelling
    bool known_ = false;  // the snapshot below is valid
    bool replaced_ = false;
    uint64_t dev_ = 0, ino_ = 0, size_ = 0;
    int64_t mtime_ns_ = 0, ctime_ns_ = 0;
};

// ---------------------------------------------------------------------------
// Preview and work files.

// The folder for preview and temporary work files, without a trailing
// separator: $LOCALAPPDATA when set, else $XDG_CACHE_HOME/quarn or
// ~/.cache/quarn (created when missing). Empty when none is usable; callers
// then skip what needed it.
std::string local_app_data_dir();

// Creates a new empty file with a unique name in folder (or in
// local_app_data_dir() when folder is empty) and returns its path, or an
// empty string on failure. The caller removes it after use.
std::string make_temp_file(const std::string& folder = std::string());

// A work file with no name in any folder, so nothing of it outlives the
// process, however it ends: made in local_app_data_dir(), or in the system's
// temporary folder when there is none. Code that opens files by name reaches
// it through path(); opening that for writing truncates it. The file is gone
// when the object ends.
class unnamed_work_file {
public:
    unnamed_work_file();
    ~unnamed_work_file();
    unnamed_work_file(const unnamed_work_file&) = delete;
    unnamed_work_file& operator=(const unnamed_work_file&) = delete;

    // Empty when no work file could be made.
    const std::string& path() const { return path_; }
    // Replaces the contents; false when a write fails.
    [[nodiscard]] bool write(const std::vector<uint8_t>& bytes);

private:
    int fd_ = -1;
    std::string path_;
    std::string named_;  // without /proc: a name that a stop or the destructor removes
};

// ---------------------------------------------------------------------------
// Process and console.

// Writes the terminal title sequence to the controlling terminal, when there
// is one; never to stdout or stderr.
void set_console_title(const char* title);

// Lowest CPU priority and the idle I/O class for the process, falling back to
// a milder CPU priority when refused. Call before any thread is started: new
// threads inherit it.
void lower_process_priority();

// Expands each argument holding '*', '?' or '[' that names no existing path
// into the matching paths in sorted order; an argument without a match, or
// one that begins with '-', stays as given. A matched name that begins with
// '-' comes back as "./name", so it is never read as an option. argv[0] is
// not included.
std::vector<std::string> expand_arguments(int argc, char** argv);

// Prepares the process for being stopped. A write past the file-size limit
// fails with EFBIG instead of ending the process. SIGTERM, SIGINT and SIGHUP
// (unless ignored when the run began) go to a watcher thread, which raises
// stop_requested(), removes the named temporary files of replaces in flight
// (the unnamed ones vanish with the process) and ends the process by that
// signal. Call from main before any other thread starts.
void install_stop_handling();

// True once a stop signal arrived: no new file is taken.
bool stop_requested();

// Sets flush-to-zero and denormals-are-zero for the calling thread's SSE unit.
// Only the main thread runs with them.
void set_denormals_to_zero();

// Clears both again for the calling thread. A new thread inherits its
// creator's setting, so every thread the main thread starts calls this first.
void set_default_float_state();

// ---------------------------------------------------------------------------
// Threads under the process's limits: an address-space limit (RLIMIT_AS),
// where every thread's stack and every allocator arena takes address space
// whether it is touched or not, and the limits on the number of threads.

// Further threads one file worker may keep for its parallel sections (without
// a limit on their count, a team's threads stay with the worker that opened
// it until the worker ends).
constexpr unsigned team_threads_per_worker = 3;

// RLIMIT_AS in bytes; UINT64_MAX without a limit.
[[nodiscard]] uint64_t address_space_limit();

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

// Threads the control groups' pids.max leave at every level from the root
// down (pids.max less pids.current, the smallest); UINT64_MAX when none is
// set. root stands for "/" in tests.
[[nodiscard]] uint64_t control_group_thread_room(const std::string& root = std::string());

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
    // room that other workers' threads could use meanwhile.
    [[nodiscard]] bool team_threads_end_with_region() const;

private:
    unsigned granted_;
    bool locked_ = false;
};

// Address space the memory budget leaves to the program and its threads: its
// own mappings, the planned threads' stacks and the allocator's arenas; 0
// without a limit.
[[nodiscard]] uint64_t address_space_outside_budget();

// ---------------------------------------------------------------------------
// Process-wide compute budget: a counting semaphore of compute slots shared by
// every layer that runs parallel work (trial sections, the optimiser's block
// threads and the thread that parses beside them), sized to the hardware
// concurrency (at least 1) unless set otherwise. Take a slot only around
// compute; when no slot is free for extra work, do it on the current thread
// instead of starting another. What a thread computes, and so every output
// byte, never depends on how many slots were free. All functions are
// thread-safe.
void compute_budget_set_capacity(unsigned slots);  // 0 = hardware concurrency
[[nodiscard]] unsigned compute_budget_capacity();
// While false, no thread may start beside the file workers: the try functions
// give nothing (the address-space limit holds no more threads).
void compute_budget_allow_extra_threads(bool allowed);
[[nodiscard]] bool compute_budget_extra_threads_allowed();
// A thread that waits for a slot comes before extra threads: while one waits,
// compute_slot_try_acquire gives nothing.
// Gives nothing, either, to a file that runs alone (memory_budget_runs_alone_here).
[[nodiscard]] bool compute_slot_try_acquire();  // never blocks
void compute_slot_acquire();                    // blocks until a slot is free
void compute_slot_release();
// Takes a slot back without waiting, for a thread that gave its slot up only
// while it waited for others: the count may go over the capacity for a moment,
// but a thread that others wait for never waits for a slot itself.
void compute_slot_reclaim();
// True while some thread waits for a slot: an extra thread that can stop
// between pieces of work gives its slot up then.
[[nodiscard]] bool compute_slot_wanted();
// Slots taken and not yet released by the calling thread.
[[nodiscard]] int compute_slots_held_by_this_thread();
// A slot taken by one thread and released by another: the taker hands it
// over, the thread that now works on it takes it over.
void compute_slot_hand_over();  // the calling thread no longer counts the slot
void compute_slot_take_over();  // the calling thread now counts it

// Scoped slot: waits for one (wait = true) or only tries (wait = false).
class compute_slot {
public:
    explicit compute_slot(bool wait) : held_(wait ? (compute_slot_acquire(), true) : compute_slot_try_acquire()) {}
    ~compute_slot()
    {
        if (held_)
            compute_slot_release();
    }
    compute_slot(const compute_slot&) = delete;
    compute_slot& operator=(const compute_slot&) = delete;
    [[nodiscard]] bool held() const { return held_; }
    // Gives the slot back early (before waiting on other threads).
    void release()
    {
        if (held_)
            compute_slot_release();
        held_ = false;
    }

private:
    bool held_;
};

// A slot for the calling thread's own compute: when it holds none, waits for
// one (so call it where the thread holds nothing others wait on) and gives it
// back at the end; when it holds one already, uses that.
class own_compute_slot {
public:
    own_compute_slot() : taken_(compute_slots_held_by_this_thread() == 0)
    {
        if (taken_)
            compute_slot_acquire();
    }
    ~own_compute_slot()
    {
        if (taken_)
            compute_slot_release();
    }
    own_compute_slot(const own_compute_slot&) = delete;
    own_compute_slot& operator=(const own_compute_slot&) = delete;

private:
    bool taken_;
};

// ---------------------------------------------------------------------------
// Process-wide memory budget for the large buffers of one file (decoded
// pictures, canvases, coefficient stores). Its capacity comes from the memory
// the process may really use: the smallest of physical memory, a control
// group's limit and the address-space limit, less headroom for everything
// else. A file whose need does not fit waits until running files give memory
// back; requests are served in arrival order, and a file alone always runs
// (a need above the capacity counts as the whole capacity). The budget
// changes when files run, never what they write.
void memory_budget_set_capacity(uint64_t bytes);  // 0 = from the machine, as at start
[[nodiscard]] uint64_t memory_budget_capacity();
// The most bytes reserved at one time since the capacity was last set.
[[nodiscard]] uint64_t memory_budget_peak();

// The capacity the machine gives (what memory_budget_set_capacity(0) sets):
// physical memory, the control group's limit and RLIMIT_AS (less what the
// program and its threads take, address_space_outside_budget), each less its
// headroom, the smallest.
[[nodiscard]] uint64_t memory_budget_from_machine();

// Under a control group's memory limit, makes the allocator give freed
// memory back to the system rather than keep it for later: the group charges
// what the process holds, while the budget lends out what files gave back.
// Without such a limit, changes nothing. Call from main before any other
// thread starts.
void bound_allocator_retention();

// The smallest memory limit of the control groups the process runs in, at any
// level from the root down (cgroup v2 memory.max, v1 memory.limit_in_bytes);
// UINT64_MAX when none is set. root stands for "/" in tests.
[[nodiscard]] uint64_t control_group_memory_limit(const std::string& root = std::string());

// True while the calling thread holds the reservation of a file whose need
// takes the whole capacity (or was refused): that file runs on its own
// thread, and compute_slot_try_acquire gives it no extra thread.
[[nodiscard]] bool memory_budget_runs_alone_here();

// Further threads the teams of the calling thread's file may have: 0 for a
// file that runs alone, else team_threads_per_worker (also without a
// reservation). Their memory comes on loan as each team starts
// (memory_budget_lend_team).
[[nodiscard]] unsigned memory_budget_team_threads_here();

// Lends the working memory of up to wanted further threads of a team the
// calling thread's file starts now (per_team_thread each), as many as fit
// beside what is held. Loans end soon, so they may take memory that the
// oldest waiting reservation could not use yet; none is made while that
// reservation waits for loans alone: a team thread never holds a file back
// for longer than its region. Returns how many were lent (wanted where the
// thread holds no reservation that counts team threads); they go back with
// memory_budget_return_team as the threads end.
[[nodiscard]] unsigned memory_budget_lend_team(unsigned wanted);
void memory_budget_return_team(unsigned lent);

// Lends bytes to memory that work can do without, to the same result (a
// cache whose lookups can be computed again): only where they fit now, on the
// terms of a team's loan. False: nothing was lent, and the work goes without.
// They go back with memory_budget_return.
[[nodiscard]] bool memory_budget_lend(uint64_t bytes);
void memory_budget_return(uint64_t bytes);
// While set, no loan is made (teams, block threads, caches): measures what a
// file holds without the work it can do without. False in the program.
extern std::atomic<bool> memory_budget_loans_refused;

// While it lives, every reservation the calling thread makes takes the whole
// capacity, so the file runs alone in the process and on its own thread: for
// a second try of a file whose first ran out of memory beside others.
class whole_memory_budget {
public:
    whole_memory_budget();
    ~whole_memory_budget();
    whole_memory_budget(const whole_memory_budget&) = delete;
    whole_memory_budget& operator=(const whole_memory_budget&) = delete;

private:
    bool outer_;
};

// Memory failures in the work of one file. An allocation that fails notes it
// where the memory is asked for (operator new through the handler
// install_memory_failure_handler sets, the C allocators our code hands the
// libraries through noting_malloc and its kin); whatever the work was
// computing then proves nothing, so it can never stand as a trial that lost
// to another: the file's result is not written (write_road_result refuses
// while a failure is noted) and the file is tried again or fails. A watch
// covers the thread that made it and the threads lent it
// (lent_memory_failure_watch); watches nest, the newest one of the thread
// takes the notes. Thread-safe.
class memory_failure_watch {
public:
    memory_failure_watch();
    ~memory_failure_watch();
    memory_failure_watch(const memory_failure_watch&) = delete;
    memory_failure_watch& operator=(const memory_failure_watch&) = delete;
    [[nodiscard]] bool noted() const { return noted_.load(); }
    // The calling thread's watch; null when it has none.
    [[nodiscard]] static memory_failure_watch* here();

private:
    friend void note_memory_failure();
    std::atomic<bool> noted_{false};
    memory_failure_watch* outer_;
};

// Notes a memory failure on the calling thread's watch (none: nothing).
void note_memory_failure();

// Makes a watch the calling thread's while it lives: a thread that works for
// another thread's file (a team's thread) notes its failures there.
class lent_memory_failure_watch {
public:
    explicit lent_memory_failure_watch(memory_failure_watch* watch);
    ~lent_memory_failure_watch();
    lent_memory_failure_watch(const lent_memory_failure_watch&) = delete;
    lent_memory_failure_watch& operator=(const lent_memory_failure_watch&) = delete;

private:
    memory_failure_watch* outer_;
};

// Makes every failed operator new (new (std::nothrow) and the containers'
// allocations included) note the failure on the calling thread's watch before
// it fails as usual. Called once at start-up.
void install_memory_failure_handler();

// The C allocator for memory our code asks for itself or hands a library
// (codec buffers, compressor state, zlib streams): a failure is noted on the
// calling thread's watch. Freed with std::free.
[[nodiscard]] void* noting_malloc(size_t bytes);
[[nodiscard]] void* noting_calloc(size_t count, size_t bytes);
[[nodiscard]] void* noting_realloc(void* p, size_t bytes);
// The same in zlib's zalloc/zfree shape, for a z_stream's members.
void* noting_zalloc(void* opaque, unsigned items, unsigned size);
void noting_zfree(void* opaque, void* address);

// Stands in for a shortage in tests: while set, the noting allocators fail
// (and note it). False in the program.
extern std::atomic<bool> noting_allocations_refused;

// Writes a road's result (the rewritten file or a preview) through
// safe_replace_file; refused while the calling thread's watch holds a memory
// failure, as a rival that could not finish may have lost to that result.
[[nodiscard]] bool write_road_result(const std::string& path, const void* data, size_t size);
[[nodiscard]] bool write_road_result(const std::string& path, const std::vector<uint8_t>& data);
[[nodiscard]] bool write_road_result(const std::string& path, const std::string& data);

// False when bytes exceed what the machine lets the process use at all
// (as a reservation of that need would be refused).
[[nodiscard]] bool memory_budget_admits(uint64_t bytes);

// What one file's large buffers take at once: on the file's own thread, and
// beside that for each further thread of its team.
struct memory_need {
    uint64_t alone = 0;
    uint64_t per_team_thread = 0;
    // Each block thread of the optimiser the file starts (its match finder,
    // cache and block store); 0 where the file starts none.
    uint64_t per_block_thread = 0;
    // The need on the file's own thread once it grows (memory_reservation::
    // grow) for a step that only some files take; 0: alone is all it needs.
    uint64_t most = 0;
};

// The block threads a file may start. Each is optional (the blocks it would
// parse are parsed by the threads already at work, to the same result), so
// its memory is not reserved with the file: each takes its share on loan from
// the budget as it starts, as a team does (memory_budget_lend_team), and
// gives it back as it ends. Loans count toward the budget's peak.
struct block_room {
    std::atomic<int> left{0};    // block threads that may still start at once
    uint64_t per_thread = 0;     // the memory each takes while it runs
};

// Holds part of the budget while it lives; waits in the constructor until the
// need of the file on its own thread fits. Each further thread of the file's
// team needs per_team_thread more (its own pixels, filtered rows, compressor
// state), not held here: each team takes it on loan as it starts
// (memory_budget_lend_team), so memory that teams would hold while they do
// not run goes to other files first. A need above the capacity
// holds the whole capacity and runs alone; a need above the memory the
// machine lets the process use at all where more would end it (physical
// memory and a control group's limit, each less its headroom; an address-space
// limit fails an allocation instead) is refused at once: nothing is held and
// granted() is false. Block threads are not held here either: a file that
// does not run alone may start as many as the compute slots beside its own,
// each with per_block_thread on loan (block_room).
//
// A reservation may grow, from bytes up to most, before steps that only some
// files take or as the optimiser finds what it needs (optimiser_growth).
// Growth never waits on a file that waits itself: every grant keeps room
// beside it for the largest growth still to come, so one growth always fits
// once loans are back. A growth that fits beside the room kept for the
// others' is granted, at once or once the loans in its way come back (no loan
// is made meanwhile); otherwise it takes that room, when no other reservation
// holds it, and holds it until it ends. What is left of a growth in part
// keeps its room.
class memory_reservation {
public:
    explicit memory_reservation(uint64_t bytes, uint64_t per_team_thread = 0, uint64_t per_block_thread = 0,
                                uint64_t most = 0);
    explicit memory_reservation(const memory_need& need)
        : memory_reservation(need.alone, need.per_team_thread, need.per_block_thread, need.most)
    {
    }
    ~memory_reservation();
    memory_reservation(const memory_reservation&) = delete;
    memory_reservation& operator=(const memory_reservation&) = delete;
    // Bytes actually held: the need, at most the capacity.
    [[nodiscard]] uint64_t bytes() const { return bytes_; }
    // False when the need was refused: the file cannot be done here.
    [[nodiscard]] bool granted() const { return granted_; }
    // Grows to most (at most the capacity; a need that then takes the whole
    // capacity runs alone from here), waiting as the class says. False, with
    // nothing more held, when most is more than the process may use even
    // alone: the step cannot be taken here. Call on the reservation's thread.
    [[nodiscard]] bool grow();
    // Grows to at least to bytes, at most most, as grow() does.
    [[nodiscard]] bool grow_to(uint64_t to);

private:
    friend void memory_budget_optimiser_needs(uint64_t bytes);
    // Grows by wanted, at most what is left of the growth; where may_wait is
    // false, only if that fits now.
    bool grow_by(uint64_t wanted, bool may_wait);

    uint64_t bytes_ = 0;
    uint64_t growth_ = 0;        // what growth may still add (kept room for)
    bool may_grow_ = true;       // most fits what the process may use
    bool outside_room_ = false;  // grew where other growths had no room beside it
    bool granted_ = true;
    unsigned team_ = 0;        // further threads its teams may have (0: runs alone)
    unsigned outer_team_ = 0;  // the thread's grant before this reservation
    uint64_t outer_team_share_ = 0;  // the thread's team share before this reservation
    block_room blocks_;                      // the file's block threads
    block_room* outer_blocks_ = nullptr;     // the thread's block room before this one
};

// While it lives, the optimiser's working memory on the calling thread
// (memory_budget_optimiser_needs) grows the reservation to base and that
// memory, up to the reservation's most: a file whose optimiser needs less than
// its worst holds less. Made on the reservation's thread.
class optimiser_growth {
public:
    optimiser_growth(memory_reservation& reservation, uint64_t base);
    ~optimiser_growth();
    optimiser_growth(const optimiser_growth&) = delete;
    optimiser_growth& operator=(const optimiser_growth&) = delete;

private:
    friend void memory_budget_optimiser_needs(uint64_t bytes);
    memory_reservation& reservation_;
    uint64_t base_;
    optimiser_growth* outer_;
};

// The optimiser's working memory, as it finds it before it takes it: grows the
// calling thread's optimiser_growth (none: nothing), waiting as growth does;
// inside a team the thread runs, only where that fits now.
void memory_budget_optimiser_needs(uint64_t bytes);

// The calling thread's file's block room (shared by the file's team threads,
// which borrow it with lent_block_room); nullptr outside a reservation that
// bounds block threads.
[[nodiscard]] block_room* memory_budget_block_room_here();
// Takes one block thread from a room and its share on loan (nullptr: no
// bound); false when none is left or the memory does not fit now.
[[nodiscard]] bool block_room_take(block_room* room);
// Gives a block thread and its share back.
void block_room_give_back(block_room* room);

// Lends a file's block room to a thread of its team while it lives.
class lent_block_room {
public:
    explicit lent_block_room(block_room* room);
    ~lent_block_room();
    lent_block_room(const lent_block_room&) = delete;
    lent_block_room& operator=(const lent_block_room&) = delete;

private:
    block_room* outer_;
};
