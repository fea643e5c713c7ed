#pragma once
// A shortage of memory for tests of the code that notes one: the linker sends
// the program's own calls of malloc, calloc and realloc (those of the noting
// allocators, which the libraries get too) through allocation_faults.cpp
// (--wrap), which passes them on unless the switch is set.

#include <atomic>

namespace allocation_faults {

// While set, those calls fail as when memory runs out.
extern std::atomic<bool> refused;

}  // namespace allocation_faults
