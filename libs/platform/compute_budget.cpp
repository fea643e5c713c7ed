// Process-wide compute budget: one counting semaphore for every layer.
#include "compute_budget.h"
#include "control_groups.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <thread>

namespace {

// CPUs in the affinity mask; the machine's online CPUs where it cannot be read.
unsigned affinity_cpus() {
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const bool read = sched_getaffinity(0, size, set) == 0;
    const int count = read ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (read) return count > 0 ? static_cast<unsigned>(count) : 1;
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than this one
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

unsigned hardware_slots() { return usable_cpu_count(); }

// free_slots may go below 0 after the capacity shrinks while slots are held.
struct budget_state {
  std::mutex mutex;
  std::condition_variable freed;
  unsigned capacity = hardware_slots();
  long free_slots = static_cast<long>(capacity);
  // Threads blocked in compute_slot_acquire. They come first: a slot freed
  // while one waits goes to it, never to an extra thread that only tries.
  std::atomic<long> waiting{0};  // changed under mutex, read without it
};

thread_local int held_here = 0;
thread_local bool refused_here = false;
std::atomic<bool> extra_threads_allowed{true};

// Never destroyed: a library that ends the process (the exit handlers run) while
// threads wait on it must not block on their condition variable.
budget_state& budget() {
  static budget_state* state = new budget_state;  // guarded by state->mutex
  return *state;
}

}  // namespace

unsigned usable_cpu_count(const std::string& root) {
  const uint64_t quota = control_group_cpu_limit(root);
  return static_cast<unsigned>(std::min<uint64_t>(affinity_cpus(), quota));
}

void compute_budget_set_capacity(unsigned slots) {
  if (slots == 0) slots = hardware_slots();
  budget_state& b = budget();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.free_slots += static_cast<long>(slots) - static_cast<long>(b.capacity);
    b.capacity = slots;
  }
  b.freed.notify_all();
}

unsigned compute_budget_capacity() {
  budget_state& b = budget();
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.capacity;
}

void compute_budget_allow_extra_threads(bool allowed) { extra_threads_allowed = allowed; }

bool compute_slot_try_acquire() {
  if (!extra_threads_allowed.load() || refused_here) return false;
  budget_state& b = budget();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (b.free_slots <= 0 || b.waiting > 0) return false;
  --b.free_slots;
  ++held_here;
  return true;
}

void compute_slots_refused_here(bool refused) { refused_here = refused; }

void compute_slot_acquire() {
  budget_state& b = budget();
  std::unique_lock<std::mutex> lock(b.mutex);
  ++b.waiting;
  b.freed.wait(lock, [&] { return b.free_slots > 0; });
  --b.waiting;
  --b.free_slots;
  ++held_here;
}

void compute_slot_release() {
  budget_state& b = budget();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    ++b.free_slots;
  }
  --held_here;
  b.freed.notify_one();
}

void compute_slot_reclaim() {
  budget_state& b = budget();
  std::lock_guard<std::mutex> lock(b.mutex);
  --b.free_slots;
  ++held_here;
}

bool compute_slot_wanted() { return budget().waiting.load(std::memory_order_relaxed) > 0; }

int compute_slots_held_by_this_thread() { return held_here; }

void compute_slot_hand_over() { --held_here; }
void compute_slot_take_over() { ++held_here; }
