// Runs the built program on fixture folders and checks its exit code, that it
// prints nothing, and that no fixture changes (the pictures cannot be made
// smaller, and refused or skipped files must never be touched).
#include "platform.h"
#include "../platform/temp_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string program = QUARN_BINARY_DIR "/core/driver/quarn";
constexpr uid_t nobody_id = 65534;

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
    static const char hex[] =
        "89504e470d0a1a0a0000000d4948445200000001000000010100000000376ef9240000000a4944415478016360000000"
        "020001737501180000000049454e44ae426082";
    std::string s;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        s += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return s;
}
const std::string jpeg_head("\xff\xd8\xff\xe1", 4);

// A real 16x16 colour JPEG of quality 95 whose Huffman tables are already
// optimised: the JPEG road leaves it as it is under every option used here.
std::string jpeg_picture()
{
    static const char hex[] =
    "ffd8ffdb0084000201010101010201010102020202020403020202020504040304060506060605060606070908060709"
    "070606080b08090a0a0a0a0a06080b0c0b0a0c090a0a0a01020202020202050303050a0706070a0a0a0a0a0a0a0a0a0a"
    "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0affc0001108001000"
    "1003012200021101031101ffc4006900010101000000000000000000000000000a060810000103030305010100000000"
    "000000000102031104062105072208091331410012010101000000000000000000000000000004071100010402010500"
    "000000000000000000010203041106310012215271c1ffda000c03010002110311003f00de1d5c6ec74cfbe9a6d4d4ec"
    "ef50d615daf91e314b6ede74356a52c231869d51fe7dfd9e5eb19b5eddfb66cdbd69d156b6c844d2347c295096941090"
    "5300802230633246632753b766f66f2bda85337a75fe9650970292d9d0a94f1295732bf14948ce0938c11044a05ede5b"
    "99babac69b4743a8de6aaf61290a13434ed0571e4410d8926271f0abd103f29785406497d7363103bf487413e80adf27"
    "ece1390b92d2ead6d8493756bd6fc3ef3fffd9";
    std::string s;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        s += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return s;
}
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
        add("ok2.jpg", jpeg_picture());
        add("tiny.png", body(png_head, 37));
        add("text.png", body("plain text, not an image", 60));
        add("webp.png", body(riff_head, 80));
        add("pic.webp", body(riff_head, 80));
        add("a.Png", "x");
        add("notes.txt", "x");
        add("png_as.jpg", smallest_png());
        add("jpeg_as.png", jpeg_picture());
        add("ro.png", smallest_png());
        chmod((dir / "ro.png").c_str(), 0444);
        add("dir/x.png", smallest_png());
        add("dir/sub/y.jpg", jpeg_picture());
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

struct run_result {
    int code = -1;
    std::string out, err;
};

// Runs the program in folder with the given arguments, without a controlling
// terminal; as_nobody drops to an unprivileged user first.
run_result run_program(const std::string& folder, const std::vector<std::string>& args, bool as_nobody)
{
    const std::string out_path = folder + "/../" + "quarn-out-" + std::to_string(getpid());
    const std::string err_path = out_path + "-err";
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0)
            _exit(120);
        if (as_nobody && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody_id) != 0 || setuid(nobody_id) != 0))
            _exit(121);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(122);
    }
    run_result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_bytes(out_path);
    r.err = read_bytes(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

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
        const run_result r = run_program(fx.dir.path, c.args, c.as_nobody);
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
        {{"-q=300", "-q=80", "ok.png"}, 0},
        {{"-q=65537", "ok.png"}, 0},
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
    });
}

// Content decides the road: the per-type option conflicts show which one ran.
TEST(CommandLine, ContentBeatsExtensionAndConflicts)
{
    run_cases({
        {{"-l", "-resize=100", "ok.png"}, 2},
        {{"-l", "-srgb", "ok2.jpg"}, 2},
        {{"-q", "-l", "-resize=100", "ok.png"}, 0},
        {{"-l", "-resize=100", "ok.png", "ok2.jpg"}, 0},  // not a single input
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
        {{"-l", "-resize=100", "dir"}, 0},  // a folder with entries is not a single input
        {{"*.jpg"}, 0},                      // ok2.jpg and png_as.jpg
        {{"-q", "t*.png"}, 1},               // text.png and tiny.png are refused
        {{"*.gif"}, 1},                      // no match: taken literally, not found
        {{"-q", "guarded"}, 0, true},        // the unreadable folder is skipped
        {{"closed", "empty"}, 1, true},      // an unreadable folder named: as not found
        {{"-q", "empty", "guarded"}, 0, true},
    });
}
