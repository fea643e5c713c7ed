// Where memory is taken, a failure is noted on the calling thread's watch:
// the operator new handler and the C allocators.
#include "memory_failures.h"

#include <cstdlib>
#include <new>

std::atomic<bool> noting_allocations_refused{false};

namespace {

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

void install_memory_failure_handler()
{
    std::set_new_handler(note_failed_new);
}

void* noting_malloc(size_t bytes)
{
    return noted_if_null(noting_allocations_refused ? nullptr : std::malloc(bytes));
}

void* noting_calloc(size_t count, size_t bytes)
{
    return noted_if_null(noting_allocations_refused ? nullptr : std::calloc(count, bytes));
}

void* noting_realloc(void* p, size_t bytes)
{
    // realloc(p, 0) may free and hand back null: that is no shortage.
    void* grown = noting_allocations_refused ? nullptr : std::realloc(p, bytes);
    return bytes == 0 ? grown : noted_if_null(grown);
}

void* noting_zalloc(void*, unsigned items, unsigned size)
{
    return noting_calloc(items, size);
}

void noting_zfree(void*, void* address)
{
    std::free(address);
}
