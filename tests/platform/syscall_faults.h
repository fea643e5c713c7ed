#pragma once
// Faults of the system calls the platform layer makes, for the platform's
// tests: the linker sends the layer's open and rename through
// syscall_faults.cpp (--wrap), which passes them on unless a switch is set.

#include <atomic>

namespace syscall_faults {

// While set, opening an unnamed file (O_TMPFILE) fails as on a file system
// without them, so the named ways are taken.
extern std::atomic<bool> unnamed_files_refused;

// While set, a rename ends the process by SIGKILL before it happens: a kill -9
// between naming a new version and renaming it over its file.
extern std::atomic<bool> kill_before_rename;

}  // namespace syscall_faults
