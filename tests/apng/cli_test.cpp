// The program on animated PNGs: after the start that every PNG takes, the
// dispatcher hands them to the APNG road, and a preview option leaves them
// untouched with exit code 22.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "animations.h"

using namespace apngfx;

namespace {

const std::string program = QUARN_BINARY_DIR "/core/driver/quarn";

// Runs the program with the work folder in work; returns its exit code.
int run_quarn(const std::vector<std::string>& args, const std::string& work)
{
    std::string command = "LOCALAPPDATA='" + work + "' '" + program + "'";
    for (const std::string& a : args)
        command += " '" + a + "'";
    command += " >/dev/null 2>&1";
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

TEST(ApngCli, PreviewOptionsLeaveAnimationsUntouchedWithCode22)
{
    TempDir dir, work;
    const Bytes input = build_apng(sample_animations()[0].anim);
    for (const char* option : {"-preview", "-preview-original", "-preview-check"}) {
        SCOPED_TRACE(option);
        write_file(dir / "anim.png", input);
        EXPECT_EQ(run_quarn({option, dir / "anim.png"}, work.path), 22);
        EXPECT_TRUE(read_file(dir / "anim.png") == input);
        EXPECT_EQ(work.entry_count(), 0u);
    }
}

TEST(ApngCli, LosslessRunRewritesAnimationsThatPlayTheSame)
{
    TempDir dir, work;
    std::vector<NamedAnim> samples;
    for (const NamedAnim& s : sample_animations())
        if (s.anim.depth != 16)  // refused under -lossless, as every 16-bit PNG
            samples.push_back(s);
    for (size_t i = 0; i < samples.size(); ++i)
        write_file(dir / ("a" + std::to_string(i) + ".png"), build_apng(samples[i].anim));
    EXPECT_EQ(run_quarn({"-lossless", "-png-s1", dir.path}, work.path), 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(samples[i].name);
        const Bytes input = build_apng(samples[i].anim);
        const Bytes output = read_file(dir / ("a" + std::to_string(i) + ".png"));
        EXPECT_LT(output.size(), input.size());
        EXPECT_EQ(validate_apng(output), "");
        EXPECT_EQ(compare_playback(render(input), render(output)), "");
    }
    EXPECT_EQ(work.entry_count(), 0u);
}
