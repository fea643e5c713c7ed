// Runs the built program on folders of pictures it really rewrites and judges
// the results with tools that did not write them (the system's libjpeg and
// libpng).
// Each kind of fixture knows how to make pictures that shrink and how to tell
// that a result still shows the same picture, so other kinds can join.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>
#include <zlib.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "../apng/apng_fixture.h"
#include "../jpg/system_jpeg.h"
#include "../mirtpng/png_oracle.h"
#include "../platform/pids_group.h"
#include "file_probes.h"
#include "program_runner.h"

namespace {

using program_runner::Limits;
using program_runner::run;

uint32_t next_random(uint32_t& s)
{
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// A photograph-like PPM: gradients, a soft disc and noise.
std::string ppm(int w, int h, uint32_t seed)
{
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = (x - w / 2) * (x - w / 2) + (y - h / 3) * (y - h / 3);
            const int noise = static_cast<int>(next_random(seed) % 9) - 4;
            const int v[3] = {x * 255 / w + noise, d < w * h / 8 ? 200 - d / 64 : y * 255 / h, (x + y) % 97 + noise};
            for (int c : v)
                s += static_cast<char>(std::min(255, std::max(0, c)));
        }
    return s;
}

struct Kind {
    const char* name;
    const char* extension;
    // Makes picture number i at path; the options it takes on the command line.
    std::function<bool(const std::string& path, int i)> make;
    std::vector<std::string> options;
    // The result shows the same picture as the original.
    std::function<bool(const std::string& original, const std::string& result, std::string* why)> same_picture;
};

// Baseline JPEG files with the standard Huffman tables, written by the
// system's cjpeg: a lossless transcode always makes them smaller.
const Kind jpeg_kind = {
    "JPEG",
    ".jpg",
    [](const std::string& path, int i) {
        const std::string src = path + ".ppm";
        write_bytes(src, ppm(64 + 24 * i, 48 + 16 * i, 7 + i));
        static const char* const flavours[] = {"-quality 90", "-quality 75 -sample 1x1", "-grayscale -quality 85",
                                               "-quality 95 -sample 2x1"};
        const std::string cmd = std::string("cjpeg ") + flavours[i % 4] + " -outfile '" + path + "' '" + src + "'";
        const bool ok = std::system(cmd.c_str()) == 0;
        unlink(src.c_str());
        return ok;
    },
    {"-lossless"},
    [](const std::string& original, const std::string& result, std::string* why) {
        const system_jpeg::Reading a = system_jpeg::read(original), b = system_jpeg::read(result);
        *why = a.text + "---\n" + b.text;
        return system_jpeg::clean(b) && system_jpeg::same_coefficients(a, b) && a.pixels == b.pixels;
    },
};

// Writes 8-bit rows the way a careless tool does: no row filter and the
// weakest deflate level. libpng reports errors by longjmp, so this function
// holds only plain data across setjmp.
bool write_weak_png(const char* path, unsigned w, unsigned h, int color_type, const unsigned char* pixels,
                    size_t row_bytes)
{
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (unsigned y = 0; y < h; y++)
        png_write_row(png, pixels + y * row_bytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

// Pictures that lose nothing under a lossless rewrite, of four sorts: colour
// photograph, soft-edged shape on transparency (noise under the transparent
// pixels), gray values stored as RGB, and few colours stored as RGB.
bool make_png(const std::string& path, int i)
{
    const unsigned w = 32 + 8 * i, h = 24 + 6 * i;
    const int sort = i % 4;
    const unsigned channels = sort == 1 ? 4 : 3;
    std::vector<unsigned char> px;
    uint32_t seed = 99 + i;
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            const int noise = static_cast<int>(next_random(seed) % 9) - 4;
            int v[4] = {int(x * 255 / w) + noise, int(y * 255 / h), int((x + y) % 97) + noise, 255};
            if (sort == 1) {
                const int dx = int(x) - int(w / 2), dy = int(y) - int(h / 2), r = int(h / 2) - 2;
                const int d = dx * dx + dy * dy;
                v[3] = d >= r * r ? 0 : d >= (r - 4) * (r - 4) ? 255 * (r * r - d) / (r * r - (r - 4) * (r - 4)) : 255;
                if (v[3] == 0)
                    v[0] = v[1] = v[2] = int(next_random(seed) % 256);
            } else if (sort == 2) {
                v[1] = v[2] = v[0];
            } else if (sort == 3) {
                static const int colours[5][3] = {{0, 0, 0}, {255, 255, 255}, {200, 30, 40}, {20, 90, 200}, {250, 200, 0}};
                const int* c = colours[((x / 5) * 3 + (y / 4) * 7 + x * y % 3) % 5];
                v[0] = c[0], v[1] = c[1], v[2] = c[2];
            }
            for (unsigned c = 0; c < channels; c++)
                px.push_back(static_cast<unsigned char>(std::min(255, std::max(0, v[c]))));
        }
    return write_weak_png(path.c_str(), w, h, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, px.data(),
                          size_t{w} * channels);
}

std::vector<unsigned char> bytes_of(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

const Kind png_kind = {
    "PNG",
    ".png",
    make_png,
    {"-lossless"},
    [](const std::string& original, const std::string& result, std::string* why) {
        std::vector<unsigned char> a, b;
        unsigned wa = 0, ha = 0, wb = 0, hb = 0;
        if (!oracle::read_rgba(bytes_of(read_bytes(original)), 8, a, wa, ha) ||
            !oracle::read_rgba(bytes_of(read_bytes(result)), 8, b, wb, hb)) {
            *why = "libpng cannot read one of them";
            return false;
        }
        if (wa != wb || ha != hb || a.size() != b.size()) {
            *why = "other dimensions";
            return false;
        }
        // A fully transparent pixel shows nothing, whatever its colour.
        for (size_t p = 0; p < a.size(); p += 4)
            if (a[p + 3] != b[p + 3] || (a[p + 3] != 0 && !std::equal(&a[p], &a[p + 3], &b[p]))) {
                *why = "pixel " + std::to_string(p / 4) + " differs";
                return false;
            }
        return true;
    },
};

// Animations written with stored DEFLATE blocks, so any compression shrinks
// them: noisy 8-bit RGBA frames that move a shape over a background.
bool make_apng(const std::string& path, int i)
{
    apngfx::Anim a;
    a.width = 24 + 6 * i;
    a.height = 18 + 4 * i;
    a.color_type = i % 2 ? 6 : 2;
    const unsigned channels = apngfx::channels_of(a.color_type);
    uint32_t seed = 5 + i;
    for (int k = 0; k < 3; k++) {
        apngfx::Frame f;
        f.w = a.width;
        f.h = a.height;
        f.delay_num = static_cast<uint16_t>(k + 1);
        for (uint32_t y = 0; y < a.height; y++)
            for (uint32_t x = 0; x < a.width; x++) {
                const bool shape = x >= 4u * k + 2 && x < 4u * k + 10 && y >= 3 && y < 11;
                const uint8_t v[4] = {uint8_t(shape ? 220 : x * 8), uint8_t(shape ? 40 : y * 9 + next_random(seed) % 3),
                                      uint8_t(shape ? 60 : 128), uint8_t(shape ? 255 : (x + y) % 7 ? 255 : 0)};
                f.raw.insert(f.raw.end(), v, v + channels);
            }
        a.frames.push_back(f);
    }
    const apngfx::Bytes file = apngfx::build_apng(a);
    write_bytes(path, std::string(file.begin(), file.end()));
    return true;
}

const Kind apng_kind = {
    "APNG",
    ".png",
    make_apng,
    {"-lossless"},
    [](const std::string& original, const std::string& result, std::string* why) {
        const std::string a = read_bytes(original), b = read_bytes(result);
        const apngfx::Bytes before(a.begin(), a.end()), after(b.begin(), b.end());
        *why = apngfx::validate_apng(after);
        if (why->empty())
            *why = apngfx::compare_playback(apngfx::render(before), apngfx::render(after));
        return why->empty();
    },
};

const Kind* const kinds[] = {&jpeg_kind, &png_kind, &apng_kind};

// A folder of pictures of one kind (two in a subfolder), with copies of the
// originals beside it.
struct Pictures {
    temp_folder dir;
    std::vector<std::string> files;  // relative to dir/in
    std::map<std::string, std::string> original;
    const Kind& kind;

    explicit Pictures(const Kind& k, int count = 6) : kind(k)
    {
        chmod(dir.path.c_str(), 0755);  // an unprivileged run must reach it
        // The program's own work files go here, where an unprivileged run
        // may write too.
        mkdir((dir / "work").c_str(), 0777);
        chmod((dir / "work").c_str(), 0777);
        setenv("LOCALAPPDATA", (dir / "work").c_str(), 1);
        mkdir((dir / "in").c_str(), 0755);
        mkdir((dir / "in/sub").c_str(), 0755);
        mkdir((dir / "orig").c_str(), 0755);
        for (int i = 0; i < count; i++) {
            const std::string name = (i >= count - 2 ? "sub/p" : "p") + std::to_string(i) + kind.extension;
            EXPECT_TRUE(kind.make(dir / ("in/" + name), i)) << name;
            files.push_back(name);
            original[name] = read_bytes(dir / ("in/" + name));
        }
    }
    ~Pictures() { unsetenv("LOCALAPPDATA"); }
    std::string in(const std::string& name) const { return dir / ("in/" + name); }
    // Writes the original of name to orig/ and returns its path.
    std::string original_copy(const std::string& name) const
    {
        const std::string p = dir / ("orig/" + std::to_string(std::hash<std::string>()(name)) + kind.extension);
        write_bytes(p, original.at(name));
        return p;
    }
    void reset() const
    {
        for (const auto& f : original)
            write_bytes(in(f.first), f.second);
    }
    std::map<std::string, std::string> now() const
    {
        std::map<std::string, std::string> m;
        for (const auto& f : files)
            m[f] = read_bytes(in(f));
        return m;
    }
    // With `finished` given (a run killed outright), a hidden name that holds
    // the complete result of its file is taken for a kill that fell between
    // naming the finished version and renaming it, the one moment no clean-up
    // can reach; it is removed and not counted. Anything else left fails.
    bool no_work_files_left(const std::map<std::string, std::string>* finished = nullptr) const
    {
        for (const char* d : {"in", "in/sub"})
            for (const std::string& n : folder_names(dir / d)) {
                const size_t mark = n.find(".quarn-");
                if (mark == std::string::npos)
                    continue;
                const std::string folder = std::string(d) == "in" ? "" : "sub/";
                const std::string file = folder + n.substr(1, mark - 1);
                const std::string hidden = dir / (std::string(d) + "/" + n);
                // The work name: ".quarn-", a 10-letter tag and 6 random letters.
                if (finished && finished->count(file) && read_bytes(hidden) == finished->at(file) &&
                    n.size() == mark + 7 + 10 + 6) {
                    std::remove(hidden.c_str());
                    continue;
                }
                std::fprintf(stderr, "left: %s/%s\n", d, n.c_str());
                return false;
            }
        for (const std::string& n : folder_names(dir / "work")) std::fprintf(stderr, "left in work: %s\n", n.c_str());
        return folder_names(dir / "work").empty();
    }
};

std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& more)
{
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

TEST(Rewrite, FilesShrinkAndKeepTheirPicture)
{
    for (const Kind* kind : kinds) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(kind->name) + (quiet ? " -quiet" : ""));
            Pictures pics(*kind);
            const auto r = run(pics.dir / "in",
                               with(kind->options, quiet ? std::vector<std::string>{"-quiet", "."}
                                                         : std::vector<std::string>{"."}));
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out + r.err, "");
            for (const std::string& f : pics.files) {
                const std::string after = read_bytes(pics.in(f));
                EXPECT_LT(after.size(), pics.original[f].size()) << f;
                std::string why;
                EXPECT_TRUE(kind->same_picture(pics.original_copy(f), pics.in(f), &why)) << f << "\n" << why;
            }
            EXPECT_TRUE(pics.no_work_files_left());
            // A second run finds nothing more to gain and changes nothing.
            const auto first = pics.now();
            EXPECT_EQ(run(pics.dir / "in", with(kind->options, {"."})).code, 0);
            EXPECT_EQ(pics.now(), first);
        }
    }
}

TEST(Rewrite, NotimeKeepsTheModificationTimeOfARewrittenFile)
{
    const int64_t old_time = 1000000000LL * 1400000000 + 123456789;
    for (const Kind* kind : kinds) {
        for (bool notime : {true, false}) {
            SCOPED_TRACE(std::string(kind->name) + (notime ? " -notime" : ""));
            Pictures pics(*kind, 2);
            for (const std::string& f : pics.files)
                set_file_times(pics.in(f), old_time);
            auto args = kind->options;
            if (notime)
                args.push_back("-notime");
            args.insert(args.end(), pics.files.begin(), pics.files.end());
            EXPECT_EQ(run(pics.dir / "in", args).code, 0);
            for (const std::string& f : pics.files) {
                EXPECT_LT(read_bytes(pics.in(f)).size(), pics.original[f].size()) << f;
                if (notime) {
                    EXPECT_EQ(file_mtime(pics.in(f)), old_time) << f;
                } else {
                    EXPECT_GT(file_mtime(pics.in(f)), old_time) << f;
                }
            }
        }
    }
}

// The result of a file depends on nothing but the file and the options.
TEST(Rewrite, SameBytesWhateverTheWorkersAndInputOrder)
{
    for (const Kind* kind : kinds) {
        SCOPED_TRACE(kind->name);
        Pictures pics(*kind, 8);
        std::map<std::string, std::string> expected;
        for (int process = 4; process >= 0; process--) {
            for (bool reversed : {false, true}) {
                if (reversed && process != 4 && process != 1)
                    continue;
                SCOPED_TRACE(testing::Message() << "-process=" << process << (reversed ? ", reversed" : ""));
                pics.reset();
                std::vector<std::string> names = pics.files;
                if (reversed)
                    std::reverse(names.begin(), names.end());
                auto args = with(kind->options, {"-process=" + std::to_string(process)});
                args.insert(args.end(), names.begin(), names.end());
                EXPECT_EQ(run(pics.dir / "in", args).code, 0);
                const auto now = pics.now();
                if (expected.empty())
                    expected = now;
                EXPECT_TRUE(now == expected);
                for (const auto& f : now)
                    EXPECT_LT(f.second.size(), pics.original[f.first].size()) << f.first;
            }
        }
    }
}

// A file whose new version cannot be written fails (status 1) and keeps its
// original; the run goes on with the other files.
TEST(Rewrite, FailedWriteKeepsTheOriginal)
{
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        bool read_only_folder;
        std::vector<std::string> args;  // after the kind's options
        int code;
    };
    const Case cases[] = {
        {"read-only folder", true, {"."}, 1},
        {"read-only folder, -quiet", true, {"-quiet", "."}, 1},
        {"read-only folder, the only input", true, {"sub/p4"}, 2},
        {"no room to write", false, {"."}, 1},
        {"no room to write, -quiet", false, {"-q", "."}, 1},
    };
    for (const Kind* kind : kinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind->name) + ", " + c.name);
            Pictures pics(*kind);
            Limits limits;
            if (c.read_only_folder) {
                // The superuser writes anywhere: the run drops to nobody, who
                // owns the files and every folder but sub.
                if (root) {
                    limits.as_nobody = true;
                    ASSERT_EQ(chown(pics.in("").c_str(), program_runner::nobody_id, program_runner::nobody_id), 0);
                    for (const std::string& f : pics.files)
                        ASSERT_EQ(chown(pics.in(f).c_str(), program_runner::nobody_id, program_runner::nobody_id), 0);
                } else {
                    ASSERT_EQ(chmod(pics.in("sub").c_str(), 0555), 0);
                }
            } else {
                limits.max_file_bytes = 64;  // every new version is larger
            }
            std::vector<std::string> args = c.args;
            if (args.back() == "sub/p4")
                args.back() += kind->extension;
            const auto r = run(pics.dir / "in", with(kind->options, args), limits);
            chmod(pics.in("sub").c_str(), 0755);
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.out + r.err, "");
            for (const std::string& f : pics.files) {
                const bool failed = !c.read_only_folder || f.rfind("sub/", 0) == 0;
                const bool processed = args.back() == "." || args.back() == f;
                if (failed || !processed) {
                    EXPECT_EQ(read_bytes(pics.in(f)), pics.original[f]) << f;
                } else {
                    EXPECT_LT(read_bytes(pics.in(f)).size(), pics.original[f].size()) << f;
                }
            }
            EXPECT_TRUE(pics.no_work_files_left());
        }
    }
}

// Every picture is its original or a complete result showing the same
// picture; true when all of them are results.
bool originals_or_results(const Pictures& pics, bool* all_rewritten)
{
    bool sound = true;
    *all_rewritten = true;
    for (const std::string& f : pics.files) {
        const std::string now = read_bytes(pics.in(f));
        if (now == pics.original.at(f)) {
            *all_rewritten = false;
            continue;
        }
        std::string why;
        const bool same = now.size() < pics.original.at(f).size() &&
                          pics.kind.same_picture(pics.original_copy(f), pics.in(f), &why);
        EXPECT_TRUE(same) << f << " is neither its original nor a complete result\n" << why;
        sound = sound && same;
    }
    return sound;
}

// A run stopped part-way leaves every picture original or complete and no
// file of its own in the picture folders or the work folder. SIGTERM and
// SIGINT end it by that signal, as a user who pressed Ctrl-C expects. A write
// past the file-size limit fails that one file, and the files after it are
// still done.
TEST(Rewrite, StoppedRunLeavesNothingBehind)
{
    struct Stop {
        const char* name;
        int signal;  // 0: the file-size limit instead
    };
    const Stop stops[] = {{"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"file-size limit", 0}};
    constexpr int kills = 6;
    for (const Kind* kind : kinds) {
        Pictures pics(*kind, 4);
        // One picture far larger than the others, first in line.
        const std::string big = std::string("big") + kind->extension;
        ASSERT_TRUE(kind->make(pics.in(big), 40));
        pics.files.insert(pics.files.begin(), big);
        pics.original[big] = read_bytes(pics.in(big));
        const std::vector<std::string> args = with(kind->options, pics.files);

        // An uninterrupted run: how long a run lasts and what each file becomes.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(run(pics.dir / "in", args).code, 0);
        const long run_us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
        const auto done = pics.now();
        size_t largest_small_original = 0;
        for (const auto& f : pics.original)
            if (f.first != big)
                largest_small_original = std::max(largest_small_original, f.second.size());

        for (const Stop& stop : stops) {
            SCOPED_TRACE(std::string(kind->name) + ", " + stop.name);
            if (stop.signal == 0) {
                // The big file's result does not fit; the small files' work
                // files and results do.
                ASSERT_GT(done.at(big).size(), 2 * largest_small_original);
                pics.reset();
                Limits limits;
                limits.max_file_bytes = static_cast<long long>(done.at(big).size()) - 1;
                auto one_worker = with({"-process=1"}, args);
                const auto r = run(pics.dir / "in", one_worker, limits);
                EXPECT_EQ(r.code, 1);
                EXPECT_EQ(read_bytes(pics.in(big)), pics.original[big]);
                for (const std::string& f : pics.files) {
                    if (f != big) {
                        EXPECT_EQ(read_bytes(pics.in(f)), done.at(f)) << f;
                    }
                }
                EXPECT_TRUE(pics.no_work_files_left());
                continue;
            }
            // Stops spread over the length of a whole run.
            for (int k = 0; k < kills; k++) {
                SCOPED_TRACE(testing::Message() << "stopped after " << run_us * k / kills << " us");
                pics.reset();
                Limits limits;
                limits.stop_signal = stop.signal;
                limits.stop_after_us = run_us * k / kills;
                const auto r = run(pics.dir / "in", args, limits);
                bool finished = false;
                EXPECT_TRUE(originals_or_results(pics, &finished));
                if (r.code != 0 || !finished) {
                    EXPECT_EQ(r.code, 128 + stop.signal);
                }
                EXPECT_TRUE(pics.no_work_files_left(stop.signal == SIGKILL ? &done : nullptr));
            }
        }
    }
}

// Sizes are 32-bit inside the program: a file of 4 GiB or more is refused
// unread (sparse files, so the test costs no disk space).
TEST(Rewrite, FilesOf4GiBOrMoreAreRefused)
{
    temp_folder dir;
    chmod(dir.path.c_str(), 0755);
    const std::string head("\xff\xd8\xff\xe0", 4);
    for (uint64_t size : {uint64_t(1) << 32, (uint64_t(1) << 32) + 1, uint64_t(5) << 32}) {
        SCOPED_TRACE(size);
        const std::string p = dir / "huge.jpg";
        write_bytes(p, head);
        if (truncate(p.c_str(), static_cast<off_t>(size)) != 0)
            GTEST_SKIP() << "no sparse file of this size here";
        const int64_t before = file_mtime(p);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-l", "huge.jpg"}, std::vector<std::string>{"-q", "huge.jpg"},
              std::vector<std::string>{"."}}) {
            const auto r = run(dir.path, args);
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out + r.err, "");
        }
        EXPECT_EQ(file_size(p), static_cast<int64_t>(size));
        EXPECT_EQ(file_mtime(p), before);
        unlink(p.c_str());
    }
}

// Under an address-space limit the run ends by itself (threads that do not
// fit are never started) and every picture that fits is done, with the bytes
// an unlimited run writes.
TEST(Rewrite, AddressSpaceLimitEndsWithEveryPictureDone)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
    Pictures pics(png_kind, 8);
    ASSERT_EQ(run(pics.dir / "in", {"-quiet", "."}).code, 0);  // automatic mode: trials in teams
    const auto unlimited = pics.now();
    for (const long long megabytes : {100LL, 300LL}) {
        SCOPED_TRACE(testing::Message() << "ulimit -v " << megabytes * 1000);
        pics.reset();
        Limits limits;
        limits.max_address_space = megabytes * 1000 * 1024;
        limits.alarm_seconds = 60;
        EXPECT_EQ(run(pics.dir / "in", {"-quiet", "."}, limits).code, 0);
        EXPECT_TRUE(pics.now() == unlimited);
        for (const auto& f : pics.now())
            EXPECT_LT(f.second.size(), pics.original[f.first].size()) << f.first;
        EXPECT_TRUE(pics.no_work_files_left());
    }
#endif
}

// Photograph-like pictures of 512x512 pixels and clip art of a few colours,
// which the automatic mode encodes lossy and losslessly to compare.
const Kind photo_and_clip_art_kind = {
    "photo or clip art PNG",
    ".png",
    [](const std::string& path, int i) {
        if (i % 2 == 0) {
            const std::string p = ppm(512, 512, 31 + i);
            const size_t header = p.size() - size_t{512} * 512 * 3;
            return write_weak_png(path.c_str(), 512, 512, PNG_COLOR_TYPE_RGB,
                                  reinterpret_cast<const unsigned char*>(p.data() + header), 512 * 3);
        }
        const unsigned w = 400, h = 300;
        static const unsigned char colours[6][3] = {{0, 0, 0},    {255, 255, 255}, {200, 30, 40},
                                                    {20, 90, 200}, {250, 200, 0},  {90, 160, 60}};
        std::vector<unsigned char> px;
        for (unsigned y = 0; y < h; y++)
            for (unsigned x = 0; x < w; x++) {
                const unsigned k = ((x / (13 + i)) + (y / 9) * 3 + (x * y / 50) % 2 + unsigned(i)) % 6;
                px.insert(px.end(), colours[k], colours[k] + 3);
            }
        return write_weak_png(path.c_str(), w, h, PNG_COLOR_TYPE_RGB, px.data(), size_t{w} * 3);
    },
    {},
    png_kind.same_picture,
};

// Under an address-space limit that makes trials run out of memory, each
// file is written with the bytes of an unlimited run or left whole (and the
// run says so): a trial that ran out of memory never lets another win.
TEST(Rewrite, MemoryLimitWritesTheBytesOfAnUnlimitedRunOrNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
    Pictures pics(photo_and_clip_art_kind, 7);
    ASSERT_EQ(run(pics.dir / "in", {"-quiet", "."}).code, 0);
    const auto unlimited = pics.now();
    for (const long long megabytes : {52LL, 70LL}) {
        for (int again = 0; again < 2; ++again) {
            SCOPED_TRACE(testing::Message() << "ulimit -v " << megabytes * 1000 << ", run " << again);
            pics.reset();
            Limits limits;
            limits.max_address_space = megabytes * 1000 * 1024;
            limits.alarm_seconds = 60;
            const int code = run(pics.dir / "in", {"-quiet", "."}, limits).code;
            bool all_done = true;
            for (const auto& f : pics.now()) {
                const bool whole = f.second == pics.original[f.first];
                all_done = all_done && !whole;
                EXPECT_TRUE(whole || f.second == unlimited.at(f.first))
                    << f.first << ": " << f.second.size() << " bytes, unlimited " << unlimited.at(f.first).size();
            }
            EXPECT_EQ(code == 0, all_done) << code;
            EXPECT_TRUE(pics.no_work_files_left());
        }
    }
#endif
}

// Under a limit on the user's threads too small for the teams the run would
// start, the run ends by itself with the bytes of an unlimited run: a team
// thread that cannot start would end the process.
TEST(Rewrite, ThreadCountLimitEndsWithEveryPictureDone)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker needs a thread of its own at exit, which the limit does not leave";
#endif
    Pictures pics(png_kind, 8);
    ASSERT_EQ(run(pics.dir / "in", {"-quiet", "."}).code, 0);  // automatic mode: trials in teams
    const auto unlimited = pics.now();
    const bool root = geteuid() == 0;
    if (root) {  // the superuser is not held to RLIMIT_NPROC
        ASSERT_EQ(chown(pics.in("").c_str(), program_runner::thread_limit_id, program_runner::thread_limit_id), 0);
        ASSERT_EQ(chown(pics.in("sub").c_str(), program_runner::thread_limit_id, program_runner::thread_limit_id), 0);
    }
    for (const long long more : {1LL, 3LL, 6LL}) {
        SCOPED_TRACE(testing::Message() << more << " more threads");
        pics.reset();
        for (const std::string& f : pics.files) {
            if (root) {
                ASSERT_EQ(chown(pics.in(f).c_str(), program_runner::thread_limit_id, program_runner::thread_limit_id), 0);
            }
        }
        Limits limits;
        limits.as_nobody = root;
        limits.user = program_runner::thread_limit_id;
        limits.more_processes = more;
        limits.alarm_seconds = 60;
        const auto r = run(pics.dir / "in", {"-quiet", "."}, limits);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(pics.now() == unlimited);
        EXPECT_TRUE(pics.no_work_files_left());
    }
}

// Large black RGBA pictures, 3000x3000 pixels: each needs about 54 MB while it
// is worked on.
const Kind large_kind = {
    "large PNG",
    ".png",
    [](const std::string& path, int) {
        const unsigned side = 3000;
        const std::vector<unsigned char> px(size_t{side} * side * 4, 0);
        return write_weak_png(path.c_str(), side, side, PNG_COLOR_TYPE_RGBA, px.data(), size_t{side} * 4);
    },
    {},
    png_kind.same_picture,
};

// Under an address-space limit that holds one such picture but not every
// worker's threads beside it, each picture waits for its turn and is done,
// whatever -process says.
TEST(Rewrite, LargePicturesUnderAnAddressSpaceLimitAreDoneAtEveryProcessLevel)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
    Pictures pics(large_kind, 2);
    for (const int process : {4, 3, 2, 1}) {
        SCOPED_TRACE(testing::Message() << "-process=" << process);
        pics.reset();
        Limits limits;
        limits.max_address_space = 120000LL * 1024;
        limits.alarm_seconds = 120;
        EXPECT_EQ(run(pics.dir / "in", {"-quiet", "-process=" + std::to_string(process), "."}, limits).code, 0);
        for (const std::string& f : pics.files) {
            EXPECT_LT(read_bytes(pics.in(f)).size(), pics.original[f].size()) << f;
            std::string why;
            EXPECT_TRUE(large_kind.same_picture(pics.original_copy(f), pics.in(f), &why)) << f << "\n" << why;
        }
    }
#endif
}

// Gradients under noise, 2000x2000 RGB, stored with hardly any compression:
// each file is about as large as its pixels.
const Kind stored_gradient_kind = {
    "stored gradient PNG",
    ".png",
    [](const std::string& path, int i) {
        const unsigned side = 2000;
        std::vector<unsigned char> px(size_t{side} * side * 3);
        uint32_t noise = 12345u + static_cast<uint32_t>(i);
        for (unsigned y = 0; y < side; y++)
            for (unsigned x = 0; x < side; x++)
                for (unsigned c = 0; c < 3; c++) {
                    noise = noise * 1103515245u + 12345u;
                    const int base = c == 0 ? int(x * 255 / side) : c == 1 ? int(y * 255 / side) : int((x + y) * 127 / side);
                    const int v = base + int((noise >> 16) % 41) - 20 + i * 7;
                    px[(size_t{y} * side + x) * 3 + c] = static_cast<unsigned char>(std::clamp(v, 0, 255));
                }
        return write_weak_png(path.c_str(), side, side, PNG_COLOR_TYPE_RGB, px.data(), size_t{side} * 3);
    },
    {},
    png_kind.same_picture,
};

// Under the least address-space limit that holds each of two large pictures
// alone, both are done in one folder too: a file that waits for its memory
// holds nothing beside the one at work; and beside many small pictures,
// whose workers' stacks, teams and files would stand beside a large one at
// work. A picture whose decoded pixels cannot fit under that limit beside the
// program is refused before its work.
TEST(Rewrite, AddressSpaceLimitThatHoldsEachPictureAloneHoldsThemTogether)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
    Pictures pics(stored_gradient_kind, 2);
    ASSERT_EQ(run(pics.dir / "in", {"-quiet", "."}).code, 0);
    const auto unlimited_bytes = pics.now();
    const auto run_under = [&](long long kib, const std::vector<std::string>& args) {
        Limits limits;
        limits.max_address_space = kib * 1024;
        limits.alarm_seconds = 120;
        std::vector<std::string> all = {"-quiet"};
        all.insert(all.end(), args.begin(), args.end());
        return run(pics.dir / "in", all, limits);
    };
    const auto done_alone = [&](long long kib) {
        for (const std::string& f : pics.files) {
            pics.reset();
            if (run_under(kib, {f}).code != 0) return false;
        }
        return true;
    };
    // The least limit, to 4 MiB (less than a file's bytes), under which each
    // is done alone.
    long long low = 44 * 1024, high = 300 * 1024;
    ASSERT_TRUE(done_alone(high));
    while (high - low > 4 * 1024) {
        const long long middle = (low + high) / 2;
        (done_alone(middle) ? high : low) = middle;
    }
    SCOPED_TRACE(testing::Message() << "ulimit -v " << high);
    pics.reset();
    EXPECT_EQ(run_under(high, {"."}).code, 0);
    EXPECT_TRUE(pics.now() == unlimited_bytes);

    mkdir(pics.in("small").c_str(), 0755);
    for (int i = 0; i < 160; ++i) {
        const std::string name = "small/s" + std::to_string(i) + ".png";
        ASSERT_TRUE(make_png(pics.in(name), i % 12));
        pics.files.push_back(name);
        pics.original[name] = read_bytes(pics.in(name));
    }
    pics.reset();
    ASSERT_EQ(run(pics.dir / "in", {"-quiet", "."}).code, 0);
    const auto unlimited_beside_small = pics.now();
    pics.reset();
    EXPECT_EQ(run_under(high, {"."}).code, 0);
    for (const auto& f : pics.now())
        EXPECT_TRUE(f.second == unlimited_beside_small.at(f.first)) << f.first;

    // Decoded, a black picture of 23/25 of the limit leaves the program too
    // little beside it; unlimited, its work takes seconds.
    const unsigned side = static_cast<unsigned>(std::sqrt(double(high) * 1024 * 23 / 25 / 4));
    const std::string big = pics.dir / "in/big.png";
    ASSERT_TRUE(write_weak_png(big.c_str(), side, side, PNG_COLOR_TYPE_RGBA,
                               std::vector<unsigned char>(size_t{side} * side * 4, 0).data(), size_t{side} * 4));
    const std::string before = read_bytes(big);
    const program_runner::Result refused = run_under(high, {"big.png"});
    EXPECT_NE(refused.code, 0);
    EXPECT_EQ(read_bytes(big), before);
    const program_runner::Result unlimited = run(pics.dir / "in", {"-quiet", "big.png"});
    EXPECT_EQ(unlimited.code, 0);
    EXPECT_LT(refused.cpu_seconds * 20, unlimited.cpu_seconds)
        << refused.cpu_seconds << " s refused, " << unlimited.cpu_seconds << " s unlimited";
#endif
}

// A memory control group of its own below the test's, limited to bytes
// without swap, removed when it ends; path is empty where none can be made.
struct memory_group {
    std::string path, events;
    bool v1 = false;
    explicit memory_group(uint64_t bytes)
    {
        const std::string folder = child_group_folder("memory", "quarn-test-" + std::to_string(getpid()));
        v1 = folder.rfind("/sys/fs/cgroup/memory/", 0) == 0;
        if (mkdir(folder.c_str(), 0755) != 0) return;
        path = folder;
        const std::string limit = std::to_string(bytes);
        if (v1) {
            if (!write_value("memory.limit_in_bytes", limit)) path.clear();
            (void)write_value("memory.memsw.limit_in_bytes", limit);
            events = folder + "/memory.oom_control";
        } else {
            if (!write_value("memory.max", limit)) path.clear();
            (void)write_value("memory.swap.max", "0");
            events = folder + "/memory.events";
        }
        if (path.empty()) rmdir(folder.c_str());
    }
    ~memory_group()
    {
        if (!path.empty()) rmdir(path.c_str());
    }
    bool write_value(const char* file, const std::string& value) const
    {
        std::ofstream out(path + "/" + file);
        return static_cast<bool>(out << value << std::flush);
    }
    long long oom_kills() const
    {
        std::ifstream in(events);
        std::string key;
        long long n = 0;
        while (in >> key >> n)
            if (key == "oom_kill") return n;
        return -1;
    }
};

// Progressive 4:4:4 photographs of 5120x2880 pixels, whose decoding holds
// every coefficient (88 MB): each fits the group below alone, together they
// are several times it.
const Kind progressive_kind = {
    "progressive JPEG",
    ".jpg",
    [](const std::string& path, int i) {
        const std::string src = path + ".ppm";
        write_bytes(src, ppm(5120, 2880, 11 + i));
        const std::string cmd = "cjpeg -quality 92 -progressive -sample 1x1 -outfile '" + path + "' '" + src + "'";
        const bool ok = std::system(cmd.c_str()) == 0;
        unlink(src.c_str());
        return ok;
    },
    {"-lossless"},
    jpeg_kind.same_picture,
};

// RGBA wallpapers of 1920x1200 pixels, soft noise over gradients under a
// varying alpha: the default mode holds some 330 MB for each, with its
// threads, and frees buffers of many sizes between its trials.
const Kind wallpaper_kind = {
    "RGBA wallpaper",
    ".png",
    [](const std::string& path, int i) {
        const unsigned w = 1920, h = 1200, cell = 8;
        const unsigned gw = w / cell + 2, gh = h / cell + 2;
        uint32_t seed = 31 + i;
        std::vector<int> lattice(size_t{gw} * gh);
        for (int& v : lattice) v = static_cast<int>(next_random(seed) % 96) - 48;
        std::vector<unsigned char> px;
        px.reserve(size_t{w} * h * 4);
        for (unsigned y = 0; y < h; y++)
            for (unsigned x = 0; x < w; x++) {
                const unsigned gx = x / cell, gy = y / cell, fx = x % cell, fy = y % cell;
                const int top = lattice[gy * gw + gx] * int(cell - fx) + lattice[gy * gw + gx + 1] * int(fx);
                const int bottom = lattice[(gy + 1) * gw + gx] * int(cell - fx) + lattice[(gy + 1) * gw + gx + 1] * int(fx);
                const int n = (top * int(cell - fy) + bottom * int(fy)) / int(cell * cell);
                const int v[4] = {int(x * 200 / w) + n, int(y * 160 / h) + 40 + n / 2, 180 - int(x * 120 / w) + n,
                                  255 - int(y * 180 / h) + n / 3};
                for (int c : v) px.push_back(static_cast<unsigned char>(std::min(255, std::max(0, c))));
            }
        return write_weak_png(path.c_str(), w, h, PNG_COLOR_TYPE_RGBA, px.data(), size_t{w} * 4);
    },
    {},
    png_kind.same_picture,
};

// An RGB picture of random pixels, 2400x2000: the default mode's lossy
// result does not clearly win, and its lossless encoding's estimate (some
// 390 MB) is more than a 400 MB group lets the process use, while the road
// up to there fits.
const Kind noise_kind = {
    "RGB noise",
    ".png",
    [](const std::string& path, int i) {
        const unsigned w = 2400, h = 2000;
        uint32_t seed = 77 + i;
        std::vector<unsigned char> px(size_t{w} * h * 3);
        for (unsigned char& v : px) v = static_cast<unsigned char>(next_random(seed) >> 8);
        return write_weak_png(path.c_str(), w, h, PNG_COLOR_TYPE_RGB, px.data(), size_t{w} * 3);
    },
    {},
    png_kind.same_picture,
};

// A wallpaper of soft gradients at 5120x2880: the default mode holds about
// half of the group below at its peak (its road up to the lossless
// encoding, which wins), and reserves three quarters of it.
const Kind smooth_kind = {
    "smooth wallpaper",
    ".png",
    [](const std::string& path, int) {
        const unsigned w = 5120, h = 2880;
        std::vector<unsigned char> px;
        px.reserve(size_t{w} * h * 3);
        for (unsigned y = 0; y < h; y++)
            for (unsigned x = 0; x < w; x++)
                px.insert(px.end(), {static_cast<unsigned char>(40 + y * 180 / h),
                                     static_cast<unsigned char>(200 - y * 150 / h),
                                     static_cast<unsigned char>(90 + x * 120 / w)});
        return write_weak_png(path.c_str(), w, h, PNG_COLOR_TYPE_RGB, px.data(), size_t{w} * 3);
    },
    {},
    png_kind.same_picture,
};

// In a container's memory limit that holds any one of the pictures but far
// from all of them at once, the run ends by itself: no OOM kill, and every
// picture is the unlimited run's bytes or whole. The wallpapers catch memory
// the allocator keeps after a file and threads started beyond a file's grant;
// the progressive photographs, a decoder that holds every coefficient. The
// noise picture is left whole: the lossless encoding its mode must weigh the
// lossy result against does not fit, and the lossy result is not written
// without it. A picture whose peak is half the limit is done.
TEST(Rewrite, MemoryControlGroupHoldsOverAFolderOfLargePictures)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory is charged to the group";
#else
    struct Case {
        const Kind& kind;
        int count;
        long long limit_mb;
        const char* process;
        bool some_fit;
        bool every_one = false;  // each is done, the same picture, and the run ends well
    };
    const Case cases[] = {
        {wallpaper_kind, 4, 400, "-process=4", true},
        {progressive_kind, 4, 300, "-process=4", true},
        {noise_kind, 1, 400, "-process=4", false},
        {smooth_kind, 1, 390, "-process=1", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.name);
        Pictures pics(c.kind, c.count);
        ASSERT_EQ(run(pics.dir / "in", {"-quiet", "."}).code, 0);
        const auto unlimited = pics.now();
        const memory_group group(c.limit_mb << 20);
        if (group.path.empty()) GTEST_SKIP() << "no memory control group can be made here";
        pics.reset();
        Limits limits;
        limits.control_group = group.path;
        limits.alarm_seconds = 240;
        const auto r = run(pics.dir / "in", {"-quiet", c.process, "."}, limits);
        EXPECT_NE(r.code, 137) << "killed";
        EXPECT_EQ(group.oom_kills(), 0);
        int done = 0;
        for (const auto& f : pics.now()) {
            const bool whole = f.second == pics.original[f.first];
            done += f.second == unlimited.at(f.first) && !whole;
            EXPECT_TRUE(whole || f.second == unlimited.at(f.first))
                << f.first << ": " << f.second.size() << " bytes, unlimited " << unlimited.at(f.first).size();
            if (c.every_one) {
                EXPECT_FALSE(whole) << f.first;
                std::string why;
                EXPECT_TRUE(c.kind.same_picture(pics.original_copy(f.first), pics.in(f.first), &why))
                    << f.first << "\n" << why;
            }
        }
        if (c.every_one) {
            EXPECT_EQ(r.code, 0);
        }
        // Each fits alone: a run that refused them all would hold nothing.
        if (c.some_fit) {
            EXPECT_GT(done, 0);
        } else {
            EXPECT_EQ(done, 0);
            EXPECT_EQ(r.code, 1);
        }
        EXPECT_TRUE(pics.no_work_files_left());
    }
#endif
}

}  // namespace

// A JPEG run twice comes through the second run with the pixels of the
// first: a re-encode stands only where it saves a tenth of the file, which
// our own output re-encoded at its quality never does. A file whose
// re-encode would not save a tenth, or that is below the target, keeps its
// pixels from the start.
TEST(Rewrite, SecondRunKeepsTheReencodedPicture)
{
    struct Case {
        const char* flavour;               // of cjpeg
        std::vector<std::string> options;  // of both runs
        bool reencoded;                    // by the first run
    };
    const Case cases[] = {
        // As many cameras and wallpapers store them: 4:2:0 saves a tenth.
        {"-quality 90 -sample 2x1", {}, true},
        // Optimised tables: a re-encode at 90 saves a few per cent at most.
        {"-quality 90 -optimize", {}, false},
        {"-quality 95", {}, true},
        {"-quality 98 -grayscale", {}, true},
        {"-quality 97 -sample 1x1", {}, true},
        {"-quality 80", {}, false},
        // A target below 70 is lifted to 70 or 80 for the re-encode.
        {"-quality 98", {"-q=50"}, true},
        // Re-encoded again at 70, the first run's output would be a tenth
        // smaller still: its matrices show it was written at 70.
        {"-quality 92", {"-q=70"}, true},
        {"-quality 92 -sample 1x1", {"-q=50"}, true},
        {"-quality 95", {"-jpg-s2"}, true},
        {"-quality 95", {"-jpg-s4", "-strip"}, true},
        {"-quality 97 -sample 1x1", {"-nostrip", "-jpg-s0"}, true},
    };
    for (const Case& c : cases) {
        std::string trace = c.flavour;
        for (const std::string& o : c.options) trace += " " + o;
        SCOPED_TRACE(trace);
        temp_folder dir;
        const std::string src = dir / "p.ppm", path = dir / "p.jpg";
        write_bytes(src, ppm(160, 120, 11));
        const std::string cmd = std::string("cjpeg ") + c.flavour + " -outfile '" + path + "' '" + src + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        unlink(src.c_str());
        const std::string original = read_bytes(path);

        ASSERT_EQ(run(dir.path, with(c.options, {"p.jpg"})).code, 0);
        const std::string first = read_bytes(path);
        const system_jpeg::Pixels once = system_jpeg::djpeg(first);
        ASSERT_TRUE(once.ok);
        EXPECT_LE(first.size(), original.size());
        EXPECT_EQ(once.data != system_jpeg::djpeg(original).data, c.reencoded);
        if (c.reencoded) {
            EXPECT_LE(first.size() * 10, original.size() * 9);
        }

        ASSERT_EQ(run(dir.path, with(c.options, {"p.jpg"})).code, 0);
        const system_jpeg::Pixels twice = system_jpeg::djpeg(read_bytes(path));
        ASSERT_TRUE(twice.ok);
        EXPECT_EQ(twice.width, once.width);
        EXPECT_EQ(twice.height, once.height);
        EXPECT_TRUE(twice.data == once.data);
    }
}

// A JPEG that decodes only with a warning (here stray bytes before its end
// marker, which the decoder meets after the last row) is left byte for byte
// as it was in every mode, colour or gray; the single input's failure makes
// the run end with 2.
TEST(Rewrite, JpegThatDecodesWithAWarningIsLeftInEveryMode)
{
    const std::vector<std::string> modes[] = {{},          {"-lossless"}, {"-resize=32"}, {"-jpg-s2"},
                                              {"-strip"},  {"-q=50"},     {"-rotate"},    {"-preview"}};
    for (const char* flavour : {"-quality 98", "-quality 98 -grayscale"}) {
        temp_folder dir;
        const std::string src = dir / "p.ppm", path = dir / "p.jpg";
        write_bytes(src, ppm(64, 64, 5));
        const std::string cmd = std::string("cjpeg ") + flavour + " -outfile '" + path + "' '" + src + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string bytes = read_bytes(path);
        ASSERT_EQ(bytes.substr(bytes.size() - 2), "\xff\xd9");
        bytes.insert(bytes.size() - 2, std::string(60, '\x01'));
        ASSERT_FALSE(system_jpeg::djpeg(bytes).ok);
        for (const std::vector<std::string>& mode : modes) {
            SCOPED_TRACE(std::string(flavour) + (mode.empty() ? "" : " " + mode[0]));
            write_bytes(path, bytes);
            EXPECT_EQ(run(dir.path, with(mode, {"p.jpg"})).code, 2);
            EXPECT_TRUE(read_bytes(path) == bytes);
        }
    }
}

namespace {

// An APP1 payload holding only an orientation entry (big-endian TIFF).
std::string exif_orientation_segment(int orientation)
{
    const unsigned char payload[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                                     0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<unsigned char>(orientation),
                                     0, 0, 0, 0, 0, 0};
    std::string seg = "\xff\xe1";
    seg += static_cast<char>((sizeof payload + 2) >> 8);
    seg += static_cast<char>((sizeof payload + 2) & 0xff);
    seg.append(reinterpret_cast<const char*>(payload), sizeof payload);
    return seg;
}

// The orientation an Exif APP1 segment of the file records, 0 for none.
int exif_orientation_of(const std::string& jpeg)
{
    for (size_t at = 2; at + 4 < jpeg.size() && uint8_t(jpeg[at]) == 0xff;) {
        const int marker = uint8_t(jpeg[at + 1]);
        const size_t length = (size_t(uint8_t(jpeg[at + 2])) << 8) | uint8_t(jpeg[at + 3]);
        if (marker == 0xda) break;
        const std::string p = jpeg.substr(at + 4, length - 2);
        if (marker == 0xe1 && p.compare(0, 6, std::string("Exif\0\0", 6)) == 0 && p.size() >= 18) {
            const bool be = p[6] == 'M';
            const size_t ifd = 6 + (be ? (uint8_t(p[12]) << 8 | uint8_t(p[13])) : (uint8_t(p[11]) << 8 | uint8_t(p[10])));
            const size_t n = ifd + 2 <= p.size() ? (be ? (uint8_t(p[ifd]) << 8 | uint8_t(p[ifd + 1]))
                                                       : (uint8_t(p[ifd + 1]) << 8 | uint8_t(p[ifd])))
                                                 : 0;
            for (size_t e = 0; e < n && ifd + 2 + 12 * e + 12 <= p.size(); ++e) {
                const size_t q = ifd + 2 + 12 * e;
                const int tag = be ? (uint8_t(p[q]) << 8 | uint8_t(p[q + 1])) : (uint8_t(p[q + 1]) << 8 | uint8_t(p[q]));
                if (tag == 0x0112) return uint8_t(p[be ? q + 9 : q + 8]);
            }
        }
        at += 2 + length;
    }
    return 0;
}

bool carries_icc(const std::string& jpeg)
{
    return jpeg.find(std::string("ICC_PROFILE\0", 12)) != std::string::npos;
}

using apngfx::Bytes;
using apngfx::Chunk;

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes zlib_of(const Bytes& raw)
{
    uLongf packed = compressBound(uLong(raw.size()));
    Bytes z(packed);
    compress(z.data(), &packed, raw.data(), uLong(raw.size()));
    z.resize(packed);
    return z;
}

// A zlib stream of the rows that z inflates to, less their last byte.
Bytes one_byte_short(const Bytes& z)
{
    Bytes rows(1 << 20);
    uLongf size = rows.size();
    if (uncompress(rows.data(), &size, z.data(), uLong(z.size())) != Z_OK || size == 0) return {};
    rows.resize(size - 1);
    return zlib_of(rows);
}

// A 16 x 16 palette PNG with translucent entries: every index of its
// 8-entry palette is used.
Bytes palette_png()
{
    Bytes ihdr = be32(16);
    const Bytes h = be32(16);
    ihdr.insert(ihdr.end(), h.begin(), h.end());
    ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});
    Bytes plte, rows;
    for (int i = 0; i < 8; i++)
        plte.insert(plte.end(), {uint8_t(i * 30), uint8_t(200 - i * 20), uint8_t(i * 7)});
    for (int y = 0; y < 16; y++) {
        rows.push_back(0);
        for (int x = 0; x < 16; x++)
            rows.push_back(uint8_t((x / 2 + y) % 8));
    }
    return apngfx::join_chunks(
        {{"IHDR", ihdr}, {"PLTE", plte}, {"tRNS", {0, 90, 180}}, {"IDAT", zlib_of(rows)}, {"IEND", {}}});
}

// A 16 x 16 palette animation of two frames over an 8-entry palette with
// translucent entries; the first frame uses indices 0..first_top, the
// second 0..second_top.
Bytes palette_animation(int first_top, int second_top)
{
    apngfx::Anim a;
    a.width = a.height = 16;
    a.color_type = 3;
    for (int i = 0; i < 8; i++)
        a.palette.insert(a.palette.end(), {uint8_t(i * 30), uint8_t(200 - i * 20), uint8_t(i * 7)});
    a.trns = {0, 90, 180};
    for (int top : {first_top, second_top}) {
        apngfx::Frame f;
        f.w = f.h = 16;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                f.raw.push_back(uint8_t((x / 2 + y + top) % (top + 1)));
        a.frames.push_back(f);
    }
    return apngfx::build_apng(a);
}

// The file with the CRC of the first chunk of the type spoiled.
Bytes spoil_crc(Bytes file, const std::string& type)
{
    const size_t at = apngfx::chunk_offset(file, type, 1);
    const uint32_t length = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | file[at + 2] << 8 | file[at + 3];
    file[at + 8 + length] ^= 0x5A;
    return file;
}

// The file with its chunks changed by edit (CRCs written anew).
Bytes edited(const Bytes& file, const std::function<void(std::vector<Chunk>&)>& edit)
{
    std::vector<Chunk> chunks = apngfx::split_chunks(file);
    edit(chunks);
    return apngfx::join_chunks(chunks);
}

Chunk& first(std::vector<Chunk>& chunks, const std::string& type)
{
    return *std::find_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.type == type; });
}

size_t index_of(const std::vector<Chunk>& chunks, const std::string& type)
{
    return size_t(std::find_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.type == type; }) -
                  chunks.begin());
}

// A gray JPEG with one byte changed near the end of its scan so that the
// decoder stops short of the end marker: the system's djpeg warns about
// extraneous bytes before it. Empty when no such byte is found.
std::string jpeg_ending_in_stray_bytes(const temp_folder& dir)
{
    const std::string src = dir / "g.ppm", path = dir / "g.jpg";
    // Smooth, as a wallpaper is: a whole stream handed to the decoder at once
    // lets it read ahead over such bytes without a warning.
    std::string smooth = "P6\n400 250\n255\n";
    for (int y = 0; y < 250; y++)
        for (int x = 0; x < 400; x++) {
            const int v = (x * 255 / 400 + y / 3) % 256;
            smooth += {char(v), char(v / 2 + y % 50), char(255 - v)};
        }
    write_bytes(src, smooth);
    const std::string cmd = "cjpeg -grayscale -quality 92 -outfile '" + path + "' '" + src + "'";
    if (std::system(cmd.c_str()) != 0)
        return "";
    const std::string clean = read_bytes(path);
    const size_t eoi = clean.rfind("\xff\xd9");
    for (size_t back = 2; back < 400 && back < eoi; back++) {
        std::string bytes = clean;
        bytes[eoi - back] ^= 0x10;
        if (uint8_t(bytes[eoi - back]) == 0xFF || uint8_t(bytes[eoi - back - 1]) == 0xFF)
            continue;
        write_bytes(path, bytes);
        const std::string warned = dir / "warned.txt";
        const std::string check = "djpeg -outfile /dev/null '" + path + "' 2>'" + warned + "'";
        (void)std::system(check.c_str());
        if (read_bytes(warned).find("extraneous bytes before marker 0xd9") != std::string::npos)
            return bytes;
    }
    return "";
}

// A gray JPEG of noise from cjpeg (empty when that fails). Gray, so that
// nothing decodes its pixels before the road reads its coefficients.
Bytes gray_jpeg(const temp_folder& dir)
{
    const std::string src = dir / "n.ppm", path = dir / "n.jpg";
    write_bytes(src, ppm(64, 48, 9));
    const std::string cmd = "cjpeg -grayscale -quality 95 -outfile '" + path + "' '" + src + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    const std::string b = read_bytes(path);
    return Bytes(b.begin(), b.end());
}

// Where the first segment with this marker starts (its length field after
// the marker), or 0 before the scan is reached; for DHT the table class.
size_t jpeg_segment_at(const Bytes& j, uint8_t marker, int dht_class = -1)
{
    for (size_t at = 2; at + 4 < j.size() && j[at] == 0xFF && j[at + 1] != 0xDA;) {
        if (j[at + 1] == marker && (dht_class < 0 || j[at + 4] >> 4 == dht_class)) return at;
        at += 2 + (size_t(j[at + 2]) << 8 | j[at + 3]);
    }
    return 0;
}

// The JPEG library's errors, as opposed to its warnings, on files whose header
// reads cleanly: a quantisation table never defined, a Huffman table whose
// codes overflow the code space, a marker no decoder knows inside the scan.
Bytes without_quantisers(Bytes j)
{
    const size_t at = jpeg_segment_at(j, 0xDB);
    if (at == 0) return {};
    j.erase(j.begin() + long(at), j.begin() + long(at + 2 + (size_t(j[at + 2]) << 8 | j[at + 3])));
    return j;
}

Bytes with_oversubscribed_huffman_codes(Bytes j)
{
    const size_t at = jpeg_segment_at(j, 0xC4, 1);
    if (at == 0) return {};
    // Two codes of one bit fill the code space; the count of symbols stays.
    uint8_t* counts = &j[at + 5];
    counts[0] += 2;
    for (int len = 15; len > 0; len--)
        if (counts[len] >= 2) {
            counts[len] -= 2;
            return j;
        }
    return {};
}

Bytes with_unknown_marker_in_scan(Bytes j)
{
    size_t at = 2;
    while (at + 4 < j.size() && j[at + 1] != 0xDA)
        at += 2 + (size_t(j[at + 2]) << 8 | j[at + 3]);
    if (at + 4 >= j.size()) return {};
    const size_t middle = at + (j.size() - at) / 2;
    j.insert(j.begin() + long(middle), {0xFF, 0xC8, 0x00, 0x04, 0x00, 0x00});
    return j;
}

// Clip art: eight flat discs and boxes with anti-aliased edges (4x4 samples
// a pixel) on white, as a drawing flattened for the web looks.
std::string clip_art(int size)
{
    struct Shape {
        bool disc;
        double x, y, r, w, h;
        uint8_t rgb[3];
    };
    uint32_t seed = 2;
    std::vector<Shape> shapes(8);
    for (Shape& q : shapes) {
        q.disc = next_random(seed) % 2;
        q.x = (next_random(seed) % 1000) / 1000.0;
        q.y = (next_random(seed) % 1000) / 1000.0;
        q.r = 0.05 + (next_random(seed) % 200) / 1000.0;
        q.w = 0.05 + (next_random(seed) % 300) / 1000.0;
        q.h = 0.05 + (next_random(seed) % 300) / 1000.0;
        for (uint8_t& c : q.rgb)
            c = uint8_t(next_random(seed) % 256);
    }
    std::string s = "P6\n" + std::to_string(size) + " " + std::to_string(size) + "\n255\n";
    const int n = 4;
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) {
            int sum[3] = {0, 0, 0};
            for (int sy = 0; sy < n; sy++)
                for (int sx = 0; sx < n; sx++) {
                    const double u = (x + (sx + 0.5) / n) / size, v = (y + (sy + 0.5) / n) / size;
                    const uint8_t white[3] = {255, 255, 255};
                    const uint8_t* c = white;
                    for (const Shape& q : shapes)
                        if (q.disc ? (u - q.x) * (u - q.x) + (v - q.y) * (v - q.y) < q.r * q.r
                                   : std::fabs(u - q.x) < q.w && std::fabs(v - q.y) < q.h)
                            c = q.rgb;
                    for (int j = 0; j < 3; j++)
                        sum[j] += c[j];
                }
            for (int j = 0; j < 3; j++)
                s += char((sum[j] + n * n / 2) / (n * n));
        }
    return s;
}

// An Adobe RGB (1998) profile: its primaries, D65 white and gamma 563/256.
std::string adobe_rgb_profile()
{
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    const std::unique_ptr<cmsToneCurve, decltype(&cmsFreeToneCurve)> gamma(
        cmsBuildGamma(nullptr, 563.0 / 256.0), cmsFreeToneCurve);
    if (!gamma) return "";
    cmsToneCurve* curves[3] = {gamma.get(), gamma.get(), gamma.get()};
    const std::unique_ptr<void, decltype(&cmsCloseProfile)> profile(
        cmsCreateRGBProfile(&white, &primaries, curves), cmsCloseProfile);
    cmsUInt32Number size = 0;
    if (!profile || !cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0) return "";
    std::string bytes(size, '\0');
    if (!cmsSaveProfileToMem(profile.get(), &bytes[0], &size)) return "";
    return bytes;
}

}  // namespace

// Each row runs twice, the second run over the first's output, with the
// same options; the system's libjpeg judges both results.
TEST(Rewrite, LossyRoadKeepsItsPromisesOverTwoRuns)
{
    enum class Promise { not_larger_than_lossless, second_run_keeps_pixels, profile_kept, orientation_kept };
    enum class Picture { photo, clip_art, wide_photo };
    struct Case {
        const char* name;
        Picture picture;                   // written to p.ppm
        std::string cjpeg;                 // options writing p.jpg from it
        std::vector<std::string> options;  // of both runs
        Promise promise;
    };
    const Case cases[] = {
        // IJG quality 70 with a restart marker after every MCU: the transcode
        // drops them and its tables beat the re-encode's.
        {"q70", Picture::photo, "-quality 70 -restart 1B", {"-q=70"}, Promise::not_larger_than_lossless},
        // The same at 4:4:4, where dropping the markers saves more than a third.
        {"q70-444", Picture::photo, "-quality 70 -sample 1x1 -restart 1B", {"-q=70"},
         Promise::not_larger_than_lossless},
        // Clip art flattened on white: not a photograph at quality 90, though
        // the first run's output has more differing neighbours.
        {"clipart", Picture::clip_art, "-quality 90", {"-q=70"}, Promise::second_run_keeps_pixels},
        {"srgb", Picture::photo, "-quality 75 -icc a98.icc", {"-srgb"}, Promise::profile_kept},
        {"srgb-strip", Picture::photo, "-quality 75 -icc a98.icc", {"-srgb", "-strip"}, Promise::profile_kept},
        // 630x420 at 4:2:0: the edges are not on whole MCUs, so nothing turns.
        {"rotate-strip", Picture::wide_photo, "-quality 85", {"-rotate", "-strip"}, Promise::orientation_kept},
    };
    const std::string a98 = adobe_rgb_profile();
    ASSERT_FALSE(a98.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_folder dir;
        const std::string path = dir / "p.jpg";
        write_bytes(dir / "a98.icc", a98);
        write_bytes(dir / "p.ppm", c.picture == Picture::clip_art     ? clip_art(128)
                                   : c.picture == Picture::wide_photo ? ppm(630, 420, 3)
                                                                      : ppm(400, 250, 3));
        ASSERT_EQ(std::system(("cd '" + dir.path + "' && cjpeg " + c.cjpeg + " -outfile p.jpg p.ppm").c_str()), 0);
        std::string original = read_bytes(path);
        if (c.promise == Promise::orientation_kept) {
            original.insert(2, exif_orientation_segment(6));
            write_bytes(path, original);
        }
        write_bytes(dir / "l.jpg", original);
        ASSERT_EQ(run(dir.path, {"-lossless", "l.jpg"}).code, 0);
        const std::string lossless = read_bytes(dir / "l.jpg");

        std::string previous = original;
        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE(pass);
            ASSERT_EQ(run(dir.path, with(c.options, {"p.jpg"})).code, 0);
            const std::string now = read_bytes(path);
            const system_jpeg::Pixels px = system_jpeg::djpeg(now);
            ASSERT_TRUE(px.ok);
            switch (c.promise) {
            case Promise::not_larger_than_lossless:
                if (pass == 1) {
                    EXPECT_LE(now.size(), lossless.size());
                }
                break;
            case Promise::second_run_keeps_pixels:
                if (pass == 2) {
                    EXPECT_TRUE(px.data == system_jpeg::djpeg(previous).data);
                }
                break;
            case Promise::profile_kept:
                // Not converted (the pixels are the input's), so the profile stays.
                EXPECT_TRUE(px.data == system_jpeg::djpeg(original).data);
                EXPECT_TRUE(carries_icc(now));
                break;
            case Promise::orientation_kept:
                EXPECT_EQ(px.width, 630);
                EXPECT_EQ(exif_orientation_of(now), 6);
                break;
            }
            previous = now;
        }
    }
}

// A damaged or invalid file is left byte for byte as it is in every mode that
// could rewrite it, and the single input's failure ends the run with 2: a
// rewrite would hide the damage and could show another picture than viewers
// show today.
TEST(Rewrite, DamagedOrInvalidFileIsLeftInEveryMode)
{
    temp_folder dir;
    ASSERT_TRUE(make_apng(dir / "a.png", 1));
    const std::string a = read_bytes(dir / "a.png");
    const Bytes anim(a.begin(), a.end());
    ASSERT_TRUE(make_png(dir / "r.png", 0));  // RGB
    const std::string r = read_bytes(dir / "r.png");
    const Bytes rgb(r.begin(), r.end());
    const Bytes pal = palette_png();
    const std::string stray_jpeg = jpeg_ending_in_stray_bytes(dir);
    ASSERT_FALSE(stray_jpeg.empty());
    const Bytes gray = gray_jpeg(dir);
    ASSERT_FALSE(gray.empty());
    const std::string a98 = adobe_rgb_profile();
    Bytes iccp = {'a', '9', '8', 0, 0};
    const Bytes packed_a98 = zlib_of(Bytes(a98.begin(), a98.end()));
    iccp.insert(iccp.end(), packed_a98.begin(), packed_a98.end());

    const auto set_frames = [](uint32_t n) {
        return [n](std::vector<Chunk>& c) {
            Bytes& d = first(c, "acTL").data;
            const Bytes v = be32(n);
            std::copy(v.begin(), v.end(), d.begin());
        };
    };
    const Bytes sound_palette_animation = palette_animation(7, 7);
    // An eXIf chunk with orientation 6, after IHDR.
    const std::string tiff = exif_orientation_segment(6).substr(10);
    const auto with_exif = [&](const Bytes& file) {
        return edited(file, [&](std::vector<Chunk>& c) { c.insert(c.begin() + 1, Chunk{"eXIf", Bytes(tiff.begin(), tiff.end())}); });
    };
    struct Case {
        const char* name;
        Bytes file;
        bool sound = false;  // a valid file, done in every mode
        bool exif = false;   // its eXIf is kept by every level but "-strip", which drops it
    };
    const Case cases[] = {
        {"palette animation with tRNS", sound_palette_animation, true},
        {"picture with eXIf", with_exif(rgb), true, true},
        {"animation with eXIf", with_exif(anim), true, true},
        {"picture whose eXIf CRC is spoiled", spoil_crc(with_exif(rgb), "eXIf"), false, true},
        {"animation whose eXIf CRC is spoiled", spoil_crc(with_exif(anim), "eXIf"), false, true},
        {"palette animation with a tRNS longer than its PLTE", edited(sound_palette_animation, [](std::vector<Chunk>& c) {
             first(c, "tRNS").data.assign(9, 0);
         })},
        {"palette animation whose second frame has indices past its PLTE",
         edited(palette_animation(5, 7), [](std::vector<Chunk>& c) { first(c, "PLTE").data.resize(18); })},
        {"animation IDAT CRC", spoil_crc(anim, "IDAT")},
        {"animation fdAT CRC", spoil_crc(anim, "fdAT")},
        {"animation fcTL CRC", spoil_crc(anim, "fcTL")},
        {"animation acTL CRC", spoil_crc(anim, "acTL")},
        {"acTL of 0 frames", edited(anim, set_frames(0))},
        {"acTL of 0xFFFFFFFF frames", edited(anim, set_frames(0xFFFFFFFF))},
        {"acTL of one frame fewer", edited(anim, set_frames(2))},
        {"acTL of one frame more", edited(anim, set_frames(4))},
        {"second acTL", edited(anim, [](std::vector<Chunk>& c) {
             c.insert(c.begin() + long(index_of(c, "acTL")), first(c, "acTL"));
         })},
        {"sequence numbers out of order", edited(anim, [](std::vector<Chunk>& c) {
             std::vector<Bytes*> seq;
             for (Chunk& k : c)
                 if (k.type == "fcTL" || k.type == "fdAT")
                     seq.push_back(&k.data);
             std::swap_ranges(seq[1]->begin(), seq[1]->begin() + 4, seq[2]->begin());
         })},
        {"frame data one byte short", edited(anim, [](std::vector<Chunk>& c) {
             Bytes& d = first(c, "fdAT").data;
             const Bytes z = one_byte_short(Bytes(d.begin() + 4, d.end()));
             d.resize(4);
             d.insert(d.end(), z.begin(), z.end());
         })},
        {"first frame, the default image, narrower than the canvas",
         edited(anim, [](std::vector<Chunk>& c) { first(c, "fcTL").data[7] -= 1; })},
        {"tRNS in an RGBA animation", edited(anim, [](std::vector<Chunk>& c) {
             c.insert(c.begin() + long(index_of(c, "IDAT")), Chunk{"tRNS", {0, 1, 0, 2, 0, 3}});
         })},
        {"two colour profiles", edited(pal, [&](std::vector<Chunk>& c) {
             c.insert(c.begin() + 1, {{"iCCP", iccp}, {"iCCP", iccp}});
         })},
        {"PLTE not whole entries", edited(pal, [](std::vector<Chunk>& c) { first(c, "PLTE").data.pop_back(); })},
        {"indices beyond PLTE", edited(pal, [](std::vector<Chunk>& c) { first(c, "PLTE").data.resize(18); })},
        {"two tRNS", edited(pal, [](std::vector<Chunk>& c) {
             c.insert(c.begin() + long(index_of(c, "tRNS")), Chunk{"tRNS", {255, 0}});
         })},
        {"tRNS of the wrong length for RGB", edited(rgb, [](std::vector<Chunk>& c) {
             c.insert(c.begin() + long(index_of(c, "IDAT")), Chunk{"tRNS", {0, 1, 0, 2}});
         })},
        {"data after IEND", [&] {
             Bytes b = pal;
             for (uint8_t i = 1; i <= 16; i++)
                 b.push_back(i);
             return b;
         }()},
        {"JPEG with stray bytes before its end marker", Bytes(stray_jpeg.begin(), stray_jpeg.end())},
        {"JPEG without its quantisation table", without_quantisers(gray)},
        {"JPEG with Huffman codes that overflow", with_oversubscribed_huffman_codes(gray)},
        {"JPEG with an unknown marker inside its scan", with_unknown_marker_in_scan(gray)},
    };
    const std::vector<std::string> png_modes[] = {{}, {"-lossless"}, {"-strip"}, {"-nostrip"}, {"-q=50"}};
    const std::vector<std::string> exif_modes[] = {{},         {"-lossless"}, {"-strip"},    {"-nostrip"},
                                                   {"-q=50"},  {"-png-s0"},   {"-resize=24"}, {"-jpg-s2"}};
    const std::vector<std::string> jpeg_modes[] = {{},        {"-lossless"}, {"-strip"},  {"-nostrip"},
                                                   {"-q=50"}, {"-rotate"},   {"-jpg-s2"}};
    for (const Case& c : cases) {
        ASSERT_FALSE(c.file.empty()) << c.name;
        const bool jpeg = c.file.size() > 2 && c.file[0] == 0xFF && c.file[1] == 0xD8;
        const std::string name = jpeg ? "d.jpg" : "d.png";
        const std::string bytes(c.file.begin(), c.file.end());
        const std::vector<std::vector<std::string>> modes =
            jpeg     ? std::vector<std::vector<std::string>>(std::begin(jpeg_modes), std::end(jpeg_modes))
            : c.exif ? std::vector<std::vector<std::string>>(std::begin(exif_modes), std::end(exif_modes))
                     : std::vector<std::vector<std::string>>(std::begin(png_modes), std::end(png_modes));
        for (const std::vector<std::string>& mode : modes) {
            SCOPED_TRACE(std::string(c.name) + (mode.empty() ? "" : " " + mode[0]));
            write_bytes(dir / name, bytes);
            const program_runner::Result r = run(dir.path, with(mode, {name}));
            EXPECT_EQ(r.err, "");  // the libraries' messages are not printed either
            const bool strip = !mode.empty() && mode[0] == "-strip";
            if (c.sound || (c.exif && strip)) {
                EXPECT_EQ(r.code, 0);
                const std::string out = read_bytes(dir / name);
                const Bytes written(out.begin(), out.end());
                const apngfx::Rendered after = apngfx::render(written);
                ASSERT_TRUE(after.ok) << after.error;
                if (!mode.empty() && mode[0] == "-lossless") {
                    EXPECT_EQ(apngfx::compare_playback(apngfx::render(c.file), after), "");
                }
                if (c.exif) {
                    const std::vector<Chunk> chunks = apngfx::split_chunks(written);
                    const bool kept = std::any_of(chunks.begin(), chunks.end(), [&](const Chunk& k) {
                        return k.type == "eXIf" && std::string(k.data.begin(), k.data.end()) == tiff;
                    });
                    EXPECT_EQ(kept, !strip);
                }
                continue;
            }
            EXPECT_EQ(r.code, 2);
            EXPECT_TRUE(read_bytes(dir / name) == bytes);
        }
    }
}
