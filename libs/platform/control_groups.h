#pragma once
// Limits the control groups of the process set, read at every level from the
// hierarchy's root down.

#include <cstdint>
#include <string>

// Threads the control groups' pids.max leave at every level from the root
// down (pids.max less pids.current, the smallest); UINT64_MAX when none is
// set. root stands for "/" in tests.
[[nodiscard]] uint64_t control_group_thread_room(const std::string& root = std::string());

// The smallest memory limit of the control groups the process runs in, at any
// level from the root down (cgroup v2 memory.max, v1 memory.limit_in_bytes);
// UINT64_MAX when none is set. root stands for "/" in tests.
[[nodiscard]] uint64_t control_group_memory_limit(const std::string& root = std::string());
