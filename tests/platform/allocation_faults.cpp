#include "allocation_faults.h"

#include <cstddef>

namespace allocation_faults {

std::atomic<bool> refused{false};  // touched by any test thread

}  // namespace allocation_faults

extern "C" {
void* __real_malloc(size_t bytes);
void* __real_calloc(size_t count, size_t bytes);
void* __real_realloc(void* p, size_t bytes);

void* __wrap_malloc(size_t bytes)
{
    return allocation_faults::refused ? nullptr : __real_malloc(bytes);
}

void* __wrap_calloc(size_t count, size_t bytes)
{
    return allocation_faults::refused ? nullptr : __real_calloc(count, bytes);
}

// A refused realloc keeps the block, as a failed one does.
void* __wrap_realloc(void* p, size_t bytes)
{
    return allocation_faults::refused ? nullptr : __real_realloc(p, bytes);
}
}
