#include "driver.h"
#include "../platform/temp_folder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

size_t index_of(const std::vector<std::string>& v, const std::string& s)
{
    return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// a.png and dir, where dir holds x.png and sub/y.png: every entry of the walk
// is listed, a subfolder before its contents.
TEST(Inputs, FilesAndRecursiveWalk)
{
    temp_folder t;
    const std::string a = t / "a.png", dir = t / "dir";
    write_bytes(a, "a");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    write_bytes(dir + "/x.png", "x");
    write_bytes(dir + "/sub/y.png", "y");

    for (const std::string& dir_arg : {dir, dir + "/"}) {
        const collected_inputs c = collect_inputs({a, dir_arg});
        ASSERT_EQ(c.file_list.size(), 4u);
        EXPECT_EQ(c.file_list[0], a);
        const std::vector<std::string> walked(c.file_list.begin() + 1, c.file_list.end());
        EXPECT_EQ(sorted(walked), sorted({dir + "/sub", dir + "/sub/y.png", dir + "/x.png"}));
        EXPECT_LT(index_of(walked, dir + "/sub"), index_of(walked, dir + "/sub/y.png"));
        EXPECT_EQ(c.directory_entry_count, 3u);
        EXPECT_FALSE(c.input_missing);
    }
}

TEST(Inputs, MissingEmptyAndSpecialInputs)
{
    temp_folder t;
    const std::string a = t / "a.png", empty = t / "empty";
    write_bytes(a, "a");
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> list;
        uint32_t entries;
        bool missing;
    };
    const Case cases[] = {
        {{t / "missing.png", a}, {a}, 0, true},
        {{empty}, {}, 0, false},
        {{""}, {}, 0, true},
        {{"/dev/null"}, {}, 0, true},  // neither a regular file nor a folder
        {{}, {}, 0, false},
    };
    for (const Case& c : cases) {
        const collected_inputs got = collect_inputs(c.inputs);
        EXPECT_EQ(got.file_list, c.list);
        EXPECT_EQ(got.directory_entry_count, c.entries);
        EXPECT_EQ(got.input_missing, c.missing);
    }
}

// Links inside a walk: a broken one is skipped, a link to a folder is listed
// but not followed, so a loop cannot make the walk endless.
TEST(Inputs, WalkSkipsBrokenLinksAndDoesNotFollowFolderLinks)
{
    temp_folder t;
    const std::string dir = t / "dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    write_bytes(dir + "/x.png", "x");
    ASSERT_EQ(symlink("nowhere.png", (dir + "/broken.png").c_str()), 0);
    ASSERT_EQ(symlink(".", (dir + "/loop").c_str()), 0);
    const collected_inputs c = collect_inputs({dir});
    EXPECT_EQ(sorted(c.file_list), sorted({dir + "/loop", dir + "/x.png"}));
    EXPECT_EQ(c.directory_entry_count, 2u);
}

// One file reached several ways is listed once, where it was first met.
TEST(Inputs, SameFileListedOnce)
{
    temp_folder t;
    const std::string dir = t / "dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string x = dir + "/x.png", hard = t / "hard.png";
    write_bytes(x, "x");
    ASSERT_EQ(link(x.c_str(), hard.c_str()), 0);
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> list;
    };
    const Case cases[] = {
        {{x, x}, {x}},
        {{x, dir}, {x}},
        {{dir, x}, {x}},
        {{dir + "/./x.png", x}, {dir + "/./x.png"}},
        {{hard, dir}, {hard}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(collect_inputs(c.inputs).file_list, c.list);
}

TEST(Inputs, UnreadableSubfolderIsSkipped)
{
    temp_folder t;
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    const std::string dir = t / "dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/locked").c_str(), 0755), 0);
    write_bytes(dir + "/locked/in.png", "x");
    write_bytes(dir + "/z.png", "z");
    ASSERT_EQ(chmod((dir + "/locked").c_str(), 0), 0);
    const int code = run_unprivileged([&] {
        const collected_inputs c = collect_inputs({dir});
        const bool ok = sorted(c.file_list) == sorted({dir + "/locked", dir + "/z.png"}) && !c.input_missing;
        return ok ? 0 : 1;
    });
    chmod((dir + "/locked").c_str(), 0755);
    EXPECT_EQ(code, 0);

    // An unreadable folder given by name counts as an input not found.
    ASSERT_EQ(chmod(dir.c_str(), 0), 0);
    EXPECT_EQ(run_unprivileged([&] { return collect_inputs({dir}).input_missing ? 0 : 1; }), 0);
    chmod(dir.c_str(), 0755);
}

// A subfolder that fails to open for another reason than its permissions
// (here: no descriptor left for it) is skipped; the walk goes on with the
// rest of the tree instead of ending there.
TEST(Inputs, WalkGoesOnAfterAFolderFailsToOpen)
{
    temp_folder t;
    const std::string dir = t / "dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const std::string chain : {"/c0", "/c1"}) {
        std::string p = dir + chain;
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
        write_bytes(p + "/x.png", "x");
        for (int depth = 0; depth < 40; ++depth) {
            p += "/d";
            ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Room for a few open folders beyond the lowest free descriptor,
        // far fewer than the chains are deep.
        const int lowest_free = dup(0);
        close(lowest_free);
        const rlim_t room = static_cast<rlim_t>(lowest_free + 6);
        const struct rlimit few = {room, room};
        if (lowest_free < 0 || setrlimit(RLIMIT_NOFILE, &few) != 0)
            _exit(10);
        const collected_inputs c = collect_inputs({dir});
        const bool both = index_of(c.file_list, dir + "/c0/x.png") < c.file_list.size() &&
                          index_of(c.file_list, dir + "/c1/x.png") < c.file_list.size();
        _exit(both && !c.input_missing ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
