#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void pause_a_moment()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

// A library that ends the process (the OpenMP runtime when it cannot start a
// thread) runs the exit handlers while workers wait for a compute slot: the
// exit must not wait on them.
TEST(ComputeBudget, ExitEndsWhileAThreadWaitsForASlot)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        compute_budget_set_capacity(1);
        compute_slot_acquire();
        std::thread([] { compute_slot_acquire(); }).detach();
        while (!compute_slot_wanted())
            std::this_thread::yield();
        pause_a_moment();  // into the wait proper
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
