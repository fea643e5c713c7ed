#include "platform.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t mode_of(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

// Existing files of different permissions and sizes: the bytes change, the
// permission bits stay, and the folder holds nothing else afterwards.
TEST(SafeReplace, ReplacesContentsAndKeepsPermissions)
{
    struct Case {
        mode_t mode;
        std::string before, after;
    };
    const Case cases[] = {
        {0644, "original contents", "new"},
        {0600, "x", std::string(100000, 'z')},
        {0755, "longer original text here", ""},
        {02755, "set-group-id kept", "after"},
        {0440, "read only for the owner", "replaced anyway by its owner's program"},
    };
    for (const Case& c : cases) {
        temp_folder dir;
        const std::string p = dir / "image.png";
        write_bytes(p, c.before);
        const bool root = geteuid() == 0;
        if (root) {  // only the superuser can hand the file to another owner
            ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
        ASSERT_TRUE(safe_replace_file(p, c.after)) << std::oct << c.mode;
        EXPECT_EQ(read_bytes(p), c.after);
        EXPECT_EQ(mode_of(p), c.mode);
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, root ? 65534u : geteuid());
        EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"image.png"});
    }
}

TEST(SafeReplace, CreatesMissingFileAndReplacesThroughLink)
{
    temp_folder dir;
    const std::string fresh = dir / "fresh.bin";
    const std::vector<uint8_t> bytes = {0, 1, 2, 255};
    ASSERT_TRUE(safe_replace_file(fresh, bytes));
    EXPECT_EQ(read_bytes(fresh), std::string("\0\1\2\xff", 4));

    const std::string target = dir / "target.png";
    const std::string link = dir / "link.png";
    write_bytes(target, "old");
    ASSERT_EQ(symlink("target.png", link.c_str()), 0);
    ASSERT_TRUE(safe_replace_file(link, std::string("through the link")));
    struct stat lst;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(read_bytes(target), "through the link");
}

// Every failure leaves the original as it was and no temporary file behind.
TEST(SafeReplace, FailureLeavesOriginalUntouched)
{
    temp_folder dir;
    const std::string sub = dir / "folder.png";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_FALSE(safe_replace_file(sub, std::string("not over a folder")));
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    EXPECT_FALSE(safe_replace_file(dir / "missing/x.png", std::string("no such folder")));
    EXPECT_FALSE(safe_replace_file("", std::string("no name")));

    // A write that fails part-way (file size limit reached): the original
    // keeps its bytes.
    {
        const std::string p = dir / "keep.png";
        write_bytes(p, "keep me");
        struct rlimit old_limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_limit;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool ok = safe_replace_file(p, std::string(100000, 'w'));
        setrlimit(RLIMIT_FSIZE, &old_limit);
        signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(ok);
        EXPECT_EQ(read_bytes(p), "keep me");
    }
    std::vector<std::string> names = folder_names(dir.path);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        EXPECT_EQ(n.find(".quarn-"), std::string::npos) << n;
}

// A symbolic link whose target is gone is never turned into a regular file.
TEST(SafeReplace, DanglingLinkStaysALink)
{
    temp_folder dir;
    const std::string link = dir / "gone.png";
    ASSERT_EQ(symlink("missing-target.png", link.c_str()), 0);
    EXPECT_FALSE(safe_replace_file(link, std::string("would replace the link")));
    struct stat lst;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"gone.png"});
}
