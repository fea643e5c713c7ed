/*
 * Tests expand_arguments, which takes argv with the program name first and returns the other
 * arguments, with each wildcard pattern replaced by its matching paths in sorted order. A pattern
 * is kept as given when it names an existing file or matches nothing. Matches that begin with '-'
 * get a "./" prefix so they are not read as options.
 */
#include "arguments.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

TEST(Arguments, WildcardsExpandSortedOnlyWhenNoPathMatches)
{
    temp_folder dir;
    for (const char* n : {"b.png", "a.png", "c.jpg", "lit*.png"})
        write_bytes(dir / n, "x");
    const std::string d = dir.path + "/";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{d + "*.png"}, {d + "a.png", d + "b.png", d + "lit*.png"}},
        {{d + "?.jpg", "-q"}, {d + "c.jpg", "-q"}},
        {{d + "[ab].png"}, {d + "a.png", d + "b.png"}},
        {{d + "lit*.png"}, {d + "lit*.png"}},  // names an existing file
        {{d + "*.gif"}, {d + "*.gif"}},        // no match: kept
        {{"-q=*", d + "plain.png"}, {"-q=*", d + "plain.png"}},
        {{""}, {""}},
    };
    for (const Case& c : cases) {
        // argv[0] is the program name and is absent from the expected results.
        std::vector<std::string> storage = {"quarn"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // &s[0] gives writable pointers into storage, which outlives argv.
        for (std::string& s : storage)
            argv.push_back(&s[0]);
        EXPECT_EQ(expand_arguments(static_cast<int>(argv.size()), argv.data()), c.expected);
    }
}

TEST(Arguments, MatchedNamesThatLookLikeOptionsStayInputs)
{
    temp_folder dir;
    for (const char* n : {"-q.jpg", "c.jpg"})
        write_bytes(dir / n, "x");
    char was[4096];
    ASSERT_NE(getcwd(was, sizeof was), nullptr);
    // The working directory is changed so the pattern matches relative names, and restored before
    // any expectation runs.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::string pattern = "*.jpg";
    char program[] = "quarn";
    char* argv[] = {program, &pattern[0]};
    const std::vector<std::string> got = expand_arguments(2, argv);
    ASSERT_EQ(chdir(was), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"./-q.jpg", "c.jpg"}));
}
