#pragma once
// The memory-shortage watch: allocations that failed in the work of one file,
// and the results they keep from being written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Memory failures in the work of one file. An allocation that fails notes it
// where the memory is asked for (operator new through the handler
// install_memory_failure_handler sets, the C allocators our code hands the
// libraries through noting_malloc and its kin); whatever the work was
// computing then proves nothing, so it can never stand as a trial that lost
// to another: the file's result is not written (write_road_result refuses
// while a failure is noted), its work ends at the next point that asks
// (memory_failure_noted_here), and the file is tried again or fails. A watch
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
    // True when a thread besides the one that made the watch worked under it
    // (lent_memory_failure_watch) before it noted a failure.
    [[nodiscard]] bool helped() const { return helped_.load(); }
    // True when, as it noted its first failure, another file held memory
    // outside the budget (held_outside_budget), or, under an address-space
    // limit, another file worker stood beside it (standing_worker).
    [[nodiscard]] bool crowded() const { return crowded_.load(); }
    // The calling thread's watch; null when it has none.
    [[nodiscard]] static memory_failure_watch* here();

private:
    friend void note_memory_failure();
    friend void note_room_only_alone();
    friend class lent_memory_failure_watch;
    std::atomic<bool> noted_{false};
    std::atomic<bool> helped_{false};
    std::atomic<bool> crowded_{false};
    memory_failure_watch* outer_;
};

// While it lives, the calling thread's file holds bytes the memory budget does
// not count (a file read before its reservation is granted): a shortage that
// another file's work meets meanwhile may be theirs, and its watch says so
// (crowded).
class held_outside_budget {
public:
    explicit held_outside_budget(uint64_t bytes);
    ~held_outside_budget();
    held_outside_budget(const held_outside_budget&) = delete;
    held_outside_budget& operator=(const held_outside_budget&) = delete;
    // Ends the holding before the object does (the bytes were given back, or
    // a reservation now counts them).
    void end();

private:
    uint64_t bytes_;
};

// While it lives, the calling thread is one of the run's file workers. Under
// an address-space limit each worker's stack, and what its file holds, takes
// room that a file tried alone, once every other worker has ended, has to
// itself: a shortage met while another worker stands is met in company.
class standing_worker {
public:
    standing_worker();
    ~standing_worker();
    standing_worker(const standing_worker&) = delete;
    standing_worker& operator=(const standing_worker&) = delete;
};

// True under an address-space limit while a file worker other than the
// calling thread stands.
[[nodiscard]] bool other_workers_take_address_space();

// Notes a memory failure on the calling thread's watch (none: nothing).
void note_memory_failure();

// Notes on the calling thread's watch that the file's work cannot start
// beside the workers that stand now, as a failure met in company: it is
// tried again alone.
void note_room_only_alone();

// True once the calling thread's watch holds a memory failure: nothing the
// file's work computes from here on can be written, so its long loops end at
// the next point where leaving is safe. One thread-local read and one atomic
// load; false without a watch.
[[nodiscard]] bool memory_failure_noted_here();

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
// The same for a library whose own allocator refuses a block above a bound
// of its own, and a new block of no bytes: such a refusal keeps the library's
// rule and is no shortage, so only other failures are noted.
[[nodiscard]] void* noting_malloc_within(size_t bytes, size_t most);
[[nodiscard]] void* noting_realloc_within(void* p, size_t bytes, size_t most);
// The same in zlib's zalloc/zfree shape, for a z_stream's members.
void* noting_zalloc(void* opaque, unsigned items, unsigned size);
void noting_zfree(void* opaque, void* address);

// Writes a road's result (the rewritten file or a preview) through
// safe_replace_file; refused while the calling thread's watch holds a memory
// failure, as a rival that could not finish may have lost to that result.
[[nodiscard]] bool write_road_result(const std::string& path, const void* data, size_t size);
[[nodiscard]] bool write_road_result(const std::string& path, const std::vector<uint8_t>& data);
[[nodiscard]] bool write_road_result(const std::string& path, const std::string& data);
