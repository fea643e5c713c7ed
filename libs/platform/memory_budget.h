#pragma once
// The memory budget: what the files that run at once may hold of the memory
// the process may really use, reserved, grown and lent.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class memory_failure_watch;
class memory_company_watch;

// Process-wide memory budget for the large buffers of one file (decoded
// pictures, canvases, coefficient stores). Its capacity comes from the memory
// the process may really use: the smallest of physical memory, a control
// group's limit and the address-space limit, less headroom for everything
// else. A file whose need does not fit waits until running files give memory
// back; requests are served in arrival order, and a file alone always runs
// (a need above the capacity counts as the whole capacity). The budget
// changes when files run, never what they write.
void memory_budget_set_capacity(uint64_t bytes);  // 0 = from the machine, as at start
[[nodiscard]] uint64_t memory_budget_capacity();
// The most bytes reserved at one time since the capacity was last set.
[[nodiscard]] uint64_t memory_budget_peak();

// The capacity the machine gives (what memory_budget_set_capacity(0) sets):
// physical memory, the control group's limit and RLIMIT_AS (less what the
// program and its threads take, address_space_outside_budget), each less its
// headroom, the smallest.
[[nodiscard]] uint64_t memory_budget_from_machine();

// Under a control group's memory limit or an address-space limit, makes the
// allocator give freed memory back to the system rather than keep it for
// later: the group charges what the process holds, and the address space a
// freed buffer keeps is missing for the next large one, while the budget
// lends out what files gave back. Without either limit, changes nothing.
// Call from main before any other thread starts.
void bound_allocator_retention();

// True while the calling thread holds the reservation of a file whose need
// takes the whole capacity (or was refused): that file runs on its own
// thread, and compute_slot_try_acquire gives it no extra thread.
[[nodiscard]] bool memory_budget_runs_alone_here();

// Further threads the teams of the calling thread's file may have: 0 for a
// file that runs alone, else team_threads_per_worker (also without a
// reservation). Their memory comes on loan as each team starts
// (memory_budget_lend_team).
[[nodiscard]] unsigned memory_budget_team_threads_here();

// Lends the working memory of up to wanted further threads of a team the
// calling thread's file starts now (per_team_thread each), as many as fit
// beside what is held. Loans end soon, so they may take memory that the
// oldest waiting reservation could not use yet; none is made while that
// reservation waits for loans alone: a team thread never holds a file back
// for longer than its region. Returns how many were lent (wanted where the
// thread holds no reservation that counts team threads); they go back with
// memory_budget_return_team as the threads end.
[[nodiscard]] unsigned memory_budget_lend_team(unsigned wanted);
void memory_budget_return_team(unsigned lent);

// Lends bytes to memory that work can do without, to the same result (a
// cache whose lookups can be computed again): only where they fit now, on the
// terms of a team's loan. False: nothing was lent, and the work goes without.
// They go back with memory_budget_return.
[[nodiscard]] bool memory_budget_lend(uint64_t bytes);
void memory_budget_return(uint64_t bytes);

// Watches the control group whose memory limit binds (control_group_memory_
// charge) for loans beyond the count: reads where it is now, its charge when
// such a loan is asked. Unwatched, without a limit, or where physical memory
// or an address-space limit bounds the process more, none is made. root
// stands for "/" in tests. Call from main before any file starts.
void memory_budget_watch_control_group(const std::string& root = std::string());

// A loan as memory_budget_lend makes, where the count has no room for it
// (files' reservations are estimates, above what they hold) but the watched
// group's real charge has: made only while
//  - the group's charge, every loan made this way and bytes stay within half
//    its limit (the charge is read again at most every tenth of a second;
//    loans made since count in full), and
//  - the whole capacity, every loan made this way and bytes leave an eighth
//    of the limit to what the budget does not count, so that files growing to
//    their full reservations, and files admitted into what is left, cannot
//    then take the group past its limit.
// Such a loan is not counted: it never holds back a reservation or a growth.
// False: nothing was lent. They go back with memory_budget_return_spare.
[[nodiscard]] bool memory_budget_lend_spare(uint64_t bytes);
void memory_budget_return_spare(uint64_t bytes);

// While it lives, every reservation the calling thread makes takes the whole
// capacity, so the file runs alone in the process and on its own thread: for
// a second try of a file whose first ran out of memory in company
// (memory_company_watch).
class whole_memory_budget {
public:
    whole_memory_budget();
    ~whole_memory_budget();
    whole_memory_budget(const whole_memory_budget&) = delete;
    whole_memory_budget& operator=(const whole_memory_budget&) = delete;

private:
    bool outer_;
};

// While it lives, notes whether the work of the calling thread's file had
// company before its first memory failure (noted on the calling thread's
// watch, made before this one): memory held in the budget beside the
// reservations the thread makes meanwhile (other files' reservations, any
// loan), a further thread working for the file, or, as the shortage came,
// memory another file held outside the budget (held_outside_budget). What
// other files held before the file's reservation and gave back is none. A
// file whose work had none ran as a second try would run, alone with the
// whole budget and on one thread, and would meet the same shortage again.
class memory_company_watch {
public:
    memory_company_watch();
    ~memory_company_watch();
    memory_company_watch(const memory_company_watch&) = delete;
    memory_company_watch& operator=(const memory_company_watch&) = delete;
    [[nodiscard]] bool seen() const;

private:
    friend struct company_book;
    const memory_failure_watch* shortage_;  // ends the watching once it notes
    uint64_t own_ = 0;                      // held by the thread's reservations; guarded by the budget
    std::atomic<bool> seen_{false};
    memory_company_watch* outer_;
};

// False when bytes exceed what the machine lets the process use at all, or
// what an address-space limit leaves one file (as a reservation of that need
// would be refused).
[[nodiscard]] bool memory_budget_admits(uint64_t bytes);

// What one file's large buffers take at once: on the file's own thread, and
// beside that for each further thread of its team.
struct memory_need {
    uint64_t alone = 0;
    uint64_t per_team_thread = 0;
    // Each block thread of the optimiser the file starts (its match finder,
    // cache and block store); 0 where the file starts none.
    uint64_t per_block_thread = 0;
    // The need on the file's own thread once it grows (memory_reservation::
    // grow) for a step that only some files take; 0: alone is all it needs.
    uint64_t most = 0;
    // What the file surely holds at once, whatever its content (its bytes and
    // its decoded picture): the estimates above may stand several times above
    // what a plain picture really takes, this never does. A file whose least
    // does not fit the room an address-space limit leaves one file alone
    // cannot be done even alone.
    uint64_t least = 0;
};

// The block threads a file may start. Each is optional (the blocks it would
// parse are parsed by the threads already at work, to the same result), so
// its memory is not reserved with the file: each takes its share on loan from
// the budget as it starts, as a team does (memory_budget_lend_team), and
// gives it back as it ends. Loans count toward the budget's peak.
struct block_room {
    std::atomic<int> left{0};    // block threads that may still start at once
    uint64_t per_thread = 0;     // the memory each takes while it runs
};

// Holds part of the budget while it lives; waits in the constructor until the
// need of the file on its own thread fits. Each further thread of the file's
// team needs per_team_thread more (its own pixels, filtered rows, compressor
// state), not held here: each team takes it on loan as it starts
// (memory_budget_lend_team), so memory that teams would hold while they do
// not run goes to other files first. A need above the capacity
// holds the whole capacity and runs alone; a need above the memory the
// machine lets the process use at all where more would end it (physical
// memory and a control group's limit, each less its headroom), or a least
// above the room an address-space limit leaves one file alone (where an
// allocation fails instead, late in the file's work), is refused at once:
// nothing is held and granted() is false. So is, under an address-space
// limit, a need that takes the whole capacity while other file workers stand
// (other_workers_take_address_space), noted as a shortage in company
// (note_room_only_alone): its file is tried alone once they have ended.
// Block threads are not held here either: a file that does not run alone may
// start as many as the compute slots beside its own, each with
// per_block_thread on loan (block_room).
//
// A reservation may grow, from bytes up to most, before steps that only some
// files take or as the optimiser finds what it needs (optimiser_growth).
// Growth never waits on a file that waits itself: every grant keeps room
// beside it for the largest growth still to come, so one growth always fits
// once loans are back. A growth that fits beside the room kept for the
// others' is granted, at once or once the loans in its way come back (no loan
// is made meanwhile); otherwise it takes that room, when no other reservation
// holds it, and holds it until it ends. What is left of a growth in part
// keeps its room.
class memory_reservation {
public:
    explicit memory_reservation(uint64_t bytes, uint64_t per_team_thread = 0, uint64_t per_block_thread = 0,
                                uint64_t most = 0, uint64_t least = 0,
                                const std::function<void()>& before_waiting = {});
    explicit memory_reservation(const memory_need& need)
        : memory_reservation(need.alone, need.per_team_thread, need.per_block_thread, need.most, need.least)
    {
    }
    // Where the need cannot be granted at once, calls before_waiting (on the
    // calling thread, outside the budget's lock) before it waits: a file that
    // waits gives back what it holds meanwhile, which the budget does not count
    // and the files before it may need.
    memory_reservation(const memory_need& need, const std::function<void()>& before_waiting)
        : memory_reservation(need.alone, need.per_team_thread, need.per_block_thread, need.most, need.least,
                             before_waiting)
    {
    }
    ~memory_reservation();
    memory_reservation(const memory_reservation&) = delete;
    memory_reservation& operator=(const memory_reservation&) = delete;
    // Bytes actually held: the need, at most the capacity.
    [[nodiscard]] uint64_t bytes() const { return bytes_; }
    // False when the need was refused: the file cannot be done here.
    [[nodiscard]] bool granted() const { return granted_; }
    // Grows to most (at most the capacity; a need that then takes the whole
    // capacity runs alone from here), waiting as the class says. False, with
    // nothing more held, when most is more than the process may use even
    // alone: the step cannot be taken here. Call on the reservation's thread.
    [[nodiscard]] bool grow();
    // Grows to at least to bytes, at most most, as grow() does.
    [[nodiscard]] bool grow_to(uint64_t to);

private:
    friend void memory_budget_optimiser_needs(uint64_t bytes);
    // Grows by wanted, at most what is left of the growth; where may_wait is
    // false, only if that fits now.
    bool grow_by(uint64_t wanted, bool may_wait);

    uint64_t bytes_ = 0;
    uint64_t growth_ = 0;        // what growth may still add (kept room for)
    bool may_grow_ = true;       // most fits what the process may use
    bool outside_room_ = false;  // grew where other growths had no room beside it
    bool granted_ = true;
    unsigned team_ = 0;        // further threads its teams may have (0: runs alone)
    unsigned outer_team_ = 0;  // the thread's grant before this reservation
    uint64_t outer_team_share_ = 0;  // the thread's team share before this reservation
    block_room blocks_;                      // the file's block threads
    block_room* outer_blocks_ = nullptr;     // the thread's block room before this one
    memory_company_watch* company_ = nullptr;  // counts what this holds as its own
};

// While it lives, the optimiser's working memory on the calling thread
// (memory_budget_optimiser_needs) grows the reservation to base and that
// memory, up to the reservation's most: a file whose optimiser needs less than
// its worst holds less. Made on the reservation's thread.
class optimiser_growth {
public:
    optimiser_growth(memory_reservation& reservation, uint64_t base);
    ~optimiser_growth();
    optimiser_growth(const optimiser_growth&) = delete;
    optimiser_growth& operator=(const optimiser_growth&) = delete;

private:
    friend void memory_budget_optimiser_needs(uint64_t bytes);
    memory_reservation& reservation_;
    uint64_t base_;
    optimiser_growth* outer_;
};

// The optimiser's working memory, as it finds it before it takes it: grows the
// calling thread's optimiser_growth (none: nothing), waiting as growth does;
// inside a team the thread runs, only where that fits now.
void memory_budget_optimiser_needs(uint64_t bytes);

// The calling thread's file's block room (shared by the file's team threads,
// which borrow it with lent_block_room); nullptr outside a reservation that
// bounds block threads.
[[nodiscard]] block_room* memory_budget_block_room_here();
// Takes one block thread from a room and its share on loan (nullptr: no
// bound); false when none is left or the memory does not fit now.
[[nodiscard]] bool block_room_take(block_room* room);
// Gives a block thread and its share back.
void block_room_give_back(block_room* room);

// Lends a file's block room to a thread of its team while it lives.
class lent_block_room {
public:
    explicit lent_block_room(block_room* room);
    ~lent_block_room();
    lent_block_room(const lent_block_room&) = delete;
    lent_block_room& operator=(const lent_block_room&) = delete;

private:
    block_room* outer_;
};
