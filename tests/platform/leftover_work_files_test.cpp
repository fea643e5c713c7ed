#include "file_probes.h"
#include "file_replace.h"
#include "leftover_work_files.h"
#include "syscall_faults.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Replaces path with bytes in a child that a kill -9 ends between naming the
// new version and renaming it; returns the work file it left beside the file.
std::string killed_replace(const std::string& dir, const std::string& name, const std::string& bytes, bool named)
{
    const pid_t pid = fork();
    if (pid == 0) {
        syscall_faults::unnamed_files_refused = named;
        syscall_faults::kill_before_rename = true;
        (void)safe_replace_file(dir + "/" + name, bytes);
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string prefix = "." + name.substr(0, 200) + ".quarn-";
    std::string left;
    for (const std::string& n : folder_names(dir))
        if (n.compare(0, prefix.size(), prefix) == 0) {
            EXPECT_TRUE(left.empty()) << "a second work file " << n;
            left = n;
        }
    return left;
}

std::vector<std::string> sorted_names(const std::string& dir)
{
    std::vector<std::string> names = folder_names(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A kill between naming and renaming leaves the complete new version beside
// the untouched picture; the next run over the picture removes it, whichever
// way the new version was made, however long the name and by whichever
// spelling the picture is given.
TEST(LeftoverWorkFiles, NextRunRemovesWhatAKilledReplaceLeft)
{
    struct Case {
        std::string name;
        const char* given;  // "" for the picture's own path, else a link to it
        bool named;
    };
    const std::string long_name = std::string(251, 'n') + ".png";
    const Case cases[] = {
        {"photo.png", "", false}, {"photo.png", "", true}, {long_name, "", false},
        {"photo.png", "alias.png", false}, {"photo.png", "sub/link.png", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name.size() << "-byte name given as '" << c.given << "', "
                                        << (c.named ? "named" : "unnamed") << " new version");
        temp_folder dir;
        const std::string picture = dir / c.name;
        write_bytes(picture, "original picture");
        std::string given = picture;
        if (*c.given) {
            ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
            given = dir / c.given;
            ASSERT_EQ(symlink(picture.c_str(), given.c_str()), 0);
        }
        const std::string left = killed_replace(dir.path, c.name, "complete new version", c.named);
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(read_bytes(dir / left), "complete new version");
        EXPECT_EQ(read_bytes(picture), "original picture");

        EXPECT_EQ(remove_leftover_work_files({given}), 1u);
        EXPECT_FALSE(file_exists(dir / left));
        EXPECT_EQ(read_bytes(picture), "original picture");
    }
}

// Only a file that proves to be this program's complete new version of a
// picture of the run goes: look-alikes of a real leftover stay.
TEST(LeftoverWorkFiles, LookalikesStay)
{
    temp_folder dir;
    const std::string picture = dir / "photo.png";
    write_bytes(picture, "original picture");
    write_bytes(dir / "other.png", "another picture");
    write_bytes(dir / "unlisted.png", "a picture the run does not take");
    const std::string bytes = "complete new version";
    const std::string left = killed_replace(dir.path, "photo.png", bytes, false);
    ASSERT_FALSE(left.empty());
    const std::string tail = left.substr(left.size() - 16);
    ASSERT_FALSE(killed_replace(dir.path, "unlisted.png", bytes, false).empty());
    // The same tag under another random part, for the look-alikes below.
    auto twin = [&](char last) {
        return ".photo.png.quarn-" + tail.substr(0, 15) + (last == tail.back() ? 'Z' : last);
    };
    write_bytes(dir / twin('0'), "complete new versioN");     // other bytes
    write_bytes(dir / twin('1'), "complete new vers");        // cut short
    write_bytes(dir / twin('2'), bytes);                      // a second name elsewhere
    ASSERT_EQ(link((dir / twin('2')).c_str(), (dir / "kept-link").c_str()), 0);
    write_bytes(dir / (".other.png.quarn-" + tail), bytes);   // tagged for another picture
    write_bytes(dir / (".gone.png.quarn-" + tail), bytes);    // no picture beside it
    write_bytes(dir / (".photo.png.quarn-" + tail.substr(0, 10) + "abcd-f"), bytes);  // not our letters
    ASSERT_EQ(mkdir((dir / twin('3')).c_str(), 0755), 0);     // a folder
    if (geteuid() == 0) {  // another owner than the picture's
        write_bytes(dir / twin('4'), bytes);
        ASSERT_EQ(chown((dir / twin('4')).c_str(), 65534, 65534), 0);
    }
    const std::vector<std::string> before = sorted_names(dir.path);

    EXPECT_EQ(remove_leftover_work_files({picture, dir / "other.png", dir / "gone.png"}), 1u);
    std::vector<std::string> expected = before;
    expected.erase(std::find(expected.begin(), expected.end(), left));
    EXPECT_EQ(sorted_names(dir.path), expected);
    EXPECT_EQ(read_bytes(picture), "original picture");
}
