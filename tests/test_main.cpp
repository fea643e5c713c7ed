// The main of every test program: each test runs with folders of its own for
// the work folder, the cache and the home folder, so that the previews and
// work files of the roads, and of every program a test runs (which inherits
// the environment), land there and go with the test, never in the user's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

class own_folders : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-test-home-XXXXXX";
        if (!mkdtemp(&pattern[0])) {
            std::perror("no folder for the test");
            std::abort();
        }
        folder_ = pattern;
        std::error_code ec;
        std::filesystem::create_directory(folder_ + "/work", ec);
        std::filesystem::create_directory(folder_ + "/home", ec);
        set("LOCALAPPDATA", folder_ + "/work");
        set("XDG_CACHE_HOME", folder_ + "/cache");
        set("HOME", folder_ + "/home");
    }

    void OnTestEnd(const testing::TestInfo&) override
    {
        for (const saved_variable& v : saved_) {
            if (v.value)
                setenv(v.name, v.value->c_str(), 1);
            else
                unsetenv(v.name);
        }
        saved_.clear();
        std::error_code ec;
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(folder_, ec);
    }

private:
    struct saved_variable {
        const char* name;
        std::optional<std::string> value;
    };

    void set(const char* name, const std::string& value)
    {
        const char* before = std::getenv(name);
        saved_.push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
        setenv(name, value.c_str(), 1);
    }

    std::string folder_;
    std::vector<saved_variable> saved_;
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new own_folders);
    return RUN_ALL_TESTS();
}
