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

// The memory limit of the control groups the process runs in that leaves the
// least room, and that group's charge which memory pressure cannot reclaim:
// its usage less its file pages (which the kernel drops or writes back before
// it kills). limit is UINT64_MAX, charge 0, when none is set. root stands for
// "/" in tests.
struct control_group_memory_use {
    uint64_t limit = UINT64_MAX;
    uint64_t charge = 0;
};
[[nodiscard]] control_group_memory_use control_group_memory_charge(const std::string& root = std::string());

// The CPUs the control groups' quotas leave the process, rounded up, the
// least at every level from the root down (cgroup v2 cpu.max, v1
// cpu.cfs_quota_us over cpu.cfs_period_us); UINT64_MAX when none is set.
// root stands for "/" in tests.
[[nodiscard]] uint64_t control_group_cpu_limit(const std::string& root = std::string());
