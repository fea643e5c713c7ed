#include "driver.h"
#include "file_probes.h"
#include "memory_budget.h"
#include "memory_failures.h"
#include "process.h"
#include "whole_file.h"
#include "../platform/temp_folder.h"

#include <gtest/gtest.h>
#include <map>
#include <omp.h>
#include <mutex>
#include <stdexcept>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

const std::string png_head("\x89PNG\r\n\x1a\n", 8);
const std::string jpeg_head("\xff\xd8\xff\xe0", 4);
const std::string riff_head("RIFF\0\0\0\0WEBPVP8 ", 16);

// Pads a signature with filler to n bytes.
std::string body(const std::string& head, size_t n)
{
    std::string s = head;
    s.resize(n, 'f');
    return s;
}

// What the fake roads do, and what they saw.
struct road_script {
    uint8_t status = 0;
    bool shrink = false;       // rewrite the file one byte shorter
    bool unsupported = false;  // report an animated PNG met with a preview option
    bool fail_by_throwing = false;
    std::string edit_meanwhile;  // someone else rewrites the file while the road works
    bool shrunk_by_other = false;  // someone else makes it shorter; the road writes nothing
    int memory_failures = 0;   // the first calls run out of memory on the way
    // What the first call's work had beside it: '-' nothing, 'r' another
    // file's reservation, 'l' a loan, 'h' a further thread working for the
    // file, 'a' another file's reservation after its shortage, 'b' another
    // file's reservation, ended before the file's own was made, 'o' another
    // file's bytes held outside the budget as the shortage comes.
    char company = '-';
    bool replaced = false;
    std::vector<bool> whole_budget;  // per call: a reservation got the whole capacity
    std::vector<char> kinds;   // 'p' or 'j' per call
    std::vector<file_flags> seen;
};
road_script script;

uint8_t fake_road(char kind, const std::string& path, file_flags* ff)
{
    script.kinds.push_back(kind);
    script.seen.push_back(*ff);
    if (script.fail_by_throwing)
        throw std::bad_alloc();
    const auto other_file = [] { std::thread([] { const memory_reservation other(1); }).join(); };
    const bool first = script.kinds.size() == 1;
    if (first && script.company == 'b')
        other_file();
    const memory_reservation memory(1);
    script.whole_budget.push_back(memory.bytes() == memory_budget_capacity());
    if (first && script.company == 'r')
        other_file();
    if (first && script.company == 'l' && memory_budget_lend(1))
        memory_budget_return(1);
    if (first && script.company == 'h') {
        memory_failure_watch* watch = memory_failure_watch::here();
        std::thread([watch] { const lent_memory_failure_watch lent(watch); }).join();
    }
    std::thread outside;
    std::promise<void> outside_held, outside_done;
    if (first && script.company == 'o') {
        outside = std::thread([&] {
            const held_outside_budget other(1);
            outside_held.set_value();
            outside_done.get_future().wait();
        });
        outside_held.get_future().wait();
    }
    if (static_cast<int>(script.kinds.size()) <= script.memory_failures)
        note_memory_failure();
    if (outside.joinable()) {
        outside_done.set_value();
        outside.join();
    }
    if (first && script.company == 'a')
        other_file();
    if (script.shrink) {
        std::vector<uint8_t> bytes;
        if (read_whole_file(path, &bytes) && !bytes.empty()) {
            bytes.pop_back();
            if (!script.edit_meanwhile.empty())
                write_bytes(path, script.edit_meanwhile);
            script.replaced = write_road_result(path, bytes);
            EXPECT_TRUE(script.replaced || !script.edit_meanwhile.empty() ||
                        static_cast<int>(script.kinds.size()) <= script.memory_failures);
        }
    }
    if (script.shrunk_by_other)
        write_bytes(path, read_bytes(path).substr(0, 63));
    ff->preview_unsupported = script.unsupported;
    ff->status = script.status;
    return script.status;
}
uint8_t fake_png(const std::string& path, file_flags* ff) { return fake_road('p', path, ff); }
uint8_t fake_jpeg(const std::string& path, file_flags* ff) { return fake_road('j', path, ff); }
const file_roads fakes{fake_png, fake_jpeg};

default_flags flags_for(const std::vector<std::string>& args)
{
    default_flags df;
    init_default_flags(&df);
    std::vector<size_t> inputs;
    EXPECT_EQ(parse_command_line(args, &df, &inputs), parse_outcome::run);
    return df;
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        script = road_script{};
        hard_failure = 0;
        preview_unsupported_seen = 0;
    }
    temp_folder dir;
};

}  // namespace

// Extension filter, size, signature and type switches, and which road a file
// reaches. "-" in road means no road ran.
TEST_F(Dispatch, ExtensionSizeSignatureAndRoad)
{
    struct Case {
        std::string name, content;
        std::vector<std::string> args;
        uint32_t result;
        char road;
    };
    const Case cases[] = {
        {"a.png", body(png_head, 38), {}, 0, 'p'},
        {"a.png", body(png_head, 37), {}, 1, '-'},
        {"a.PNG", body(jpeg_head, 100), {}, 0, 'j'},
        {"b.jpg", body(png_head, 100), {}, 0, 'p'},
        {"b.JPEG", body(jpeg_head, 38), {}, 0, 'j'},
        {"c.png", body(riff_head, 100), {}, 0, '-'},
        {"c.webp", body(riff_head, 100), {}, 0, '-'},
        {"d.WEBP", body(png_head, 100), {}, 0, 'p'},
        {"a.Png", body(png_head, 100), {}, 0, '-'},
        {"a.JPe", body(jpeg_head, 100), {}, 0, '-'},
        {"a.jfif", body(jpeg_head, 100), {}, 0, '-'},
        {"a.Png", "tiny", {}, 0, '-'},
        {"noextension", body(png_head, 100), {}, 0, '-'},
        {"text.png", body("GIF89a", 100), {}, 1, '-'},
        {"two.png", body("\x89P", 100), {}, 1, '-'},
        {"a.png", body(png_head, 100), {"-no-png"}, 0, '-'},
        {"a.jpg", body(jpeg_head, 100), {"-no-png"}, 0, 'j'},
        {"a.jpg", body(jpeg_head, 100), {"-no-jpeg"}, 0, '-'},
        {"a.png", body(png_head, 100), {"-no-jpeg", "-no-webp", "-no-apng"}, 0, 'p'},
    };
    for (const Case& c : cases) {
        script = road_script{};
        const std::string path = dir / c.name;
        write_bytes(path, c.content);
        EXPECT_EQ(process_file(path, flags_for(c.args), fakes), c.result) << c.name;
        const std::string roads(script.kinds.begin(), script.kinds.end());
        EXPECT_EQ(roads, c.road == '-' ? "" : std::string(1, c.road)) << c.name;
        if (!script.seen.empty()) {
            EXPECT_EQ(script.seen[0].input_size, c.content.size());
            EXPECT_EQ(script.seen[0].output_size, c.content.size());
        }
        EXPECT_EQ(read_bytes(path), c.content) << c.name;
        remove_file(path);
    }
    EXPECT_EQ(hard_failure.load(), 0);
}

TEST_F(Dispatch, PathsThatAreNotFiles)
{
    const std::string folder = dir / "folder.png";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(process_file(folder, flags_for({}), fakes), 1u);
    EXPECT_EQ(process_file(dir / "gone.png", flags_for({}), fakes), 1u);
    EXPECT_EQ(process_file(dir / "sub", flags_for({}), fakes), 0u);  // skipped by extension
    EXPECT_TRUE(script.kinds.empty());

    // A path without a dot is skipped unless the whole path is an accepted spelling.
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    write_bytes("png", body(png_head, 100));
    write_bytes("gif", body(png_head, 100));
    const uint32_t whole = process_file("png", flags_for({}), fakes);
    const uint32_t other = process_file("gif", flags_for({}), fakes);
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_EQ(whole, 0u);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(std::string(script.kinds.begin(), script.kinds.end()), "p");
}

TEST_F(Dispatch, ReadOnlyFileIsRefused)
{
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const std::string ro = dir / "ro.png", rw = dir / "rw.png";
    write_bytes(ro, body(png_head, 100));
    write_bytes(rw, body(png_head, 100));
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    ASSERT_EQ(chmod(rw.c_str(), 0666), 0);
    auto check = [&] {
        const uint32_t refused = process_file(ro, flags_for({}), fakes);
        const size_t calls_after_ro = script.kinds.size();
        const uint32_t taken = process_file(rw, flags_for({}), fakes);
        return refused == 1 && calls_after_ro == 0 && taken == 0 && script.kinds.size() == 1 ? 0 : 1;
    };
    // Whoever runs it: the superuser, whom access() lets write anything, too.
    EXPECT_EQ(run_unprivileged(check), 0) << "as an unprivileged user";
    EXPECT_EQ(check(), 0) << "as the caller (uid " << geteuid() << ")";
    EXPECT_EQ(read_bytes(ro), body(png_head, 100));
}

// Option combinations refused per type: result 1, no road, and the hard
// failure mark only when the file is the run's single input.
TEST_F(Dispatch, OptionConflicts)
{
    struct Case {
        std::string head;
        std::vector<std::string> args;
        bool refused;
    };
    const Case cases[] = {
        {png_head, {"-l", "-resize=100"}, true},
        {jpeg_head, {"-l", "-resize=100"}, true},
        {png_head, {"-lossless", "-srgb"}, true},
        {jpeg_head, {"-lossless", "-srgb"}, true},
        {png_head, {"-noalpha", "-resize=100"}, true},
        {jpeg_head, {"-noalpha", "-resize=100"}, false},
        {png_head, {"-noalpha"}, false},
        {png_head, {"-resize=100"}, false},
        {png_head, {"-l", "-rotate", "-noalpha"}, false},
    };
    for (const Case& c : cases) {
        for (uint8_t single : {0, 1}) {
            SetUp();
            const std::string path = dir / "c.png";
            write_bytes(path, body(c.head, 64));
            default_flags df = flags_for(c.args);
            df.single_input = single;
            EXPECT_EQ(process_file(path, df, fakes), c.refused ? 1u : 0u);
            EXPECT_EQ(script.kinds.empty(), c.refused) << c.args[0] << ' ' << c.args.back();
            EXPECT_EQ(hard_failure.load(), c.refused && single) << c.args[0] << ' ' << c.args.back();
        }
    }
}

// The road's status is the result; it raises the hard failure mark for a
// single input; an exception inside the road fails only that file.
TEST_F(Dispatch, RoadOutcomes)
{
    struct Case {
        uint8_t status;
        bool throws, unsupported;
        uint8_t single;
        uint32_t result;
        bool hard, unsupported_mark;
    };
    const Case cases[] = {
        {0, false, false, 1, 0, false, false},
        {3, false, false, 0, 3, false, false},
        {3, false, false, 1, 3, true, false},
        {2, false, false, 1, 2, true, false},
        {0, true, false, 0, 1, false, false},
        {0, false, true, 0, 0, false, true},
        {1, false, true, 1, 1, true, true},
    };
    for (const Case& c : cases) {
        SetUp();
        script.status = c.status;
        script.fail_by_throwing = c.throws;
        script.unsupported = c.unsupported;
        const std::string path = dir / "r.jpg";
        write_bytes(path, body(png_head, 64));
        default_flags df = flags_for({});
        df.single_input = c.single;
        EXPECT_EQ(process_file(path, df, fakes), c.result);
        EXPECT_EQ(hard_failure.load() != 0, c.hard);
        EXPECT_EQ(preview_unsupported_seen.load() != 0, c.unsupported_mark);
    }
}

// A file edited by someone else while its road worked keeps the edit: the
// road's result, made from the older version, is not written over it.
TEST_F(Dispatch, FileChangedDuringItsRoadKeepsTheChange)
{
    const std::string path = dir / "edited.png";
    const std::string edit = body(png_head, 80);
    write_bytes(path, body(png_head, 64));
    script.shrink = true;
    script.edit_meanwhile = edit;
    EXPECT_EQ(process_file(path, flags_for({}), fakes), 0u);
    EXPECT_FALSE(script.replaced);
    EXPECT_EQ(read_bytes(path), edit);

    // The same road on an untouched file writes its result.
    script = road_script{};
    script.shrink = true;
    EXPECT_EQ(process_file(path, flags_for({}), fakes), 0u);
    EXPECT_TRUE(script.replaced);
    EXPECT_EQ(file_size(path), 79);
}

// A road that ran out of memory on the way has its result refused. Where its
// work had company before the shortage (other memory in the budget beside its
// own reservation, other threads), the file is tried again alone with the
// whole memory budget, and fails untouched when that runs out of memory too;
// where it ran alone already (memory other files held before its own
// reservation and gave back is no company), a second try would meet the same
// shortage: it fails at once. A caller that takes the try alone later (once
// its other workers have ended) is told so and the file is left untouched
// meanwhile; that try ends the same way.
TEST_F(Dispatch, MemoryFailureIsTriedAgainAloneOrFailsTheFile)
{
    struct Case {
        int failures;
        char company;
        uint32_t result;
        size_t calls;
        int64_t size;  // of the file afterwards
    };
    const Case cases[] = {{0, '-', 0, 1, 63}, {1, 'r', 0, 2, 63}, {1, 'l', 0, 2, 63}, {1, 'h', 0, 2, 63},
                          {2, 'r', 1, 2, 64}, {1, '-', 1, 1, 64}, {1, 'a', 1, 1, 64}, {1, 'b', 1, 1, 64},
                          {1, 'o', 0, 2, 63}};
    for (const bool later : {false, true})
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(std::to_string(c.failures) + c.company + (later ? " later" : ""));
        const std::string path = dir / "m.png";
        write_bytes(path, body(png_head, 64));
        script.shrink = true;
        script.memory_failures = c.failures;
        script.company = c.company;
        if (later) {
            bool due = false;
            const uint32_t first = process_file(path, flags_for({}), fakes, file_try::first, &due);
            EXPECT_EQ(due, c.calls > 1);
            EXPECT_EQ(script.kinds.size(), 1u);
            if (due) {
                EXPECT_EQ(first, 0u);
                EXPECT_EQ(file_size(path), 64);
                EXPECT_EQ(process_file(path, flags_for({}), fakes, file_try::alone), c.result);
            } else {
                EXPECT_EQ(first, c.result);
            }
        } else {
            EXPECT_EQ(process_file(path, flags_for({}), fakes), c.result);
        }
        ASSERT_EQ(script.kinds.size(), c.calls);
        EXPECT_FALSE(script.whole_budget[0] && memory_budget_capacity() > 1);
        if (c.calls > 1) {
            EXPECT_TRUE(script.whole_budget[1]);
        }
        EXPECT_EQ(file_size(path), c.size);
    }
}

// A worker that meets a file due a try alone lists it and goes on; the try
// comes once the workers have ended, with the whole memory budget.
TEST_F(Dispatch, FileDueAloneIsTriedOnceTheWorkersHaveEnded)
{
    const std::vector<std::string> list{dir / "m.png"};
    write_bytes(list[0], body(png_head, 64));
    script.shrink = true;
    script.memory_failures = 1;
    script.company = 'r';
    std::atomic<uint64_t> next{0};
    std::atomic<uint32_t> result{0};
    files_due_alone due;
    const default_flags df = flags_for({});
    std::thread([&] { worker_loop(list, &next, df, &result, fakes, &due); }).join();
    EXPECT_EQ(script.kinds.size(), 1u);
    EXPECT_EQ(due.indexes, std::vector<uint64_t>({0}));
    EXPECT_EQ(file_size(list[0]), 64);
    run_files_due_alone(list, &due, df, &result, fakes);
    ASSERT_EQ(script.kinds.size(), 2u);
    EXPECT_TRUE(script.whole_budget[1]);
    EXPECT_EQ(file_size(list[0]), 63);
    EXPECT_EQ(result.load(), 0u);
    EXPECT_TRUE(due.indexes.empty());
}

// "-notime": a file the road made smaller gets its old modification time
// back; without the option, or when the file did not shrink, it is left alone.
TEST_F(Dispatch, ModificationTimeRestore)
{
    const int64_t old_time = 1000000000LL * 1400000000 + 987654321;
    struct Case {
        bool notime, shrink, other;
        uint8_t status;
        bool old_time_kept;
    };
    const Case cases[] = {
        {true, true, false, 0, true},
        {false, true, false, 0, false},
        {true, false, false, 0, true},   // untouched by the road
        {true, true, false, 3, false},   // failed road: no restore
        {true, false, true, 0, false},   // someone else's shorter version keeps its own time
    };
    for (const Case& c : cases) {
        SetUp();
        script.shrink = c.shrink;
        script.shrunk_by_other = c.other;
        script.status = c.status;
        const std::string path = dir / "t.png";
        write_bytes(path, body(png_head, 64));
        set_file_times(path, old_time);
        std::vector<std::string> args;
        if (c.notime)
            args.push_back("-notime");
        (void)process_file(path, flags_for(args), fakes);
        EXPECT_EQ(file_size(path), c.shrink || c.other ? 63 : 64);
        EXPECT_EQ(file_mtime(path) == old_time, c.old_time_kept) << c.notime << c.shrink << int(c.status);
    }
}

TEST(Signature, FirstBytes)
{
    temp_folder dir;
    struct Case {
        std::string content;
        signature_code code;
    };
    const Case cases[] = {
        {png_head, signature_png},
        {"\x89PN", signature_png},
        {"\x89P", signature_unknown},
        {"\xff\xd8\xff", signature_jpeg},
        {"\xff\xd8\xfe", signature_unknown},
        {"RIF", signature_riff},
        {"RIFX", signature_riff},
        {"", signature_unknown},
        {"GIF89a", signature_unknown},
    };
    for (const Case& c : cases) {
        write_bytes(dir / "s", c.content);
        EXPECT_EQ(sniff_signature(dir / "s"), c.code);
    }
    EXPECT_EQ(sniff_signature(dir / "missing"), signature_unknown);
    EXPECT_EQ(sniff_signature(dir.path), signature_unknown);
}

TEST(Signature, WebpHeaderKind)
{
    temp_folder dir;
    auto header = [](char variant, const char* at30) {
        std::string s = std::string("RIFF\x10\0\0\0WEBPVP8", 15) + variant;
        s.resize(30, '\0');
        return s + at30;
    };
    struct Case {
        std::string content;
        uint8_t kind;
    };
    const Case cases[] = {
        {header('X', "ICCP"), 1}, {header('X', "ALPH"), 2}, {header(' ', "ICCP"), 1},
        {header(' ', "...."), 2}, {header('L', "...."), 1}, {header('Y', "ICCP"), 0},
        {"RIFF\0\0\0\0WEBQVP8X", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        write_bytes(dir / "w", c.content);
        EXPECT_EQ(webp_header_kind(dir / "w"), c.kind);
    }
}

namespace {

std::mutex taken_mutex;
std::map<std::string, int> taken;  // guarded by taken_mutex

uint8_t counting_road(const std::string& path, file_flags*)
{
    std::lock_guard<std::mutex> lock(taken_mutex);
    ++taken[path];
    return 0;
}

}  // namespace

// Workers sharing one index take every entry exactly once, whatever their
// number; the results of all files are OR-ed together.
TEST(Workers, EveryEntryTakenOnce)
{
    temp_folder dir;
    std::vector<std::string> list;
    for (int i = 0; i < 120; ++i) {
        list.push_back(dir / ("f" + std::to_string(i) + ".png"));
        write_bytes(list.back(), body(png_head, 40));
    }
    list.push_back(dir / "tiny.png");  // refused: result 1
    write_bytes(list.back(), "tiny");
    const file_roads roads{counting_road, counting_road};
    for (unsigned workers : {1u, 3u, 8u, 200u}) {
        taken.clear();
        std::atomic<uint64_t> next{0};
        std::atomic<uint32_t> result{0};
        default_flags df;
        init_default_flags(&df);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < workers; ++t)
            threads.emplace_back([&] { worker_loop(list, &next, df, &result, roads); });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(taken.size(), 120u) << workers;
        for (auto& e : taken)
            EXPECT_EQ(e.second, 1) << e.first;
        EXPECT_EQ(result.load(), 1u);
        EXPECT_GE(next.load(), list.size() + workers);
    }
}

#if defined(__x86_64__)
namespace {

constexpr unsigned flush_bits = 0x8040u;  // FTZ and DAZ of MXCSR

// MXCSR's flush bits on the road's thread, on a further thread of an OpenMP
// team it starts and on a standard thread it starts.
std::atomic<unsigned> road_bits{~0u}, team_bits{~0u}, started_bits{~0u};

uint8_t float_state_road(const std::string&, file_flags*)
{
    road_bits = _mm_getcsr() & flush_bits;
#pragma omp parallel num_threads(2)
    if (omp_get_thread_num() == 1)
        team_bits = _mm_getcsr() & flush_bits;
    std::thread([] { started_bits = _mm_getcsr() & flush_bits; }).join();
    return 0;
}

}  // namespace

// Flush-to-zero belongs to the main thread: a worker started from a thread
// that has it, and every thread the worker starts, run with the default state.
TEST(Workers, RunWithTheDefaultFloatingPointState)
{
    temp_folder dir;
    const std::vector<std::string> list{dir / "a.png"};
    write_bytes(list[0], body(png_head, 40));
    const file_roads roads{float_state_road, float_state_road};
    unsigned main_bits = 0;
    std::thread main_like([&] {
        set_denormals_to_zero();
        main_bits = _mm_getcsr() & flush_bits;
        std::atomic<uint64_t> next{0};
        std::atomic<uint32_t> result{0};
        default_flags df;
        init_default_flags(&df);
        std::thread worker([&] { worker_loop(list, &next, df, &result, roads); });
        worker.join();
    });
    main_like.join();
    EXPECT_EQ(main_bits, flush_bits);
    EXPECT_EQ(road_bits.load(), 0u);
    EXPECT_EQ(team_bits.load(), 0u);
    EXPECT_EQ(started_bits.load(), 0u);
}
#endif
