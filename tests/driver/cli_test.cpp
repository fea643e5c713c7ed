// Runs the built program on fixture folders and checks its exit code, that it
// prints nothing, and that no fixture changes (the pictures cannot be made
// smaller, and refused or skipped files must never be touched).
#include "file_probes.h"
#include "../platform/temp_folder.h"
#include "fixture_pictures.h"
#include "program_runner.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace {

using fixture_pictures::from_hex;
using fixture_pictures::optimised_jpeg;  // left as it is under every option used here

std::string body(const std::string& head, size_t n)
{
    std::string s = head;
    s.resize(n, 'f');
    return s;
}

const std::string png_head("\x89PNG\r\n\x1a\n", 8);

// A valid 1x1 PNG of 67 bytes: no PNG of one pixel can be shorter, so the PNG
// road leaves it as it is.
std::string smallest_png()
{
    return from_hex(
        "89504e470d0a1a0a0000000d4948445200000001000000010100000000376ef9240000000a4944415478016360000000"
        "020001737501180000000049454e44ae426082");
}
const std::string jpeg_head("\xff\xd8\xff\xe1", 4);

const std::string riff_head("RIFF\0\0\0\0WEBPVP8 ", 16);

// The fixture folder every case runs in (as its working directory).
struct fixture {
    temp_folder dir;
    std::map<std::string, std::string> files;  // relative path -> bytes
    std::map<std::string, int64_t> times;

    fixture()
    {
        chmod(dir.path.c_str(), 0755);  // an unprivileged run must reach it
        for (const char* d : {"dir", "dir/sub", "empty", "holder", "holder/folder.png", "links", "guarded", "guarded/locked", "closed", "tinydir"})
            mkdir((dir / d).c_str(), 0755);
        add("ok.png", smallest_png());
        add("ok2.jpg", optimised_jpeg());
        add("-q.jpg", optimised_jpeg());  // a name that only looks like an option
        add("tiny.png", body(png_head, 37));
        add("text.png", body("plain text, not an image", 60));
        add("webp.png", body(riff_head, 80));
        add("pic.webp", body(riff_head, 80));
        add("a.Png", "x");
        add("notes.txt", "x");
        add("png_as.jpg", smallest_png());
        add("jpeg_as.png", optimised_jpeg());
        add("ro.png", smallest_png());
        chmod((dir / "ro.png").c_str(), 0444);
        add("dir/x.png", smallest_png());
        add("dir/sub/y.jpg", optimised_jpeg());
        add("dir/readme.txt", "hello");
        add("tinydir/t.jpg", body(jpeg_head, 10));
        add("links/real.png", smallest_png());
        symlink("absent.png", (dir / "links/broken.png").c_str());
        add("guarded/fine.txt", "not an image");
        add("guarded/locked/bad.png", "tiny");
        chmod((dir / "guarded/locked").c_str(), 0);
        add("closed/c.png", smallest_png());
        chmod((dir / "closed").c_str(), 0);
        for (auto& f : files)
            times[f.first] = file_mtime(dir / f.first);
    }
    ~fixture()
    {
        chmod((dir / "guarded/locked").c_str(), 0755);
        chmod((dir / "closed").c_str(), 0755);
    }
    void add(const std::string& name, const std::string& bytes)
    {
        write_bytes(dir / name, bytes);
        files[name] = bytes;
    }
};

struct Case {
    std::vector<std::string> args;
    int code;
    bool as_nobody = false;
};

void run_cases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        fixture fx;
        std::string joined;
        for (auto& a : c.args)
            joined += "'" + a + "' ";
        program_runner::Limits limits;
        limits.as_nobody = c.as_nobody;
        const program_runner::Result r = program_runner::run(fx.dir.path, c.args, limits);
        EXPECT_EQ(r.code, c.code) << joined;
        EXPECT_EQ(r.out, "") << joined;
        EXPECT_EQ(r.err, "") << joined;
        for (auto& f : fx.files) {
            if (f.first.rfind("guarded/locked/", 0) == 0 || f.first.rfind("closed/", 0) == 0)
                continue;
            EXPECT_EQ(read_bytes(fx.dir / f.first), f.second) << joined << f.first;
            EXPECT_EQ(file_mtime(fx.dir / f.first), fx.times[f.first]) << joined << f.first;
        }
    }
}

}  // namespace

TEST(CommandLine, EarlyEndsAndOptionErrors)
{
    run_cases({
        {{}, 0},
        {{"-h"}, 0},
        {{"-help", "ok.png", "-bogus"}, 0},
        {{"-h", "-bogus"}, 0},
        {{"-bogus", "-h"}, 2},
        {{"-bogus", "ok.png"}, 2},
        {{"-q=0", "ok.png"}, 2},
        {{"-q=101", "ok.png"}, 2},
        {{"-q=", "ok.png"}, 2},
        {{"-q=abc", "ok.png"}, 2},
        {{"-q=99999999999", "ok.png"}, 2},
        {{"-q", "-q=0", "ok.png"}, 2},
        {{"-l", "-q=80", "ok.png"}, 2},
        {{"-resize=23", "ok.png"}, 2},
        {{"-resize=4097", "ok.png"}, 2},
        {{"-process=5", "ok.png"}, 2},
        {{"-process=-1", "ok.png"}, 2},
        {{"-q=300", "-resize=100", "ok.png"}, 2},
        {{"-q=300", "-q=80", "ok.png"}, 2},  // an invalid value stays one when a valid one follows
        {{"-q=65537", "ok.png"}, 2},  // never wrapped into range
        {{"-q=50abc", "ok.png"}, 2},
        {{"-resize=65560", "ok.png"}, 2},
        {{"-q=90"}, 1},  // options only, not quiet
        {{"-quiet"}, 0},
        {{"-q"}, 0},
    });
}

TEST(CommandLine, RefusalsAndSkips)
{
    run_cases({
        {{"ok.png"}, 0},
        {{"-q", "ok.png"}, 0},
        {{"ok2.jpg", "-notime", "-png-s4", "-jpg-s0", "-strip"}, 0},
        {{"tiny.png"}, 1},
        {{"-q", "tiny.png"}, 1},
        {{"text.png"}, 1},
        {{"holder"}, 1},  // a folder named like an image has size 0
        {{"webp.png"}, 0},
        {{"pic.webp", "-no-webp"}, 0},
        {{"a.Png", "notes.txt"}, 0},
        {{"missing.png"}, 1},
        {{"-q", "missing.png"}, 1},
        {{"ok.png", "missing.png"}, 1},
        {{"-q", "ok.png", "tiny.png", "missing.png"}, 1},
        {{"ro.png"}, 1, true},
        {{"-q", "ro.png"}, 1, true},
        {{"ro.png"}, 1},  // as the caller: the superuser too
        {{"-q", "ro.png"}, 1},
    });
}

// Content decides the road: the per-type option conflicts show which one ran.
TEST(CommandLine, ContentBeatsExtensionAndConflicts)
{
    run_cases({
        {{"-l", "-resize=100", "ok.png"}, 2},
        {{"-l", "-srgb", "ok2.jpg"}, 2},
        {{"-q", "-l", "-resize=100", "ok.png"}, 1},
        {{"-l", "-resize=100", "ok.png", "ok2.jpg"}, 1},  // not a single input: refused files
        {{"-no-png", "-l", "-resize=100", "ok.png"}, 0},
        {{"-noalpha", "-resize=100", "png_as.jpg"}, 2},
        {{"-noalpha", "-resize=100", "jpeg_as.png"}, 0},
        {{"-noalpha", "-resize=100", "-no-jpeg", "png_as.jpg"}, 2},
        {{"-noalpha", "-resize=100", "-no-png", "png_as.jpg"}, 0},
        {{"-l", "-resize=100", "webp.png"}, 0},
    });
}

TEST(CommandLine, FoldersAndWildcards)
{
    run_cases({
        {{"dir"}, 0},
        {{"dir/"}, 0},
        {{"-process=3", "dir", "ok.png", "dir/x.png"}, 0},
        {{"-process=0", "dir"}, 0},
        {{"-process=1", "dir", "ok2.jpg"}, 0},
        {{"empty"}, 0},
        {{"tinydir"}, 1},
        {{"-q", "tinydir"}, 1},
        {{"links"}, 0},
        {{"-l", "-resize=100", "dir"}, 1},  // a folder with entries is not a single input
        {{"-q", "-noalpha", "-resize=100", "dir"}, 1},
        {{"*.jpg"}, 0},                      // -q.jpg, ok2.jpg and png_as.jpg: all inputs
        {{"-q", "t*.png"}, 1},               // text.png and tiny.png are refused
        {{"*.gif"}, 1},                      // no match: taken literally, not found
        {{"-q", "guarded"}, 0, true},        // the unreadable folder is skipped
        {{"closed", "empty"}, 1, true},      // an unreadable folder named: as not found
        {{"-q", "empty", "guarded"}, 0, true},
    });
}
