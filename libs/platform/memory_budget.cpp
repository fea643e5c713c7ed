// Process-wide memory budget: bytes handed out to running files in the order
// they asked, from a capacity the machine gives.
#include "memory_budget.h"
#include "compute_budget.h"
#include "control_groups.h"
#include "memory_failures.h"
#include "thread_limits.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

constexpr uint64_t unlimited = UINT64_MAX;

// Physical memory and a control group's limit are shared with the rest of the
// process (code, thread stacks, small allocations) and, for physical memory,
// with the rest of the machine: a quarter of each stays outside the budget.
uint64_t less_a_quarter(uint64_t bytes)
{
    return bytes - bytes / 4;
}

uint64_t physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return unlimited;
    return uint64_t(pages) * uint64_t(page);
}

// Under an address-space limit the program's own mappings and the stacks and
// allocator arenas of the threads a run keeps stay outside the budget, before
// the quarter kept for the rest.
uint64_t address_space_budget()
{
    const uint64_t limit = address_space_limit();
    if (limit == unlimited)
        return unlimited;
    const uint64_t reserved = address_space_outside_budget();
    return limit > reserved ? less_a_quarter(limit - reserved) : 0;
}

// The memory that, when a file takes more, ends the process rather than
// failing an allocation: physical memory and a control group's limit.
uint64_t memory_without_allocation_failure()
{
    uint64_t bytes = unlimited;
    const uint64_t physical = physical_memory();
    if (physical != unlimited)
        bytes = std::min(bytes, less_a_quarter(physical));
    const uint64_t group = control_group_memory_limit();
    if (group != unlimited)
        bytes = std::min(bytes, less_a_quarter(group));
    return bytes;
}

// Under an address-space limit, whether what a file surely holds fits the
// room it would have alone; a file that may fit is tried, alone if it must,
// until an allocation fails.
bool fits_address_space(uint64_t least)
{
    return least <= address_space_for_one_file();
}

// Set once at start, before other threads: whether freed memory goes back to
// the system as files end.
bool give_back_freed = false;

struct budget_state {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t capacity = memory_budget_from_machine();
    // Needs above this are refused: more than the machine lets the process
    // use, even alone, where going beyond gets the process killed (under an
    // address-space limit an allocation fails instead, and the file with
    // it). Set from the machine, also when tests set a capacity.
    uint64_t most_for_one = memory_without_allocation_failure();
    uint64_t in_use = 0;
    uint64_t peak = 0;
    uint64_t next_ticket = 0;  // handed to each request as it arrives
    uint64_t serving = 0;      // the oldest request not yet granted
    // What that request needs while it waits (0: none waits).
    uint64_t waiting_need = 0;
    uint64_t lent = 0;  // of in_use, on loan to team and block threads
    // The growth each running reservation may still ask for. Every grant
    // keeps room for the largest beside what is held, except a growth granted
    // where that room was short: one such at a time, held until its
    // reservation ends.
    std::multiset<uint64_t> growths;
    bool grown_outside_room = false;
    // Growths that wait for loans alone to come back: no loan is made meanwhile.
    unsigned growths_waiting_for_loans = 0;
    // Every living memory_company_watch.
    std::vector<memory_company_watch*> companies;
    // The watched control group (memory_budget_watch_control_group): where
    // it is read, its limit (unlimited: none watched), its charge when last
    // read and when that was; and the loans made beyond the count.
    std::string group_root;
    uint64_t group_limit = unlimited;
    uint64_t group_charge = 0;
    std::chrono::steady_clock::time_point group_read_at;
    bool group_read = false;
    uint64_t spare_lent = 0;
};

// The room kept for the largest growth still to come, beside one growth of
// own (that reservation's own, not counted; 0: none).
uint64_t largest_growth(const budget_state& b, uint64_t own = 0)
{
    auto largest = b.growths.rbegin();
    if (largest != b.growths.rend() && *largest == own)
        ++largest;
    return largest == b.growths.rend() ? 0 : *largest;
}

// Never destroyed: a library that ends the process (the exit handlers run) while
// workers wait on it must not block on their condition variable.
budget_state& budget()
{
    static budget_state* state = new budget_state;  // guarded by state->mutex
    return *state;
}

// Team threads the reservation the calling thread holds granted.
constexpr unsigned no_reservation = UINT_MAX;
thread_local unsigned team_here = no_reservation;

void set_team_here(unsigned team)
{
    team_here = team;
    // A file that runs alone takes no compute slot beside its own thread's.
    compute_slots_refused_here(team == 0);
}
// The memory each further team thread of the calling thread's file takes on
// loan; 0: teams are not counted.
thread_local uint64_t team_share_here = 0;
// Set while the calling thread's reservations take the whole capacity.
thread_local bool whole_here = false;
// The block threads the calling thread's file may still start; nullptr: no bound.
thread_local block_room* blocks_here = nullptr;

// The calling thread's newest memory_company_watch.
thread_local memory_company_watch* company_here = nullptr;

}  // namespace

// The companies' books, kept under the budget's mutex.
struct company_book {
    // After what the budget holds grew: a watch whose thread holds a
    // reservation, but less than all the budget holds, had company, unless its
    // shortage came first. What others held before its file's reservation, and
    // gave back, was not beside its work.
    static void held(const budget_state& b)
    {
        for (memory_company_watch* w : b.companies)
            if (w->own_ != 0 && b.in_use > w->own_ && !(w->shortage_ != nullptr && w->shortage_->noted()))
                w->seen_ = true;
    }
    static void own(memory_company_watch* w, uint64_t bytes, bool taken)
    {
        if (w != nullptr)
            w->own_ = taken ? w->own_ + bytes : w->own_ - bytes;
    }
};

memory_company_watch::memory_company_watch() : shortage_(memory_failure_watch::here()), outer_(company_here)
{
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.companies.push_back(this);
    company_here = this;
}

memory_company_watch::~memory_company_watch()
{
    company_here = outer_;
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.companies.erase(std::find(b.companies.begin(), b.companies.end(), this));
}

bool memory_company_watch::seen() const
{
    return seen_.load() || (shortage_ != nullptr && (shortage_->helped() || shortage_->crowded()));
}

void bound_allocator_retention()
{
    if (control_group_memory_limit() == unlimited && address_space_limit() == unlimited)
        return;
    // Fixed thresholds: glibc otherwise raises the mmap threshold to the
    // largest block freed (up to 32 MiB), and a picture's buffers then stay
    // in the heap after the file that used them ends, charged to the group
    // and holding address space the next file's large buffers cannot map.
    constexpr int threshold = 128 * 1024;
    (void)mallopt(M_MMAP_THRESHOLD, threshold);
    (void)mallopt(M_TRIM_THRESHOLD, threshold);
    give_back_freed = true;
}

uint64_t memory_budget_from_machine()
{
    return std::max<uint64_t>(std::min(memory_without_allocation_failure(), address_space_budget()), 1);
}

void memory_budget_set_capacity(uint64_t bytes)
{
    budget_state& b = budget();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.capacity = bytes ? bytes : memory_budget_from_machine();
        if (bytes == 0)
            b.most_for_one = memory_without_allocation_failure();
        b.peak = b.in_use;
    }
    b.changed.notify_all();
}

uint64_t memory_budget_capacity()
{
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.capacity;
}

uint64_t memory_budget_peak()
{
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.peak;
}

memory_reservation::memory_reservation(uint64_t bytes, uint64_t per_team_thread, uint64_t per_block_thread,
                                       uint64_t most, uint64_t least, const std::function<void()>& before_waiting)
    : outer_blocks_(blocks_here)
{
    budget_state& b = budget();
    std::unique_lock<std::mutex> lock(b.mutex);
    const uint64_t ticket = b.next_ticket++;
    granted_ = bytes <= b.most_for_one && fits_address_space(least);
    may_grow_ = most <= b.most_for_one;
    if (whole_here) {
        bytes = UINT64_MAX;
        most = 0;
    } else if (granted_ && bytes >= b.capacity && other_workers_take_address_space()) {
        // A file that must run alone under an address-space limit would run
        // beside the other workers' stacks: it waits, holding nothing, until
        // they have ended and it has the room it would have alone.
        note_room_only_alone();
        granted_ = false;
    }
    // Granted in turn, when the need and the room for the largest growth to
    // come (its own included) fit beside what running files hold, or when
    // nothing is held at all; a need refused outright waits for nothing.
    const auto grantable = [&] {
        if (ticket != b.serving)
            return false;
        const uint64_t need = std::min(bytes, b.capacity);
        growth_ = may_grow_ && most > need ? std::min(most, b.capacity) - need : 0;
        const uint64_t with_room = need + std::max(growth_, largest_growth(b));
        const bool alone = b.in_use == 0 && b.growths.empty();
        const bool now = !granted_ || alone || with_room <= b.capacity - std::min(b.in_use, b.capacity);
        b.waiting_need = now ? 0 : with_room;
        return now;
    };
    if (before_waiting && !grantable()) {
        lock.unlock();
        before_waiting();
        lock.lock();
    }
    b.changed.wait(lock, grantable);
    outer_team_share_ = team_share_here;
    if (!granted_) {
        growth_ = 0;
        ++b.serving;
        lock.unlock();
        b.changed.notify_all();
        outer_team_ = team_here;
        set_team_here(0);
        blocks_here = &blocks_;
        return;
    }
    bytes_ = std::min(bytes, b.capacity);
    // A need that takes the whole capacity runs alone; any other file may
    // have a team, whose threads' memory comes on loan as each team starts.
    team_ = bytes >= b.capacity ? 0 : team_threads_per_worker;
    // Block threads: no more than could compute at once beside the file's
    // own thread, and none for a file run alone, which takes no compute slot
    // beyond its own; their memory comes on loan as each starts.
    if (per_block_thread != 0) {
        const uint64_t slots = team_ != 0 && compute_budget_capacity() > 1 ? compute_budget_capacity() - 1 : 0;
        blocks_.left.store(static_cast<int>(slots));
        blocks_.per_thread = per_block_thread;
    }
    b.in_use += bytes_;
    b.peak = std::max(b.peak, b.in_use);
    company_ = company_here;
    company_book::own(company_, bytes_, true);
    company_book::held(b);
    if (growth_ != 0)
        b.growths.insert(growth_);
    ++b.serving;
    lock.unlock();
    b.changed.notify_all();  // the next in turn may fit as well
    outer_team_ = team_here;
    set_team_here(std::min(team_here, team_));
    team_share_here = per_team_thread;
    if (per_block_thread != 0 || team_ == 0)
        blocks_here = &blocks_;
}

memory_reservation::~memory_reservation()
{
    set_team_here(outer_team_);
    team_share_here = outer_team_share_;
    blocks_here = outer_blocks_;
    budget_state& b = budget();
    // Free pages inside the heaps of other threads' arenas stay charged to
    // the group until trimmed: the next file may be granted them.
    if (give_back_freed && bytes_ != 0)
        (void)malloc_trim(0);
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.in_use -= bytes_;
        company_book::own(company_, bytes_, false);
        if (growth_ != 0)
            b.growths.erase(b.growths.find(growth_));
        if (outside_room_)
            b.grown_outside_room = false;
    }
    b.changed.notify_all();
}

bool memory_reservation::grow()
{
    return grow_to(UINT64_MAX);
}

bool memory_reservation::grow_to(uint64_t to)
{
    return grow_by(to > bytes_ ? to - bytes_ : 0, true);
}

bool memory_reservation::grow_by(uint64_t wanted, bool may_wait)
{
    if (!granted_ || !may_grow_)
        return false;
    const uint64_t amount = std::min(wanted, growth_);
    if (amount == 0)
        return true;
    budget_state& b = budget();
    std::unique_lock<std::mutex> lock(b.mutex);
    // The growth is granted where it fits beside the room kept for the other
    // growths, at once or once loans out of it come back. Where it could not
    // fit beside that room even so, it takes the room, which always holds it
    // (every grant kept room for the largest growth, this reservation's whole
    // growth still to come included): it waits until no other reservation
    // holds the room, then for loans out of it to come back.
    const auto fits = [&](uint64_t held, uint64_t beside) {
        return held <= b.capacity && amount + beside <= b.capacity - held;
    };
    bool waits_for_loans = false;
    int slots = 0;
    const auto granted_now = [&] {
        const uint64_t beside = outside_room_ ? 0 : largest_growth(b, growth_);
        if (fits(b.in_use, beside))
            return true;
        if (!may_wait)
            return false;
        if (!outside_room_ && !fits(b.in_use - b.lent, beside) && !b.grown_outside_room) {
            b.grown_outside_room = true;
            outside_room_ = true;
            if (fits(b.in_use, 0))
                return true;
        }
        // Only loans stand in the way: none is made until it runs.
        const bool for_loans = fits(b.in_use - b.lent, outside_room_ ? 0 : beside);
        if (for_loans != waits_for_loans) {
            waits_for_loans = for_loans;
            for_loans ? ++b.growths_waiting_for_loans : --b.growths_waiting_for_loans;
        }
        return false;
    };
    if (!granted_now()) {
        if (!may_wait)
            return false;
        // A thread that waits for memory holds no compute slot: the file that
        // holds the room may wait for one after a team of its own.
        slots = compute_slots_held_by_this_thread();
        lock.unlock();
        for (int i = 0; i < slots; ++i)
            compute_slot_release();
        lock.lock();
        b.changed.wait(lock, granted_now);
        if (waits_for_loans)
            --b.growths_waiting_for_loans;
    }
    // What is left of the growth keeps its room.
    b.growths.erase(b.growths.find(growth_));
    growth_ -= amount;
    if (growth_ != 0)
        b.growths.insert(growth_);
    b.in_use += amount;
    b.peak = std::max(b.peak, b.in_use);
    company_book::own(company_, amount, true);
    company_book::held(b);
    bytes_ += amount;
    if (bytes_ >= b.capacity)
        set_team_here(0);
    lock.unlock();
    b.changed.notify_all();
    for (int i = 0; i < slots; ++i)
        compute_slot_acquire();
    return true;
}

namespace {

// The optimiser's growth the calling thread's file takes (nullptr: none).
thread_local optimiser_growth* optimiser_here = nullptr;
// Further threads of a team the calling thread has on loan: it runs a team,
// whose threads may hold loans a growth would wait for.
thread_local unsigned teams_lent_here = 0;

}  // namespace

optimiser_growth::optimiser_growth(memory_reservation& reservation, uint64_t base)
    : reservation_(reservation), base_(base), outer_(optimiser_here)
{
    optimiser_here = this;
}

optimiser_growth::~optimiser_growth()
{
    optimiser_here = outer_;
}

void memory_budget_optimiser_needs(uint64_t bytes)
{
    optimiser_growth* growth = optimiser_here;
    if (growth == nullptr)
        return;
    const uint64_t to = growth->base_ + bytes;
    memory_reservation& r = growth->reservation_;
    if (to <= r.bytes_)
        return;
    // Inside a team of its own the thread may not wait: the loans in its way
    // may be its own team's, back only once this thread goes on.
    (void)r.grow_by(to - r.bytes_, teams_lent_here == 0);
}

namespace {

// Room a loan may take now. Loans end soon (with a team's region, a block
// thread's blocks), so they may use memory a waiting request could not use
// anyway; once that request waits for loans alone, none is made until it
// runs. Called with the budget's mutex held.
uint64_t room_to_lend(const budget_state& b)
{
    if (b.in_use >= b.capacity)
        return 0;
    const uint64_t reserved = b.in_use - b.lent;
    if (b.waiting_need != 0 && reserved <= b.capacity && b.waiting_need <= b.capacity - reserved)
        return 0;
    if (b.growths_waiting_for_loans != 0)
        return 0;
    return b.capacity - b.in_use;
}

void lend(budget_state& b, uint64_t bytes)
{
    b.in_use += bytes;
    b.lent += bytes;
    b.peak = std::max(b.peak, b.in_use);
    company_book::held(b);
}

void take_back(uint64_t bytes)
{
    budget_state& b = budget();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.in_use -= bytes;
        b.lent -= bytes;
    }
    b.changed.notify_all();
}

}  // namespace

unsigned memory_budget_lend_team(unsigned wanted)
{
    const uint64_t share = team_share_here;
    if (share == 0 || wanted == 0)
        return wanted;
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    const auto lent = static_cast<unsigned>(std::min<uint64_t>(wanted, room_to_lend(b) / share));
    lend(b, lent * share);
    teams_lent_here += lent;
    return lent;
}

void memory_budget_return_team(unsigned lent)
{
    const uint64_t share = team_share_here;
    if (share != 0 && lent != 0) {
        teams_lent_here -= std::min(lent, teams_lent_here);
        take_back(lent * share);
    }
}

bool memory_budget_lend(uint64_t bytes)
{
    if (bytes == 0)
        return true;
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (bytes > room_to_lend(b))
        return false;
    lend(b, bytes);
    return true;
}

void memory_budget_return(uint64_t bytes)
{
    if (bytes != 0)
        take_back(bytes);
}

void memory_budget_watch_control_group(const std::string& root)
{
    const control_group_memory_use use = control_group_memory_charge(root);
    // Watched only where the group's limit is what bounds the process: the
    // group's charge does not show how near physical memory or an
    // address-space limit are.
    const uint64_t share = less_a_quarter(use.limit);
    const bool binds = use.limit != unlimited && share <= less_a_quarter(physical_memory()) &&
                       share <= address_space_budget();
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.group_root = root;
    b.group_limit = binds ? use.limit : unlimited;
    b.group_charge = use.charge;
    b.group_read_at = std::chrono::steady_clock::now();
    b.group_read = true;
}

namespace {

// Whether bytes more may be lent beyond the count, as memory_budget_lend_spare
// says. Called with the budget's mutex held.
bool spare_fits(const budget_state& b, uint64_t bytes)
{
    const uint64_t limit = b.group_limit;
    if (limit == unlimited)
        return false;
    const uint64_t lent = b.spare_lent + bytes;
    const uint64_t uncounted = limit / 8;
    const bool within_half = b.group_charge <= limit / 2 && lent <= limit / 2 - b.group_charge;
    const uint64_t counted = b.capacity + uncounted;
    const bool beside_capacity = counted <= limit && lent <= limit - counted;
    return within_half && beside_capacity;
}

}  // namespace

bool memory_budget_lend_spare(uint64_t bytes)
{
    if (bytes == 0)
        return true;
    budget_state& b = budget();
    std::unique_lock<std::mutex> lock(b.mutex);
    if (!spare_fits(b, bytes))
        return false;
    // The charge is read outside the mutex, by one thread at a time at most
    // every tenth of a second; a loan made meanwhile is counted in full.
    constexpr auto read_again_after = std::chrono::milliseconds(100);
    const auto now = std::chrono::steady_clock::now();
    if (b.group_read && now - b.group_read_at >= read_again_after) {
        b.group_read = false;
        const std::string root = b.group_root;
        lock.unlock();
        const control_group_memory_use use = control_group_memory_charge(root);
        lock.lock();
        b.group_limit = std::min(b.group_limit, use.limit);
        b.group_charge = use.charge;
        b.group_read_at = std::chrono::steady_clock::now();
        b.group_read = true;
        if (!spare_fits(b, bytes))
            return false;
    }
    b.spare_lent += bytes;
    return true;
}

void memory_budget_return_spare(uint64_t bytes)
{
    if (bytes == 0)
        return;
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.spare_lent -= bytes;
}

block_room* memory_budget_block_room_here()
{
    return blocks_here;
}

bool block_room_take(block_room* room)
{
    if (room == nullptr)
        return true;
    int left = room->left.load();
    while (left > 0 && !room->left.compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0)
        return false;
    budget_state& b = budget();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        if (room->per_thread <= room_to_lend(b)) {
            lend(b, room->per_thread);
            return true;
        }
    }
    room->left.fetch_add(1);
    return false;
}

void block_room_give_back(block_room* room)
{
    if (room == nullptr)
        return;
    take_back(room->per_thread);
    room->left.fetch_add(1);
}

lent_block_room::lent_block_room(block_room* room) : outer_(blocks_here)
{
    blocks_here = room;
}

lent_block_room::~lent_block_room()
{
    blocks_here = outer_;
}

bool memory_budget_admits(uint64_t bytes)
{
    if (!fits_address_space(bytes))
        return false;
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    return bytes <= b.most_for_one;
}

bool memory_budget_runs_alone_here()
{
    return team_here == 0;
}

unsigned memory_budget_team_threads_here()
{
    return team_here == no_reservation ? team_threads_per_worker : team_here;
}

whole_memory_budget::whole_memory_budget() : outer_(whole_here)
{
    whole_here = true;
}

whole_memory_budget::~whole_memory_budget()
{
    whole_here = outer_;
}
