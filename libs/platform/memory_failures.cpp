// Memory failures in the work of one file: the watch that takes the notes,
// the places where memory is taken that note a failure (the operator new
// handler and the C allocators), and the write of a result that a noted
// failure refuses.
#include "memory_failures.h"
#include "file_replace.h"
#include "thread_limits.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// The calling thread's newest memory failure watch.
thread_local memory_failure_watch* watch_here = nullptr;

// Bytes files hold outside the memory budget now, in all and of the calling
// thread's file.
std::atomic<uint64_t> held_outside_now{0};
thread_local uint64_t held_outside_here = 0;

// File workers standing now, and whether the calling thread is one of them.
std::atomic<unsigned> workers_standing{0};
thread_local bool worker_here = false;

[[noreturn]] void note_failed_new()
{
    note_memory_failure();
    throw std::bad_alloc();
}

void* noted_if_null(void* p)
{
    if (!p) note_memory_failure();
    return p;
}

}  // namespace

memory_failure_watch::memory_failure_watch() : outer_(watch_here)
{
    watch_here = this;
}

memory_failure_watch::~memory_failure_watch()
{
    watch_here = outer_;
}

memory_failure_watch* memory_failure_watch::here()
{
    return watch_here;
}

standing_worker::standing_worker()
{
    ++workers_standing;
    worker_here = true;
}

standing_worker::~standing_worker()
{
    worker_here = false;
    --workers_standing;
}

bool other_workers_take_address_space()
{
    return workers_standing.load() > (worker_here ? 1u : 0u) && address_space_limit() != UINT64_MAX;
}

void note_memory_failure()
{
    memory_failure_watch* watch = watch_here;
    if (watch == nullptr)
        return;
    if (!watch->noted_.load() && (held_outside_now.load() > held_outside_here || other_workers_take_address_space()))
        watch->crowded_ = true;
    watch->noted_ = true;
}

void note_room_only_alone()
{
    memory_failure_watch* watch = watch_here;
    if (watch == nullptr)
        return;
    if (!watch->noted_.load())
        watch->crowded_ = true;
    watch->noted_ = true;
}

held_outside_budget::held_outside_budget(uint64_t bytes) : bytes_(bytes)
{
    held_outside_now += bytes_;
    held_outside_here += bytes_;
}

held_outside_budget::~held_outside_budget()
{
    end();
}

void held_outside_budget::end()
{
    held_outside_now -= bytes_;
    held_outside_here -= bytes_;
    bytes_ = 0;
}

bool memory_failure_noted_here()
{
    const memory_failure_watch* watch = watch_here;
    return watch != nullptr && watch->noted();
}

lent_memory_failure_watch::lent_memory_failure_watch(memory_failure_watch* watch) : outer_(watch_here)
{
    if (watch != nullptr && watch != watch_here && !watch->noted())
        watch->helped_ = true;
    watch_here = watch;
}

lent_memory_failure_watch::~lent_memory_failure_watch()
{
    watch_here = outer_;
}

void install_memory_failure_handler()
{
    std::set_new_handler(note_failed_new);
}

void* noting_malloc(size_t bytes)
{
    return noted_if_null(std::malloc(bytes));
}

void* noting_calloc(size_t count, size_t bytes)
{
    return noted_if_null(std::calloc(count, bytes));
}

void* noting_realloc(void* p, size_t bytes)
{
    // realloc(p, 0) may free and hand back null: that is no shortage.
    void* grown = std::realloc(p, bytes);
    return bytes == 0 ? grown : noted_if_null(grown);
}

void* noting_malloc_within(size_t bytes, size_t most)
{
    return bytes == 0 || bytes > most ? nullptr : noting_malloc(bytes);
}

void* noting_realloc_within(void* p, size_t bytes, size_t most)
{
    return bytes > most ? nullptr : noting_realloc(p, bytes);
}

void* noting_zalloc(void*, unsigned items, unsigned size)
{
    return noting_calloc(items, size);
}

void noting_zfree(void*, void* address)
{
    std::free(address);
}

bool write_road_result(const std::string& path, const void* data, size_t size)
{
    if (memory_failure_noted_here())
        return false;
    return safe_replace_file(path, data, size);
}

bool write_road_result(const std::string& path, const std::vector<uint8_t>& data)
{
    return write_road_result(path, data.data(), data.size());
}

bool write_road_result(const std::string& path, const std::string& data)
{
    return write_road_result(path, data.data(), data.size());
}
