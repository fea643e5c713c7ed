#include "compute_budget.h"
#include "control_groups.h"
#include "memory_budget.h"
#include "memory_failures.h"
#include "thread_limits.h"

#include <gtest/gtest.h>

#include "pids_group.h"
#include "temp_folder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void pause_a_moment()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A /proc/self/cgroup that names the process's groups, and files under
// /sys/fs/cgroup, in a folder standing for "/".
void make_group_tree(const temp_folder& root, const char* self,
                     const std::vector<std::pair<const char*, const char*>>& files)
{
    std::filesystem::create_directories(root / "proc/self");
    write_bytes(root / "proc/self/cgroup", self);
    for (const auto& f : files) {
        const std::string path = root / (std::string("sys/fs/cgroup/") + f.first);
        std::filesystem::create_directories(path.substr(0, path.rfind('/')));
        write_bytes(path, std::string(f.second) + "\n");
    }
}

}  // namespace

// A need that does not fit beside what is held waits until it is given back;
// later needs wait behind it even when they would fit; a need above the
// capacity runs when it is alone.
TEST(MemoryBudget, NeedsWaitTheirTurn)
{
    const uint64_t before = memory_budget_capacity();
    memory_budget_set_capacity(100);
    {
        const memory_reservation huge(1000);
        EXPECT_EQ(huge.bytes(), 100u);
    }
    std::atomic<int> order{0};
    std::atomic<int> big_at{0}, small_at{0};
    {
        auto first = std::make_unique<memory_reservation>(60);
        std::thread big([&] {
            const memory_reservation r(60);
            big_at = ++order;
        });
        pause_a_moment();
        std::thread small([&] {
            const memory_reservation r(30);  // fits now, but comes second
            small_at = ++order;
        });
        pause_a_moment();
        EXPECT_EQ(order.load(), 0);
        first.reset();
        big.join();
        small.join();
    }
    // Both were granted once the first was given back; which of the two
    // threads counted first after that is up to the scheduler.
    EXPECT_NE(big_at.load(), 0);
    EXPECT_NE(small_at.load(), 0);
    EXPECT_EQ(memory_budget_peak(), 100u);  // the huge one alone, then 60 + 30 at most
    memory_budget_set_capacity(before);
}

// The capacity follows the memory the process may use: never above three
// quarters of physical memory, and well inside an address-space limit.
TEST(MemoryBudget, CapacityFollowsTheMachine)
{
    const uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
    EXPECT_GT(memory_budget_from_machine(), 0u);
    EXPECT_LE(memory_budget_from_machine(), physical - physical / 4);
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
    const pid_t pid = fork();
    if (pid == 0) {
        // Room for the stacks and arenas of every hardware thread, then 8 GiB.
        const rlim_t limit = (rlim_t{8} << 30) + (rlim_t{128} << 20) * std::max(1u, std::thread::hardware_concurrency());
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(3);
        const uint64_t bytes = memory_budget_from_machine();
        _exit(bytes > (uint64_t{1} << 30) && bytes < (uint64_t{6} << 30) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Reachable, so not a leak, and never destroyed: still held when exit() runs.
static memory_reservation* volatile held_until_exit = nullptr;

// A thread that waits on a budget when the process ends with exit() (as a
// library does when it cannot start a thread) does not keep the process from
// ending.
TEST(Budgets, ExitEndsTheProcessWhileThreadsWait)
{
    struct Case {
        const char* name;
        void (*hold_all)();
        void (*wait_for_one)();
    };
    const Case cases[] = {
        {"memory",
         [] {
             memory_budget_set_capacity(1);
             held_until_exit = new memory_reservation(1);
         },
         [] { const memory_reservation r(1); }},
        {"compute",
         [] {
             compute_budget_set_capacity(1);
             compute_slot_acquire();
         },
         [] { compute_slot_acquire(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(20);
            c.hold_all();
            std::thread(c.wait_for_one).detach();
            pause_a_moment();  // the thread is waiting by now
            std::exit(7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
}

// A file's team threads take their memory on loan as each team starts: as
// many as fit beside what is held, at most the team asked for, and back as
// the team ends. A need above the capacity runs alone: no team, no extra
// thread while its reservation is held, and only on the thread that holds it.
TEST(MemoryBudget, TeamThreadsOnLoanAsTheirMemoryFits)
{
    const uint64_t before = memory_budget_capacity();
    struct Case {
        uint64_t need, per_thread, held_elsewhere;
        unsigned team, lent;
    };
    const Case cases[] = {
        {1000, 1000, 0, 3, 3},    {1000, 1000, 1500, 3, 1}, {1000, 3001, 0, 3, 0}, {2000, 600, 0, 3, 3},
        {3999, 0, 0, 3, 3},       {4000, 0, 0, 0, 3},       {40000, 10, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.need << " + " << c.per_thread << " a thread beside " << c.held_elsewhere);
        memory_budget_set_capacity(4000);
        auto other = std::make_unique<memory_reservation>(c.held_elsewhere, 1);
        other.reset(c.held_elsewhere ? other.release() : nullptr);
        {
            const memory_reservation r(c.need, c.per_thread);
            EXPECT_TRUE(r.granted());
            EXPECT_EQ(r.bytes(), std::min<uint64_t>(c.need, 4000));
            EXPECT_EQ(memory_budget_team_threads_here(), c.team);
            const unsigned lent = memory_budget_lend_team(team_threads_per_worker);
            EXPECT_EQ(lent, c.lent);
            EXPECT_EQ(memory_budget_peak(), r.bytes() + c.held_elsewhere + lent * c.per_thread);
            memory_budget_return_team(lent);
            const bool alone = c.team == 0;
            EXPECT_EQ(memory_budget_runs_alone_here(), alone);
            const bool slot = compute_slot_try_acquire();
            EXPECT_EQ(slot, !alone);
            if (slot)
                compute_slot_release();
            bool elsewhere = true;
            std::thread([&] { elsewhere = memory_budget_runs_alone_here(); }).join();
            EXPECT_FALSE(elsewhere);
        }
        EXPECT_FALSE(memory_budget_runs_alone_here());
        EXPECT_EQ(memory_budget_team_threads_here(), team_threads_per_worker);
        // What the teams took is back: the whole capacity fits again.
        EXPECT_TRUE(memory_reservation(4000 - c.held_elsewhere).granted());
    }
    memory_budget_set_capacity(before);
}

// Block threads run only beside a team (a file run alone gets no compute
// slot for them), at most as many as the compute slots beside the file's
// own, each with its memory on loan from what the reservations leave: none
// while a file waits for memory, and given back as it ends.
TEST(MemoryBudget, BlockThreadsOnLoanFromWhatIsLeft)
{
    const uint64_t before = memory_budget_capacity();
    if (compute_budget_capacity() < 2)
        GTEST_SKIP() << "no compute slot for a block thread";
    struct Case {
        uint64_t need, per_team, per_block;
        unsigned team;
        int blocks;  // that fit; taken until refused, at most the slots beside the file's own
    };
    const Case cases[] = {
        {4000, 0, 100, 0, 0},     // alone: no team, no block thread either
        {1000, 1000, 100, 3, 30},  // the team's memory is not held: blocks take what is left
        {1000, 500, 700, 3, 4},
        {1000, 0, 10, 3, 300},    // no more than the slots beside the file's own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.need << " + " << c.per_team << " a team thread + " << c.per_block
                                        << " a block thread");
        memory_budget_set_capacity(4000);
        const memory_reservation r(c.need, c.per_team, c.per_block);
        EXPECT_EQ(memory_budget_team_threads_here(), c.team);
        EXPECT_EQ(r.bytes(), c.need);
        block_room* room = memory_budget_block_room_here();
        ASSERT_NE(room, nullptr);
        int taken = 0;
        while (taken < 64 && block_room_take(room))
            ++taken;
        EXPECT_EQ(taken, std::min(c.blocks, static_cast<int>(compute_budget_capacity()) - 1));
        EXPECT_EQ(memory_budget_peak(), r.bytes() + uint64_t(taken) * c.per_block);
        for (int i = 0; i < taken; ++i)
            block_room_give_back(room);
    }

    // Loans may take memory a waiting file could not use yet; once it waits
    // for loans alone, none is made until it runs.
    memory_budget_set_capacity(4000);
    std::atomic<bool> running{false};
    {
        const memory_reservation r(1000, 0, 1000);
        block_room* room = memory_budget_block_room_here();
        ASSERT_TRUE(block_room_take(room));  // 2000 held
        std::thread waiting;
        {
            const memory_reservation other(1000);  // 3000 held, 1000 of them lent
            waiting = std::thread([&] {
                const memory_reservation w(2500);
                running = true;
                while (running)
                    std::this_thread::yield();
            });
            pause_a_moment();
            EXPECT_FALSE(running.load());
            EXPECT_TRUE(block_room_take(room));  // 2500 would not fit beside 2000 reserved anyway
            block_room_give_back(room);
        }
        pause_a_moment();
        EXPECT_FALSE(running.load());         // 1000 reserved and 1000 lent: waits for the loan
        EXPECT_FALSE(block_room_take(room));  // which no new loan may delay
        block_room_give_back(room);
        while (!running)
            std::this_thread::yield();
        running = false;
        waiting.join();
    }
    memory_budget_set_capacity(before);
}

// A reservation that may grow keeps room for the largest growth to come:
// others are granted beside it only where that room stays; a growth granted
// from that room is the only one until its reservation ends; a growth to more
// than the process may use is refused, and one to the whole capacity runs
// alone from there.
TEST(MemoryBudget, GrowthHasRoomKeptForIt)
{
    const uint64_t before = memory_budget_capacity();
    memory_budget_set_capacity(1000);
    std::atomic<bool> ran{false};
    {
        auto first = std::make_unique<memory_reservation>(200, 0, 0, 600);
        const memory_reservation beside(400);  // 200 + 400 + the 400 kept
        std::thread later([&] {
            const memory_reservation r(100);
            ran = true;
        });
        pause_a_moment();
        EXPECT_FALSE(ran.load());
        EXPECT_TRUE(first->grow());  // at once: it was the room kept
        EXPECT_EQ(first->bytes(), 600u);
        pause_a_moment();
        EXPECT_FALSE(ran.load());
        first.reset();
        later.join();
        EXPECT_TRUE(ran.load());
        EXPECT_EQ(memory_budget_peak(), 1000u);
    }

    // Two that each may grow by 400 beside each other: the first takes the
    // room kept, the second waits until the first ends.
    memory_budget_set_capacity(1000);
    std::atomic<int> grown{0};
    {
        auto first = std::make_unique<memory_reservation>(300, 0, 0, 700);
        std::thread second([&] {
            memory_reservation r(300, 0, 0, 700);
            ++grown;
            while (grown < 2)
                std::this_thread::yield();
            EXPECT_TRUE(r.grow());
            grown = 10;
        });
        while (grown < 1)
            std::this_thread::yield();
        EXPECT_TRUE(first->grow());
        ++grown;
        pause_a_moment();
        EXPECT_EQ(grown.load(), 2);
        first.reset();
        second.join();
        EXPECT_EQ(grown.load(), 10);
        EXPECT_EQ(memory_budget_peak(), 1000u);
    }

    memory_budget_set_capacity(1000);
    {
        memory_reservation r(200, 0, 0, 5000);
        EXPECT_FALSE(memory_budget_runs_alone_here());
        EXPECT_TRUE(r.grow());
        EXPECT_EQ(r.bytes(), 1000u);
        EXPECT_TRUE(memory_budget_runs_alone_here());
    }
    EXPECT_FALSE(memory_budget_runs_alone_here());
    {
        memory_reservation r(200, 0, 0, UINT64_MAX / 2);
        EXPECT_TRUE(r.granted());
        EXPECT_FALSE(r.grow());
        EXPECT_EQ(r.bytes(), 200u);
        const memory_reservation beside(800);  // no room is kept for a growth refused anyway
    }
    memory_budget_set_capacity(before);
}

// A growth in part keeps room for the rest: others are granted beside it only
// where that room stays. The optimiser's working memory grows a reservation
// to its base and that memory, never past most, and only while the file's
// optimiser_growth lives; a reservation that never needs the rest of its
// growth never holds it.
TEST(MemoryBudget, GrowthInPartsKeepsRoomForTheRest)
{
    const uint64_t before = memory_budget_capacity();
    memory_budget_set_capacity(1000);
    {
        auto r = std::make_unique<memory_reservation>(200, 0, 0, 700);
        EXPECT_TRUE(r->grow_to(400));
        EXPECT_EQ(r->bytes(), 400u);
        EXPECT_EQ(memory_budget_peak(), 400u);
        std::atomic<bool> ran{false};
        std::thread later([&] {
            const memory_reservation beside(400);  // 400 + 400 + the 300 kept: waits
            ran = true;
        });
        pause_a_moment();
        EXPECT_FALSE(ran.load());
        EXPECT_TRUE(r->grow_to(300));  // holds more already
        EXPECT_EQ(r->bytes(), 400u);
        EXPECT_TRUE(r->grow_to(5000));  // the rest, no more than most
        EXPECT_EQ(r->bytes(), 700u);
        pause_a_moment();
        EXPECT_FALSE(ran.load());  // 700 + 400
        r.reset();
        later.join();
        EXPECT_TRUE(ran.load());
    }

    memory_budget_set_capacity(1000);
    {
        memory_reservation r(100, 0, 0, 600);
        memory_budget_optimiser_needs(300);  // no optimiser growth here: nothing
        EXPECT_EQ(r.bytes(), 100u);
        {
            const optimiser_growth optimiser(r, r.bytes());
            memory_budget_optimiser_needs(150);
            EXPECT_EQ(r.bytes(), 250u);
            memory_budget_optimiser_needs(50);  // within what it holds
            EXPECT_EQ(r.bytes(), 250u);
            const memory_reservation beside(350);  // 250 + 350 + the 350 kept
            memory_budget_optimiser_needs(200);
            EXPECT_EQ(r.bytes(), 300u);
        }
        memory_budget_optimiser_needs(400);
        EXPECT_EQ(r.bytes(), 300u);
        const optimiser_growth optimiser(r, 300);
        memory_budget_optimiser_needs(900);
        EXPECT_EQ(r.bytes(), 600u);
    }
    EXPECT_EQ(memory_budget_peak(), 650u);
    memory_budget_set_capacity(before);
}

// Many files on few compute slots, each growing or not at a point of its own
// (at once, or in parts as an optimiser finds what its blocks need) and
// taking its slot again after a team as a file does: every one ends.
TEST(MemoryBudget, GrowingFilesAllEnd)
{
    const uint64_t before = memory_budget_capacity();
    const unsigned slots = compute_budget_capacity();
    memory_budget_set_capacity(1000);
    compute_budget_set_capacity(2);
    std::vector<std::thread> files;
    std::atomic<int> done{0};
    for (int i = 0; i < 24; ++i) {
        files.emplace_back([i, &done] {
            const uint64_t base = 50 + 37 * uint64_t(i % 7), most = i % 3 == 0 ? 0 : base + 100 + 97 * uint64_t(i % 5);
            memory_reservation r(base, 0, 0, most);
            const own_compute_slot compute;
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
            if (i % 4 == 2) {
                const optimiser_growth optimiser(r, base);
                for (const uint64_t need : {40, 90, 60, 170})
                    memory_budget_optimiser_needs(need);
                EXPECT_EQ(r.bytes(), most == 0 ? base : std::min(base + 170, most));
            } else if (i % 4 != 1) {
                EXPECT_TRUE(r.grow());
            }
            compute_slot_release();  // a team's region, then back to computing
            compute_slot_acquire();
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
            ++done;
        });
    }
    for (std::thread& t : files)
        t.join();
    EXPECT_EQ(done.load(), 24);
    EXPECT_LE(memory_budget_peak(), 1000u);
    compute_budget_set_capacity(slots);
    memory_budget_set_capacity(before);
}

// Growths that wait only for loans to come back wait side by side, without
// taking the room kept for growths, and no loan is made meanwhile.
TEST(MemoryBudget, GrowthsWaitingForLoansWaitSideBySide)
{
    if (compute_budget_capacity() < 2)
        GTEST_SKIP() << "no compute slot for a block thread";
    const uint64_t before = memory_budget_capacity();
    memory_budget_set_capacity(1000);
    std::atomic<int> made{0}, grown{0};
    std::atomic<bool> end{false};
    const auto file = [&](uint64_t base, uint64_t most) {
        return std::thread([&, base, most] {
            memory_reservation r(base, 0, 0, most);
            ++made;
            while (made < 3)
                std::this_thread::yield();
            EXPECT_TRUE(r.grow());
            ++grown;
            while (!end)
                std::this_thread::yield();
        });
    };
    std::thread first = file(200, 500);
    while (made < 1)
        std::this_thread::yield();
    std::thread second = file(50, 150);
    while (made < 2)
        std::this_thread::yield();
    {
        const memory_reservation lender(100, 0, 500);  // 350 held, the 300 kept for the larger growth
        block_room* room = memory_budget_block_room_here();
        ASSERT_TRUE(block_room_take(room));  // 850 with the loan: neither growth fits now
        ++made;
        pause_a_moment();
        EXPECT_EQ(grown.load(), 0);
        EXPECT_FALSE(block_room_take(room));  // no loan while they wait for it
        block_room_give_back(room);
        while (grown < 2)  // both, while both files run
            std::this_thread::yield();
    }
    EXPECT_EQ(memory_budget_peak(), 850u);
    end = true;
    first.join();
    second.join();
    memory_budget_set_capacity(before);
}

// A file that waits to grow gives up its compute slot meanwhile: the file
// whose growth it waits on may need one again after a team of its own. Runs
// in a child that an alarm ends if the two wait on each other.
TEST(MemoryBudget, FileWaitingToGrowLeavesItsComputeSlot)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        memory_budget_set_capacity(1000);
        compute_budget_set_capacity(1);
        std::atomic<int> step{0};
        std::thread second([&] {
            memory_reservation r(300, 0, 0, 700);
            ++step;
            while (step < 2)
                std::this_thread::yield();
            const own_compute_slot compute;  // the slot the first gave up
            step = 3;
            const bool grown = r.grow();  // waits until the first ends
            _exit(grown ? 0 : 1);
        });
        {
            memory_reservation first(300, 0, 0, 700);
            while (step < 1)
                std::this_thread::yield();
            const own_compute_slot compute;
            if (!first.grow())
                _exit(2);
            compute_slot_release();  // a team's region
            step = 2;
            while (step < 3)
                std::this_thread::yield();
            pause_a_moment();
            compute_slot_acquire();  // back to computing, then the file ends
        }
        second.join();
        _exit(3);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A need above what the machine lets the process use at all is refused at
// once, without waiting for files that hold memory: that file fails.
TEST(MemoryBudget, NeedAboveWhatTheMachineAllowsIsRefused)
{
    const uint64_t machine = memory_budget_from_machine();
    memory_budget_set_capacity(0);
    {
        const memory_reservation held(machine / 2);
        const memory_reservation r(machine + 1);
        EXPECT_FALSE(r.granted());
        EXPECT_EQ(r.bytes(), 0u);
        EXPECT_TRUE(memory_budget_runs_alone_here());
    }
    memory_budget_set_capacity(1);  // a capacity set by hand only makes files wait
    {
        const memory_reservation r(2);
        EXPECT_TRUE(r.granted());
    }
    memory_budget_set_capacity(0);
}

// A memory limit set on any control group on the way from the root to the
// process's own counts, in either hierarchy; "max" and v1's near-2^63 mean none.
TEST(MemoryBudget, ControlGroupLimitOfEveryLevel)
{
    struct Case {
        const char* name;
        const char* self;  // /proc/self/cgroup
        std::vector<std::pair<const char*, const char*>> files;  // under /sys/fs/cgroup
        uint64_t limit;
    };
    const Case cases[] = {
        {"v2 leaf", "0::/a/b/c\n", {{"a/b/c/memory.max", "700000000"}, {"a/memory.max", "max"}}, 700000000},
        {"v2 ancestor", "0::/a/b/c\n",
         {{"a/memory.max", "500000000"}, {"a/b/memory.max", "max"}, {"a/b/c/memory.max", "max"}}, 500000000},
        {"v2 root", "0::/a\n", {{"memory.max", "400000000"}, {"a/memory.max", "600000000"}}, 400000000},
        {"v2 none", "0::/a/b\n", {{"a/memory.max", "max"}, {"a/b/memory.max", "max"}}, UINT64_MAX},
        {"v1 ancestor", "5:cpu:/x\n4:memory:/x/y\n",
         {{"memory/x/memory.limit_in_bytes", "300000000"},
          {"memory/x/y/memory.limit_in_bytes", "9223372036854771712"}},
         300000000},
        {"v1 none", "4:memory,swap:/x/y\n", {{"memory/x/y/memory.limit_in_bytes", "9223372036854771712"}}, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const temp_folder root;
        make_group_tree(root, c.self, c.files);
        EXPECT_EQ(control_group_memory_limit(root.path), c.limit);
    }
}

// Where the count is full, memory work can do without is still lent while
// the group's charge that pressure cannot reclaim (file pages apart) stays
// within half its limit with every such loan, and the whole capacity beside
// those loans leaves an eighth of the limit: files growing to what they
// reserved cannot then take the group past its limit. Only where the group's
// limit is what bounds the process.
TEST(MemoryBudget, SpareLoansWhereTheGroupHasRoom)
{
    constexpr uint64_t MiB = uint64_t{1} << 20;
    struct Case {
        const char* name;
        const char* self;  // /proc/self/cgroup
        std::vector<std::pair<const char*, const char*>> files;  // under /sys/fs/cgroup
        uint64_t capacity;
        uint64_t out;    // lent beyond the count before the ask
        uint64_t asked;
        bool lent;
    };
    // 1024 MiB limit: its capacity is 768 MiB, and half the limit 512 MiB.
    const char* v2_self = "0::/box\n";
    const std::pair<const char*, const char*> v2_limit{"box/memory.max", "1073741824"};
    const std::pair<const char*, const char*> v2_used{"box/memory.current", "838860800"};  // 800 MiB
    const std::pair<const char*, const char*> v2_files{"box/memory.stat",
                                                       "anon 1\nactive_file 209715200\ninactive_file 314572800"};
    const Case cases[] = {
        // 800 MiB charged, 500 MiB of it file pages: 300 MiB held.
        {"room in the group", v2_self, {v2_limit, v2_used, v2_files}, 768 * MiB, 0, 100 * MiB, true},
        {"half the limit reached", v2_self, {v2_limit, v2_used, v2_files}, 600 * MiB, 0, 213 * MiB, false},
        {"loans out count", v2_self, {v2_limit, v2_used, v2_files}, 768 * MiB, 60 * MiB, 100 * MiB, false},
        {"file pages only reclaimable", v2_self,
         {v2_limit, v2_used, {"box/memory.stat", "active_file 1\nshmem 524288000"}}, 768 * MiB, 0, 100 * MiB, false},
        {"a level that does not say what it holds", v2_self, {v2_limit}, 768 * MiB, 0, 1 * MiB, false},
        {"no limit", "0::/box\n", {{"box/memory.max", "max"}, v2_used}, 768 * MiB, 0, 1 * MiB, false},
        // Physical memory bounds the process more than such a limit does.
        {"a limit above physical memory", v2_self, {{"box/memory.max", "2305843009213693952"}, v2_used, v2_files},
         768 * MiB, 0, 1 * MiB, false},
        // Files growing to a smaller capacity leave more beside it.
        {"smaller capacity", v2_self, {v2_limit, v2_used, v2_files}, 600 * MiB, 100 * MiB, 100 * MiB, true},
        {"v1 counts the groups below", "4:memory:/box\n",
         {{"memory/box/memory.limit_in_bytes", "1073741824"}, {"memory/box/memory.usage_in_bytes", "838860800"},
          {"memory/box/memory.stat", "active_file 1\ninactive_file 1\ntotal_active_file 524288000"}},
         768 * MiB, 0, 100 * MiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const temp_folder root;
        make_group_tree(root, c.self, c.files);
        memory_budget_set_capacity(c.capacity);
        memory_budget_watch_control_group(root.path);
        {
            // The count is full: a loan on its terms is refused.
            const memory_reservation held(c.capacity);
            EXPECT_FALSE(memory_budget_lend(1));
            ASSERT_TRUE(memory_budget_lend_spare(c.out));
            EXPECT_EQ(memory_budget_lend_spare(c.asked), c.lent);
            memory_budget_return_spare(c.out + (c.lent ? c.asked : 0));
            // Nothing of them is counted.
            EXPECT_EQ(memory_budget_peak(), c.capacity);
        }
    }
    const temp_folder none;
    memory_budget_watch_control_group(none.path);
    EXPECT_FALSE(memory_budget_lend_spare(1));
    memory_budget_set_capacity(0);
}

// The threads a control group lets start: pids.max less pids.current at every
// level, the smallest; "max" means none, and a level that does not say how
// many it holds counts as full.
TEST(ThreadLimits, ControlGroupRoomOfEveryLevel)
{
    struct Case {
        const char* name;
        const char* self;
        std::vector<std::pair<const char*, const char*>> files;  // under /sys/fs/cgroup
        uint64_t room;
    };
    const Case cases[] = {
        {"v1 leaf", "3:pids:/a/b\n", {{"pids/a/b/pids.max", "10"}, {"pids/a/b/pids.current", "4"}}, 6},
        {"v1 ancestor", "3:pids:/a/b\n",
         {{"pids/a/pids.max", "6"}, {"pids/a/pids.current", "5"}, {"pids/a/b/pids.max", "max"},
          {"pids/a/b/pids.current", "2"}},
         1},
        {"v2 full", "0::/a\n", {{"a/pids.max", "4"}, {"a/pids.current", "4"}}, 0},
        {"v2 current unknown", "0::/a\n", {{"a/pids.max", "40"}}, 0},
        {"memory only", "4:memory:/a\n", {{"memory/a/pids.max", "3"}}, UINT64_MAX},
        {"none", "0::/a\n3:pids:/b\n", {{"a/pids.max", "max"}, {"pids/b/pids.max", "max"}}, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const temp_folder root;
        make_group_tree(root, c.self, c.files);
        EXPECT_EQ(control_group_thread_room(root.path), c.room);
    }
}

// The CPUs a run plans for: a CPU quota at any level, in either hierarchy,
// rounded up ("max" and -1 mean none); the affinity mask, as set in a forked
// child; the smaller of the two.
TEST(ThreadLimits, UsableCpusFromQuotaAndAffinity)
{
    struct Case {
        const char* name;
        const char* self;  // /proc/self/cgroup
        std::vector<std::pair<const char*, const char*>> files;  // under /sys/fs/cgroup
        uint64_t cpus;
    };
    const Case cases[] = {
        {"v2 none", "0::/a\n", {{"a/cpu.max", "max 100000"}}, UINT64_MAX},
        {"v2 one and a half", "0::/a\n", {{"a/cpu.max", "150000 100000"}}, 2},
        {"v2 half", "0::/a\n", {{"a/cpu.max", "50000 100000"}}, 1},
        {"v2 ancestor", "0::/a/b\n", {{"a/cpu.max", "100000 100000"}, {"a/b/cpu.max", "max 100000"}}, 1},
        {"v1 none", "4:cpu,cpuacct:/x\n", {{"cpu/x/cpu.cfs_quota_us", "-1"}, {"cpu/x/cpu.cfs_period_us", "100000"}},
         UINT64_MAX},
        {"v1 two and a half", "4:cpu,cpuacct:/x\n",
         {{"cpu/x/cpu.cfs_quota_us", "250000"}, {"cpu/x/cpu.cfs_period_us", "100000"}}, 3},
        {"v1 zero period", "4:cpu:/x\n", {{"cpu/x/cpu.cfs_quota_us", "100000"}, {"cpu/x/cpu.cfs_period_us", "0"}},
         UINT64_MAX},
        {"other controller", "4:memory:/x\n", {{"memory/x/cpu.cfs_quota_us", "100000"}}, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const temp_folder root;
        make_group_tree(root, c.self, c.files);
        EXPECT_EQ(control_group_cpu_limit(root.path), c.cpus);
    }

    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> mine;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) mine.push_back(cpu);
    const temp_folder none;
    make_group_tree(none, "0::/a\n", {});
    const temp_folder quota;
    make_group_tree(quota, "0::/a\n", {{"a/cpu.max", "150000 100000"}});
    struct Mask {
        size_t cpus;  // the first of the process's own
        const temp_folder* root;
        unsigned usable;
    };
    const Mask masks[] = {{1, &none, 1}, {2, &none, 2}, {mine.size(), &quota, std::min<unsigned>(2, unsigned(mine.size()))},
                          {1, &quota, 1}};
    for (const Mask& m : masks) {
        SCOPED_TRACE(testing::Message() << m.cpus << " CPUs");
        if (m.cpus > mine.size()) continue;  // the machine has fewer
        const pid_t pid = fork();
        if (pid == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < m.cpus; ++i) CPU_SET(mine[i], &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(100);
            _exit(static_cast<int>(std::min(99u, usable_cpu_count(m.root->path))));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(m.usable));
    }
}

// Under pids.max the workers take the room the limit leaves, up to the
// number asked for, and the compute slots stay: every other thread starts on
// the room left at its start, so the plan keeps none for them.
TEST(ThreadLimits, WorkersTakeTheRoomAPidsLimitLeaves)
{
    const std::pair<uint64_t, unsigned> cases[] = {{0, 0}, {3, 3}, {9, 8}};  // room, workers
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "room " << c.first);
        const pids_group group(1 + c.first);  // the forked child has one thread
        if (group.path.empty()) GTEST_SKIP() << "no pids control group can be made here";
        const pid_t pid = fork();
        if (pid == 0) {
            if (!group.join()) _exit(100);
            unsigned workers = 8, slots = 8;
            (void)fit_workers_to_thread_limits(&workers, &slots);
            _exit(static_cast<int>(workers * 10 + slots));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.second * 10 + 8));
    }
}

// OMP_STACKSIZE as the OpenMP runtime reads it: KiB unless a unit follows.
TEST(ThreadLimits, TeamStackFromTheRuntimesVariable)
{
    const std::pair<const char*, uint64_t> cases[] = {
        {"64M", 64ull << 20}, {"64m", 64ull << 20}, {"512", 512ull << 10}, {" 2 G", 2ull << 30},
        {"100B", 100},        {"8k", 8ull << 10},   {"", 0},              {"12X", 0},
        {"M", 0},             {"0", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(omp_team_stack(c.first), c.second) << c.first;
}

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// In a forked child: an address-space limit 512 MiB above what is mapped now.
bool limit_address_space_to_512_mib_more()
{
    uint64_t pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return false;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    struct rlimit rl;
    if (!read || getrlimit(RLIMIT_AS, &rl) != 0) return false;
    rl.rlim_cur = pages * uint64_t(sysconf(_SC_PAGESIZE)) + (uint64_t{512} << 20);
    return setrlimit(RLIMIT_AS, &rl) == 0;
}

}  // namespace
#endif

// Under an address-space limit the room for one file alone, and so whether a
// request is admitted, does not change as threads come and go (another file's
// team): the same request is never admitted, refused and admitted again.
TEST(ThreadLimits, RoomForOneFileIsTheSameWhateverThreadsStand)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
    const pid_t pid = fork();
    if (pid == 0) {
        if (!limit_address_space_to_512_mib_more()) _exit(100);
        fit_threads_to_address_space();
        const uint64_t room = address_space_for_one_file();
        if (!memory_budget_admits(room) || memory_budget_admits(room + 1)) _exit(101);
        std::atomic<bool> end{false};
        std::vector<std::thread> idle;
        for (int i = 0; i < 8; ++i)
            idle.emplace_back([&end] {
                while (!end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        const bool same = address_space_for_one_file() == room && memory_budget_admits(room);
        end = true;
        for (std::thread& t : idle)
            t.join();
        _exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Under an address-space limit another file worker's stack stands beside a
// file's work, where a file tried alone once the workers have ended has none:
// a shortage met while one stands was met in company, and a need that takes
// the whole capacity is not started beside one (it waits, holding nothing,
// to be tried alone); a try alone, or a file with no other worker, runs.
TEST(MemoryBudget, OtherWorkersStandingAreCompanyUnderAnAddressSpaceLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
    struct Case {
        const char* name;
        bool other_worker, whole_need, try_alone, shortage;
        bool granted, seen;
    };
    const Case cases[] = {
        {"alone, whole need", false, true, false, false, true, false},
        {"alone, shortage", false, false, false, true, true, false},
        {"beside a worker, part of the capacity", true, false, false, false, true, false},
        {"beside a worker, shortage", true, false, false, true, true, true},
        {"beside a worker, whole need", true, true, false, false, false, true},
        {"beside a worker, try alone", true, true, true, false, true, false},
    };
    const pid_t pid = fork();
    if (pid == 0) {
        if (!limit_address_space_to_512_mib_more()) _exit(100);
        fit_threads_to_address_space();
        const uint64_t capacity = 64 << 20;
        memory_budget_set_capacity(capacity);
        const standing_worker self;
        int wrong = 0;
        for (const Case& c : cases) {
            std::promise<void> standing, done;
            std::thread other;
            if (c.other_worker) {
                other = std::thread([&] {
                    const standing_worker worker;
                    standing.set_value();
                    done.get_future().wait();
                });
                standing.get_future().wait();
            }
            {
                std::unique_ptr<whole_memory_budget> whole(c.try_alone ? new whole_memory_budget : nullptr);
                const memory_failure_watch watch;
                const memory_company_watch company;
                const memory_reservation r(c.whole_need ? capacity : capacity / 4);
                if (c.shortage)
                    note_memory_failure();
                if (r.granted() != c.granted || company.seen() != c.seen)
                    wrong = wrong * 10 + int(&c - cases) + 1;
            }
            if (other.joinable()) {
                done.set_value();
                other.join();
            }
        }
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cases that went wrong, numbered from 1";
#endif
}
