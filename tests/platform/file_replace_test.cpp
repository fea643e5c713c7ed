#include "file_probes.h"
#include "file_replace.h"
#include "syscall_faults.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <initializer_list>
#include <csignal>
#include <sys/resource.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

mode_t mode_of(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Refuses unnamed files for one scope: the named ways that file systems
// without them get.
struct named_files_only {
    explicit named_files_only(bool on) { syscall_faults::unnamed_files_refused = on; }
    ~named_files_only() { syscall_faults::unnamed_files_refused = false; }
};

// The value of an extended attribute; "absent" when the file has none.
std::string attribute(const std::string& path, const char* name)
{
    char value[4096];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "absent" : std::string(value, static_cast<size_t>(n));
}

// An access list in the kernel's attribute form: a version word, then tag,
// permissions and id per entry, in tag order.
std::string access_list(std::initializer_list<std::array<uint32_t, 3>> entries)
{
    auto put = [](std::string* s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string acl;
    put(&acl, 2, 4);
    for (const auto& e : entries) {
        put(&acl, e[0], 2);
        put(&acl, e[1], 2);
        put(&acl, e[2], 4);
    }
    return acl;
}

constexpr uint32_t owner_entry = 0x01, user_entry = 0x02, group_entry = 0x04, mask_entry = 0x10, other_entry = 0x20,
                   no_id = 0xFFFFFFFF;

}  // namespace

// Existing files of different permissions and sizes: the bytes change, the
// permission bits stay, and the folder holds nothing else afterwards; with
// an unnamed new version and with the named one of other file systems.
TEST(SafeReplace, ReplacesContentsAndKeepsPermissions)
{
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
        named_files_only scope(named);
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
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
        named_files_only scope(named);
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

// Under a guard, a file that changed after the guard saw it keeps the newer
// version: the replace fails and leaves nothing behind. The guard's own
// writes do not count as changes, and other paths are not affected.
TEST(SafeReplace, GuardKeepsAFileChangedMeanwhile)
{
    enum change { none, rewritten_longer, same_size_new_time, same_size_time_set_back, renamed_over, removed,
                  through_link };
    struct Case {
        change what;
        bool written;
    };
    const Case cases[] = {
        {none, true},          {rewritten_longer, false}, {same_size_new_time, false}, {same_size_time_set_back, false},
        {renamed_over, false}, {removed, false},          {through_link, false},
    };
    for (const Case& c : cases) {
        temp_folder dir;
        const std::string real = dir / "photo.jpg";
        const std::string p = c.what == through_link ? dir / "link.jpg" : real;
        write_bytes(real, "original");
        if (c.what == through_link) {
            ASSERT_EQ(symlink("photo.jpg", p.c_str()), 0);
        }
        const int64_t old_time = 1000000000LL * 1500000000;
        set_file_times(real, old_time);
        replace_guard guard(p);
        std::string expected = "original";
        switch (c.what) {
        case none:
            break;
        case rewritten_longer:
        case through_link:
            expected = "edited by the user";
            write_bytes(real, expected);
            break;
        case same_size_new_time:
            expected = "ORIGINAL";
            write_bytes(real, expected);
            break;
        case same_size_time_set_back:  // an edit in place that keeps the old time, as touch -d does
            expected = "0riginal";
            write_bytes(real, expected);
            set_file_times(real, old_time);
            break;
        case renamed_over:
            expected = "saved by an editor";
            write_bytes(dir / "editor.tmp", expected);
            ASSERT_EQ(rename((dir / "editor.tmp").c_str(), real.c_str()), 0);
            break;
        case removed:
            remove_file(real);
            break;
        }
        EXPECT_EQ(safe_replace_file(p, std::string("opt")), c.written) << c.what;
        if (c.what == removed) {
            EXPECT_FALSE(file_exists(real));
        } else {
            EXPECT_EQ(read_bytes(real), c.written ? "opt" : expected) << c.what;
        }
        if (c.written) {  // a second write of the same run follows the first
            EXPECT_TRUE(safe_replace_file(p, std::string("again")));
            EXPECT_EQ(read_bytes(real), "again");
        }
        // Another file is written whatever the guard saw.
        EXPECT_TRUE(safe_replace_file(dir / "preview.png", std::string("view")));
        for (const std::string& n : folder_names(dir.path))
            EXPECT_EQ(n.find(".quarn-"), std::string::npos) << n;
    }

    // Once the guard has ended, the path is written again as usual.
    temp_folder dir;
    const std::string p = dir / "later.png";
    write_bytes(p, "first");
    {
        replace_guard guard(p);
        write_bytes(p, "changed meanwhile");
    }
    EXPECT_TRUE(safe_replace_file(p, std::string("written")));
    EXPECT_EQ(read_bytes(p), "written");
}

// The guard knows its file under every spelling of the path and whichever
// thread writes: a change made meanwhile is kept, an unchanged file is
// written and the guard follows that write.
TEST(SafeReplace, GuardHoldsUnderOtherSpellingsAndThreads)
{
    struct Case {
        const char* guarded;  // spellings relative to the test folder
        const char* written;
        bool other_thread;
    };
    const Case cases[] = {
        {"photo.jpg", "./photo.jpg", false},
        {"photo.jpg", "sub/../photo.jpg", false},
        {"photo.jpg", "/photo.jpg", false},  // a doubled slash
        {"photo.jpg", "alias.jpg", false},   // a link to the file
        {"photo.jpg", "here/photo.jpg", false},  // through a link to the folder
        {"alias.jpg", "photo.jpg", false},
        {"here/photo.jpg", "sub/../alias.jpg", false},
        {"photo.jpg", "photo.jpg", true},
        {"photo.jpg", "./alias.jpg", true},
    };
    for (const Case& c : cases) {
        for (bool changed : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.guarded << " then " << c.written
                                            << (c.other_thread ? " on another thread" : "")
                                            << (changed ? ", changed meanwhile" : ""));
            temp_folder dir;
            ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
            ASSERT_EQ(symlink("photo.jpg", (dir / "alias.jpg").c_str()), 0);
            ASSERT_EQ(symlink(".", (dir / "here").c_str()), 0);
            const std::string real = dir / "photo.jpg";
            write_bytes(real, "original");
            set_file_times(real, 1000000000LL * 1500000000);
            replace_guard guard(dir / c.guarded);
            if (changed)
                write_bytes(real, "edited by the user");
            auto write = [&](const std::string& bytes) {
                bool ok = false;
                const std::string path = dir / c.written;
                if (c.other_thread)
                    std::thread([&] { ok = safe_replace_file(path, bytes); }).join();
                else
                    ok = safe_replace_file(path, bytes);
                return ok;
            };
            EXPECT_EQ(write("opt"), !changed);
            EXPECT_EQ(read_bytes(real), changed ? "edited by the user" : "opt");
            EXPECT_EQ(guard.replaced(), !changed);
            if (!changed) {
                EXPECT_TRUE(write("again"));  // the guard followed the first write
                write_bytes(real, "edited after that");
                EXPECT_FALSE(write("late"));
                EXPECT_EQ(read_bytes(real), "edited after that");
            }
            struct stat lst;
            ASSERT_EQ(lstat((dir / "alias.jpg").c_str(), &lst), 0);
            EXPECT_TRUE(S_ISLNK(lst.st_mode));
            for (const std::string& n : folder_names(dir.path))
                EXPECT_EQ(n.find(".quarn-"), std::string::npos) << n;
        }
    }
}

// Run by another user (needs the superuser to set up): a folder that user
// may not write, or a file that would change owner, is not replaced.
TEST(SafeReplace, KeepsOwnerOrLeavesTheFileAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to hand files to another user";
    constexpr uid_t nobody = 65534;
    struct Case {
        const char* what;
        mode_t folder_mode;
        uid_t file_owner;
        mode_t file_mode;
        bool replaced;
    };
    const Case cases[] = {
        {"own file, writable folder", 0777, nobody, 0644, true},
        {"own file, read-only folder", 0755, nobody, 0644, false},
        {"another user's file", 0777, 0, 0666, false},
    };
    for (const Case& c : cases) {
        temp_folder dir;
        ASSERT_EQ(chmod(dir.path.c_str(), c.folder_mode), 0);
        const std::string p = dir / "shared.jpg";
        write_bytes(p, "original picture");
        ASSERT_EQ(chown(p.c_str(), c.file_owner, c.file_owner), 0);
        ASSERT_EQ(chmod(p.c_str(), c.file_mode), 0);
        const int code = run_unprivileged([&] { return safe_replace_file(p, std::string("new")) ? 1 : 0; });
        EXPECT_EQ(code, c.replaced ? 1 : 0) << c.what;
        EXPECT_EQ(read_bytes(p), c.replaced ? "new" : "original picture") << c.what;
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.file_owner) << c.what;
        EXPECT_EQ(mode_of(p), c.file_mode) << c.what;
        EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"shared.jpg"}) << c.what;
    }
}

// A name at the system's length limit still gets its temporary companion.
TEST(SafeReplace, LongestNameIsReplaced)
{
    temp_folder dir;
    const std::string p = dir / (std::string(251, 'n') + ".png");
    write_bytes(p, "original");
    ASSERT_EQ(read_bytes(p), "original");
    EXPECT_TRUE(safe_replace_file(p, std::string("new")));
    EXPECT_EQ(read_bytes(p), "new");
    EXPECT_EQ(folder_names(dir.path).size(), 1u);
}

// A rewritten file keeps its user attribute and its access list, and the mode
// that goes with them, whichever way the new version is made; an access list
// the folder would hand every new file does not take the original's place.
TEST(SafeReplace, KeepsExtendedAttributesAndAccessList)
{
    // rw for the owner and user 4242, nothing for others: mode 0660.
    const std::string acl = access_list({{owner_entry, 6, no_id},
                                         {user_entry, 6, 4242},
                                         {group_entry, 4, no_id},
                                         {mask_entry, 6, no_id},
                                         {other_entry, 0, no_id}});
    const std::string folder_default = access_list({{owner_entry, 7, no_id},
                                                    {user_entry, 4, 777},
                                                    {group_entry, 5, no_id},
                                                    {mask_entry, 5, no_id},
                                                    {other_entry, 5, no_id}});
    struct Case {
        bool file_acl, folder_acl;
    };
    const Case cases[] = {{true, false}, {true, true}, {false, true}};
    for (bool named : {false, true}) {
        named_files_only scope(named);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (named ? "named" : "unnamed") << " new version, file access list "
                                            << c.file_acl << ", folder default " << c.folder_acl);
            temp_folder dir;
            const std::string p = dir / "shared.png";
            write_bytes(p, "original picture");
            ASSERT_EQ(chmod(p.c_str(), 0640), 0);
            if (setxattr(p.c_str(), "user.origin", "camera 7", 8, 0) != 0) {
                ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
                GTEST_SKIP() << "the temporary folder's file system takes no user attributes";
            }
            if (c.file_acl && setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
                ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
                GTEST_SKIP() << "the temporary folder's file system takes no access lists";
            }
            if (c.folder_acl && setxattr(dir.path.c_str(), "system.posix_acl_default", folder_default.data(),
                                         folder_default.size(), 0) != 0) {
                ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
                GTEST_SKIP() << "the temporary folder's file system takes no access lists";
            }
            const std::string kept_acl = attribute(p, "system.posix_acl_access");
            EXPECT_EQ(kept_acl, c.file_acl ? acl : "absent");
            const mode_t mode = mode_of(p);
            EXPECT_EQ(mode, c.file_acl ? 0660u : 0640u);

            ASSERT_TRUE(safe_replace_file(p, std::string("new picture")));
            EXPECT_EQ(read_bytes(p), "new picture");
            EXPECT_EQ(attribute(p, "user.origin"), "camera 7");
            EXPECT_EQ(attribute(p, "system.posix_acl_access"), kept_acl);
            EXPECT_EQ(mode_of(p), mode);
            EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"shared.png"});
        }
    }
}

// An attribute the new version may not be given (a security attribute, which
// only a privileged process sets) leaves the file as it is.
TEST(SafeReplace, AttributeThatCannotGoAlongLeavesTheFileAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to set a security attribute";
    constexpr uid_t nobody = 65534;
    temp_folder dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::string p = dir / "labelled.jpg";
    write_bytes(p, "original picture");
    ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
    if (setxattr(p.c_str(), "security.quarn_test", "label", 5, 0) != 0)
        GTEST_SKIP() << "the temporary folder's file system takes no such attribute: " << std::strerror(errno);
    const int code = run_unprivileged([&] { return safe_replace_file(p, std::string("new")) ? 1 : 0; });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_bytes(p), "original picture");
    EXPECT_EQ(attribute(p, "security.quarn_test"), "label");
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"labelled.jpg"});
}
