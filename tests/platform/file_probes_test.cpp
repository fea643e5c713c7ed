/*
 * Checks the file probing helpers: size, existence and writability over a table of files,
 * nanosecond modification times that round-trip, and whole-file reads with a size limit. Each test
 * builds its files in its own temp_folder, so the tests share no state.
 */
#include "file_probes.h"
#include "whole_file.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

TEST(FileProbes, SizeExistenceAndWritability)
{
    temp_folder dir;
    const std::string file = dir / "a.png";
    write_bytes(file, std::string(38, 'a'));
    const std::string empty = dir / "empty.png";
    write_bytes(empty, "");
    const std::string missing = dir / "missing.png";
    // No write bit for anyone: read-only also when the superuser asks.
    const std::string read_only = dir / "ro.png";
    write_bytes(read_only, std::string(40, 'r'));
    ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
    const std::string owner_only = dir / "own.png";
    write_bytes(owner_only, std::string(40, 'o'));
    // Write permission with no read permission still counts as writable.
    ASSERT_EQ(chmod(owner_only.c_str(), 0200), 0);

    struct Case {
        std::string path;
        int64_t size;
        bool exists, writable;
    };
    // A missing file reports size -1 and is neither present nor writable.
    const Case cases[] = {
        {file, 38, true, true},
        {empty, 0, true, true},
        {missing, -1, false, false},
        {read_only, 40, true, false},
        {owner_only, 40, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_size(c.path), c.size) << c.path;
        EXPECT_EQ(file_exists(c.path), c.exists) << c.path;
        EXPECT_EQ(file_writable(c.path), c.writable) << c.path;
    }
    // A folder also counts as existing.
    EXPECT_TRUE(file_exists(dir.path));
}

// The saved time comes back to the nanosecond; the access time becomes now.
TEST(FileProbes, ModificationTimeRoundTrip)
{
    temp_folder dir;
    const std::string file = dir / "a.jpg";
    write_bytes(file, "data");
    EXPECT_EQ(file_mtime(dir / "missing"), -1);

    // The first time has a nonzero nanosecond part, so sub-second precision is tested; zero is the
    // epoch itself, a valid time distinct from the -1 returned for a missing file.
    const int64_t times[] = {1000000000LL * 1500000000 + 123456789, 1000000000LL * 86400, 0};
    for (int64_t t : times) {
        set_file_times(file, t);
        EXPECT_EQ(file_mtime(file), t);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // Rebuilds nanoseconds from raw stat as seconds times 1e9 plus the nanosecond field.
        EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, t);
        // Allows a minute of slack for the access time.
        EXPECT_GE(st.st_atim.tv_sec, time(nullptr) - 60);
    }
}

TEST(FileProbes, ReadWholeFile)
{
    temp_folder dir;
    const std::string file = dir / "b.bin";
    // The explicit length of 6 keeps the embedded zero byte.
    write_bytes(file, std::string("\x89PNG\0\1", 6));
    std::vector<uint8_t> out;
    ASSERT_TRUE(read_whole_file(file, &out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0, 1}));
    // A limit of 5 is one below the six bytes, so the read fails and leaves the output empty.
    EXPECT_FALSE(read_whole_file(file, &out, 5));  // over the limit
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(read_whole_file(dir / "missing", &out));
    EXPECT_FALSE(read_whole_file(dir.path, &out));  // a folder
}
