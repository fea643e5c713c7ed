/*
 * Checks three things about the work folder. local_app_data_dir picks its folder from
 * LOCALAPPDATA, XDG_CACHE_HOME and HOME. make_temp_file makes distinct empty files in a given
 * folder. An unnamed_work_file never appears in the work folder, whether or not open accepts
 * O_TMPFILE, which is switched through syscall_faults. Each loop pass gets its own env_override,
 * so the environment is put back as the pass ends and cases do not leak into each other.
 */
#include "file_probes.h"
#include "file_replace.h"
#include "syscall_faults.h"
#include "work_folder.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace {

// Sets or clears environment variables for one scope and restores them.
struct env_override {
    // Old values are copied into std::string, because a later setenv may invalidate the pointer
    // getenv returned.
    std::vector<std::pair<std::string, std::string>> saved;
    // Names that had no value before, so they are unset again rather than left with the test's
    // value.
    std::vector<std::string> unset_after;
    void set(const char* name, const std::optional<std::string>& value)
    {
        const char* old = getenv(name);
        if (old)
            saved.emplace_back(name, old);
        else
            unset_after.push_back(name);
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Runs when the owning scope ends, here at the end of each case's loop pass.
    ~env_override()
    {
        for (auto& s : saved)
            setenv(s.first.c_str(), s.second.c_str(), 1);
        for (auto& n : unset_after)
            unsetenv(n.c_str());
    }
};

}  // namespace

TEST(WorkFolder, ChoosesFolderByEnvironment)
{
    temp_folder dir;
    const std::string app = dir / "app";
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    struct Case {
        std::optional<std::string> local, xdg, home;
        std::string expected;
    };
    // LOCALAPPDATA wins when it names a folder, with a trailing slash dropped. An empty
    // LOCALAPPDATA and a relative XDG_CACHE_HOME are both passed over for HOME/.cache/quarn.
    // Nothing set gives "", and so does a LOCALAPPDATA naming no folder, with no fallback to the
    // others.
    const Case cases[] = {
        {app, {}, {}, app},
        {app + "/", {}, {}, app},
        {{}, dir.path + "/xdg", {}, dir.path + "/xdg/quarn"},
        {"", {}, dir.path + "/home", dir.path + "/home/.cache/quarn"},
        {{}, "relative", dir.path + "/home2", dir.path + "/home2/.cache/quarn"},
        {{}, {}, {}, ""},
        {dir.path + "/absent", {}, {}, ""},
    };
    for (const Case& c : cases) {
        env_override env;
        env.set("LOCALAPPDATA", c.local);
        env.set("XDG_CACHE_HOME", c.xdg);
        env.set("HOME", c.home);
        const std::string got = local_app_data_dir();
        EXPECT_EQ(got, c.expected);
        // The xdg and home folders are never made by the test, so a non-empty result here also
        // shows local_app_data_dir created them.
        if (!got.empty()) {
            struct stat st;
            EXPECT_EQ(stat(got.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
    }
}

TEST(WorkFolder, TemporaryFilesAreUniqueAndCreated)
{
    temp_folder dir;
    const std::string a = make_temp_file(dir.path);
    const std::string b = make_temp_file(dir.path);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    // The new file lies directly inside the given folder: its path starts with the folder and a
    // slash.
    EXPECT_EQ(a.compare(0, dir.path.size() + 1, dir.path + "/"), 0);
    EXPECT_EQ(file_size(a), 0);
    remove_file(a);
    remove_file(b);
    EXPECT_FALSE(file_exists(a));
    // A folder that does not exist yields an empty path.
    EXPECT_TRUE(make_temp_file(dir / "missing").empty());
}

// The work file is reached by its path like any file, but no folder ever
// shows it, also while it is in use; it needs no work folder to exist. Where
// the file system has no unnamed files it is unlinked at once.
TEST(WorkFolder, UnnamedWorkFileLeavesNoName)
{
    temp_folder dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    struct Case {
        std::string local;
        bool named;
    };
    // Each folder choice runs with and without unnamed files; the missing folder shows the work
    // file opens without any work folder.
    const Case cases[] = {{work, false}, {dir / "missing", false}, {work, true}, {dir / "missing", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local + (c.named ? ", no unnamed files" : ""));
        env_override env;
        env.set("LOCALAPPDATA", c.local);
        // A global switch, so it is set per case and cleared below before anything else opens
        // files.
        syscall_faults::unnamed_files_refused = c.named;
        {
            unnamed_work_file f;
            ASSERT_FALSE(f.path().empty());
            ASSERT_TRUE(f.write({1, 2, 3, 4, 5}));
            EXPECT_EQ(read_bytes(f.path()), std::string("\1\2\3\4\5", 5));
            write_bytes(f.path(), "by name");  // opening by name truncates
            EXPECT_EQ(file_size(f.path()), 7);
            ASSERT_TRUE(f.write({9}));
            // f.write replaces the whole content: after the 7 bytes written by name, one write of
            // the byte 9 leaves just that byte.
            EXPECT_EQ(read_bytes(f.path()), "\t");
            EXPECT_TRUE(folder_names(work).empty());
        }
        // f was destroyed at the closing brace above, with the switch still in the case's state;
        // clearing it now restores the real O_TMPFILE path for the next case and later tests.
        syscall_faults::unnamed_files_refused = false;
        // Nothing is left once f is gone, and the missing folder was never created on the way.
        EXPECT_TRUE(folder_names(work).empty());
        EXPECT_FALSE(file_exists(dir / "missing"));
    }
}
