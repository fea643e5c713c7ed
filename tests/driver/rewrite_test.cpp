// Runs the built program on folders of pictures it really rewrites and judges
// the results with tools that did not write them (the system's libjpeg).
// Each kind of fixture knows how to make pictures that shrink and how to tell
// that a result still shows the same picture, so other kinds can join.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "../jpg/system_jpeg.h"
#include "platform.h"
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

const Kind* const kinds[] = {&jpeg_kind};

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
    bool no_work_files_left() const
    {
        for (const char* d : {"in", "in/sub"})
            for (const std::string& n : folder_names(dir / d))
                if (n.find(".quarn-") != std::string::npos)
                    return false;
        return true;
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

}  // namespace
