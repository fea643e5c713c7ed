#include "platform.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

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
        std::vector<std::string> storage = {"quarn"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage)
            argv.push_back(&s[0]);
        EXPECT_EQ(expand_arguments(static_cast<int>(argv.size()), argv.data()), c.expected);
    }
}
