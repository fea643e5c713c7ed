#pragma once
#include <string>

// Process-wide compute budget: a counting semaphore of compute slots shared by
// every layer that runs parallel work (trial sections, the optimiser's block
// threads and the thread that parses beside them), sized to the CPUs the
// process may use (at least 1) unless set otherwise. Take a slot only around
// compute; when no slot is free for extra work, do it on the current thread
// instead of starting another. What a thread computes, and so every output
// byte, never depends on how many slots were free. All functions are
// thread-safe.

// The CPUs the process may run on: those of its affinity mask (taskset, a
// cpuset), fewer where a control group's CPU quota allows less time, at
// least 1. root stands for "/" in tests.
[[nodiscard]] unsigned usable_cpu_count(const std::string& root = std::string());

void compute_budget_set_capacity(unsigned slots);  // 0 = usable_cpu_count()
[[nodiscard]] unsigned compute_budget_capacity();
// While false, no thread may start beside the file workers: the try functions
// give nothing (the address-space limit holds no more threads).
void compute_budget_allow_extra_threads(bool allowed);
// A thread that waits for a slot comes before extra threads: while one waits,
// compute_slot_try_acquire gives nothing.
// Gives nothing, either, to a thread that compute_slots_refused_here refused.
[[nodiscard]] bool compute_slot_try_acquire();  // never blocks
void compute_slot_acquire();                    // blocks until a slot is free
void compute_slot_release();
// While refused, compute_slot_try_acquire gives the calling thread nothing:
// the memory budget refuses the thread of a file that runs alone.
void compute_slots_refused_here(bool refused);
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
