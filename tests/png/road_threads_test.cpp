// File workers over a folder of small pictures, in a forked child under an
// alarm: the run ends, with the bytes of an unconstrained run, whatever team
// the OpenMP runtime grants and however few compute slots there are; and one
// file on one thread starts no thread beside its worker.
#include <gtest/gtest.h>

#include <dirent.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "../apng/animations.h"
#include "../driver/fixture_pictures.h"
#include "../platform/pids_group.h"
#include "../platform/temp_folder.h"
#include "compute_budget.h"
#include "memory_budget.h"
#include "thread_limits.h"
#include "png_file_fixture.h"

namespace {

using pngfx::Bytes;

// What the runtime and the budget grant in the child.
struct Limits {
    unsigned slots = 0;         // compute budget capacity, 0 = the machine's
    uint64_t memory = 0;        // memory budget capacity, 0 = the machine's
    int active_levels = -1;     // omp_set_max_active_levels; 0 = every team one thread
    bool dynamic = false;       // omp_set_dynamic on every worker
};

// A folder of a few small pictures that the default road encodes lossily
// and losslessly (each picture twice, so that workers meet on alike work),
// an animation (its road holds a process-wide lock) and a JPEG.
std::map<std::string, Bytes> pictures()
{
    std::map<std::string, Bytes> files;
    files["anim.png"] = apngfx::build_apng(apngfx::sample_animations().front().anim);
    const std::string jpeg = fixture_pictures::optimised_jpeg();
    files["photo.jpg"] = Bytes(jpeg.begin(), jpeg.end());
    const std::vector<Bytes> kinds = {oracle::write_png(pngfx::photo_rgb(160, 120)),
                                      oracle::write_png(pngfx::rgba_icon(96, 96)),
                                      pngfx::stored_idat(oracle::write_png(pngfx::three_colors(120, 80)))};
    for (size_t k = 0; k < kinds.size(); ++k)
        for (int copy = 0; copy < 2; ++copy)
            files["p" + std::to_string(k) + "_" + std::to_string(copy) + ".png"] = kinds[k];
    return files;
}

// The still pictures, which the road always makes smaller.
bool still(const std::string& name) { return name[0] == 'p' && name.find(".png") != std::string::npos; }

size_t thread_count()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Runs `workers` file workers over the folder's files with the options in a
// forked child under the limits. Returns the child's wait status; the child
// exits with 0 when the run ended, 3 when it saw a thread beyond main, the
// sampler and the workers. A run that hangs is ended by the alarm (SIGALRM).
int run_in_child(const temp_folder& dir, const std::vector<std::string>& names, const std::vector<std::string>& options,
                 unsigned workers, const Limits& limits)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        compute_budget_set_capacity(limits.slots);
        memory_budget_set_capacity(limits.memory);
        default_flags df;
        init_default_flags(&df);
        std::vector<size_t> positions;
        if (parse_command_line(options, &df, &positions) != parse_outcome::run) _exit(4);
        std::vector<std::string> list;
        for (const std::string& n : names) list.push_back(dir / n);
        // Every thread the child has, sampled while the workers run.
        std::atomic<bool> done{false};
        std::atomic<size_t> most{0};
        std::thread sampler([&] {
            while (!done) {
                const size_t n = thread_count();
                if (n > most) most = n;
                usleep(200);
            }
        });
        std::atomic<uint64_t> next{0};
        std::atomic<uint32_t> result{0};
        std::atomic<size_t> at_end{0};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < workers; ++t)
            threads.emplace_back([&] {
                // Set on each worker: a new thread starts from the runtime's initial settings.
                if (limits.active_levels >= 0) omp_set_max_active_levels(limits.active_levels);
                if (limits.dynamic) omp_set_dynamic(1);
                worker_loop(list, &next, df, &result);
                // An OpenMP team's threads outlive its region, parked for the next one.
                const size_t n = thread_count();
                if (n > at_end) at_end = n;
            });
        for (auto& t : threads) t.join();
        done = true;
        sampler.join();
        const size_t allowed = 2 + workers;
        _exit(result != 0 ? 5 : (std::max(most.load(), at_end.load()) > allowed ? 3 : 0));
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

std::string describe(int status)
{
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

TEST(RoadThreads, EveryRunEndsWithTheSameBytesWhateverTheRuntimeGrants)
{
    const std::map<std::string, Bytes> files = pictures();
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    const std::vector<std::string> options = {"-png-s4"};
    // The bytes of an unconstrained run.
    temp_folder ref;
    for (const auto& f : files) pngfx::write_file(ref / f.first, f.second);
    const int ref_status = run_in_child(ref, names, options, 2, Limits{});
    ASSERT_TRUE(WIFEXITED(ref_status) && WEXITSTATUS(ref_status) != 5) << describe(ref_status);
    std::map<std::string, Bytes> expected;
    for (const auto& f : files) {
        expected[f.first] = pngfx::read_file(ref / f.first);
        if (f.first == "anim.png") {
            EXPECT_NE(expected[f.first], f.second);  // the animation road ran
        }
        if (!still(f.first)) continue;
        EXPECT_LT(expected[f.first].size(), f.second.size()) << f.first;
        Bytes rgba;
        unsigned w = 0, h = 0;
        ASSERT_TRUE(pngfx::decode_rgba(expected[f.first], rgba, w, h)) << f.first;
    }

    struct Case {
        const char* name;
        unsigned workers;
        Limits limits;
    };
    const Case cases[] = {
        {"one slot, teams of one thread", 1, {1, 0, 0, false}},
        {"two slots, three workers, teams of one thread", 3, {2, 0, 0, false}},
        {"one slot, two workers", 2, {1, 0, -1, false}},
        {"one slot, dynamic teams", 2, {1, 0, -1, true}},
        {"dynamic teams", 4, {0, 0, -1, true}},
        {"one slot, memory for one file at a time, three workers", 3, {1, 1, -1, false}},
    };
    for (const Case& c : cases) {
        temp_folder dir;
        for (const auto& f : files) pngfx::write_file(dir / f.first, f.second);
        const int status = run_in_child(dir, names, options, c.workers, c.limits);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 5) << c.name << ": " << describe(status);
        for (const auto& f : files) EXPECT_EQ(pngfx::read_file(dir / f.first), expected[f.first]) << c.name << " " << f.first;
    }
}

// One file on one thread: the worker computes every step itself, starting no
// OpenMP team and no block thread.
TEST(RoadThreads, ProcessLevelOneStartsNoThreadBesideTheWorker)
{
    const std::map<std::string, Bytes> files = pictures();
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    for (const char* level : {"-process=1", "-process=0"}) {
        temp_folder dir;
        for (const auto& f : files) pngfx::write_file(dir / f.first, f.second);
        const int status = run_in_child(dir, names, {level}, 1, Limits{});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << level << ": " << describe(status);
        for (const auto& f : files) {
            if (still(f.first)) {
                EXPECT_LT(pngfx::read_file(dir / f.first).size(), f.second.size()) << f.first;
            }
        }
    }
}

#include "encode_steps.h"

// Sections asked for inside another region get a team of one thread (nested
// regions are inactive): the slot reserved for the thread that never came
// goes back before a section waits for one of its own.
TEST(TrialSections, NestedSectionsOnOneSlotEnd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        compute_budget_set_capacity(1);
        file_flags ff{};
        ff.inner_threads = 4;
        std::atomic<int> done{0};
        // A fresh thread: the parent's OpenMP threads do not exist in the child.
        std::thread([&] {
#pragma omp parallel num_threads(2)
            if (omp_get_thread_num() == 0) {
                (void)run_sections({[&] {
                                        const own_compute_slot own;
                                        ++done;
                                    },
                                    [&] {
                                        const own_compute_slot own;
                                        ++done;
                                    }},
                                   true, &ff);
            }
        }).join();
        _exit(done == 2 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

// Under pids.max a team starts only on the room left when it starts, whatever
// teams its thread had before: the runtime ends the process on a thread it
// cannot start. A team of four, then one of two (after which the runtime keeps
// one thread of the four), then other threads take every pid left, then a
// team of four again.
TEST(TrialSections, TeamsStartOnlyOnTheRoomAPidsLimitLeaves)
{
    const pids_group group(16);
    if (group.path.empty()) GTEST_SKIP() << "no pids control group can be made here";
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        if (!group.join()) _exit(100);
        unsigned workers = 1, slots = 4;
        (void)fit_workers_to_thread_limits(&workers, &slots);
        compute_budget_set_capacity(4);
        file_flags ff{};
        ff.inner_threads = 4;
        std::atomic<int> done{0};
        const auto sections = [&](int n) {
            (void)run_sections(std::vector<std::function<void()>>(static_cast<size_t>(n), [&] { ++done; }), true,
                               &ff);
        };
        std::thread([&] {
            sections(4);
            sections(2);
            // The threads the smaller team no longer needs end by themselves.
            for (int i = 0; i < 1000 && thread_count() > 3; ++i) usleep(1000);
            std::atomic<bool> release{false};
            std::vector<std::thread> others;
            while (others.size() < 64) {
                try {
                    others.emplace_back([&] {
                        while (!release) usleep(1000);
                    });
                } catch (const std::system_error&) {
                    break;
                }
            }
            sections(4);
            release = true;
            for (auto& t : others) t.join();
        }).join();
        _exit(done == 10 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}
