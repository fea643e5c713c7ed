/*
 * Exercises the option layer of the driver: parse_option_number, the thread-count helpers,
 * init_default_flags and parse_command_line. Each test builds a default_flags with
 * init_default_flags first. It then either sets fields by hand and calls normalise_default_flags,
 * or hands an argument list to parse_command_line, which fills the flags and records where the
 * inputs stand. Tables of cases keep each rule next to its worked values.
 */
#include "driver.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

// A value is its decimal digits, whole: anything else, and anything that
// would have to be cut or wrapped to fit, is no value (-1).
TEST(OptionNumber, DigitsOnlyAndNeverWrapped)
{
    // One text and the value parse_option_number must return for it, with -1 meaning rejected.
    struct Case {
        const char* text;
        int32_t value;
    };
    // Rows pin the range: 65535 is the largest accepted value and 65536 the first rejected, and
    // leading zeros are read away ("007" gives 7). A sign, a space on either side, trailing
    // letters or an exponent each make the whole text invalid.
    const Case cases[] = {
        {"80", 80},        {"007", 7},        {"0", 0},          {"65535", 65535},   {"80abc", -1},
        {"50abc", -1},     {"", -1},          {"abc", -1},       {" 12", -1},        {"+12", -1},
        {"-1", -1},        {"12 ", -1},       {"1e2", -1},       {"65536", -1},      {"65537", -1},
        {"65560", -1},     {"2147483648", -1}, {"99999999999999999999999999999999", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_option_number(c.text), c.value) << '"' << c.text << '"';
}

TEST(ThreadCounts, InnerCountFromHardware)
{
    // Pairs of hardware count and expected inner count: results are kept within 2 to 32, so 0 and
    // 1 give 2 and 1000 gives 32.
    const std::pair<unsigned, uint8_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {7, 7}, {32, 32}, {33, 32}, {1000, 32}};
    for (auto& c : cases)
        EXPECT_EQ(inner_thread_count(c.first), c.second) << c.first;
}

TEST(ThreadCounts, ProcessLevelSetsWorkersAndInnerThreads)
{
    // The default level runs one file per CPU the process may use; the inner
    // count stays the machine's.
    struct Case {
        uint8_t level, inner_before;
        unsigned usable_cpus;
        uint8_t workers, inner_after;
    };
    // Read the rows as level, inner count before, usable CPUs, then expected workers and inner
    // count after. At level 4, workers equal the usable CPUs but no more than the inner count and
    // at least 1 (8 CPUs with inner 2 give 2, 0 CPUs give 1). Level 3 always gives 2 workers and
    // level 2 gives one worker. Levels 1 and 0 give one worker and drop the inner count to 1.
    const Case cases[] = {
        {4, 8, 8, 8, 8},  {3, 8, 8, 2, 8},  {2, 8, 8, 1, 8},   {1, 8, 8, 1, 1}, {0, 8, 8, 1, 1},
        {4, 2, 8, 2, 2},  {3, 32, 32, 2, 32}, {4, 8, 1, 1, 8}, {4, 8, 3, 3, 8}, {4, 8, 0, 1, 8},
        {3, 8, 1, 2, 8},  {4, 32, 64, 32, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << int(c.level) << ", " << c.usable_cpus << " CPUs");
        default_flags df;
        init_default_flags(&df);
        df.inner_threads = c.inner_before;
        df.process_level = c.level;
        // normalise_default_flags returns false for every row here.
        EXPECT_FALSE(normalise_default_flags(&df, c.usable_cpus));
        EXPECT_EQ(df.worker_threads, c.workers);
        EXPECT_EQ(df.inner_threads, c.inner_after);
    }
}

TEST(Options, DefaultsOfTheRun)
{
    default_flags df;
    init_default_flags(&df);
    EXPECT_EQ(df.png_enabled, 1);
    EXPECT_EQ(df.jpeg_enabled, 1);
    EXPECT_EQ(df.apng_enabled, 1);
    EXPECT_EQ(df.webp_enabled, 1);
    EXPECT_EQ(df.not_quiet, 1);
    EXPECT_EQ(df.process_level, 4);
    EXPECT_EQ(df.png_level, 255);
    EXPECT_EQ(df.jpeg_level, 255);
    EXPECT_EQ(df.quality, 90);
    EXPECT_EQ(df.quality_auto, 1);
    EXPECT_EQ(df.strip_level, 1);
    EXPECT_EQ(df.resize, 0);
    EXPECT_EQ(df.lossless, 0);
    // The inner count depends on the machine, so only its range is checked.
    EXPECT_GE(df.inner_threads, 2);
    EXPECT_LE(df.inner_threads, 32);
}

// Each row: arguments, expected outcome, and a check of the fields it sets.
TEST(Options, CommandLineTable)
{
    using V = std::vector<std::string>;
    struct Case {
        V args;
        parse_outcome outcome;
        // The check runs only when parsing gives parse_outcome::run, so error and help rows can
        // use any.
        std::function<bool(const default_flags&)> check;
    };
    auto any = [](const default_flags&) { return true; };
    // Quality takes 1 to 100, resize 24 to 4096 and process 0 to 4; a bare -q means quiet, not
    // quality. Lossless conflicts with an explicit quality in either order. Among repeats the last
    // valid one wins (-nostrip gives 0, -strip gives 2), but one invalid value fails the whole
    // line. -h ends parsing as help only when no unknown option came earlier.
    const Case cases[] = {
        {{"-q=80"}, parse_outcome::run, [](auto& d) { return d.quality == 80 && d.quality_auto == 0 && d.not_quiet == 1; }},
        {{"-q=80abc"}, parse_outcome::option_error, any},
        {{"-q=1"}, parse_outcome::run, [](auto& d) { return d.quality == 1; }},
        {{"-q=100"}, parse_outcome::run, [](auto& d) { return d.quality == 100; }},
        {{"-q=65537"}, parse_outcome::option_error, any},
        {{"-q=50abc"}, parse_outcome::option_error, any},
        {{"-resize=65560"}, parse_outcome::option_error, any},
        {{"-resize=65536"}, parse_outcome::option_error, any},
        {{"-resize=100px"}, parse_outcome::option_error, any},
        {{"-process=65540"}, parse_outcome::option_error, any},
        {{"-process=2x"}, parse_outcome::option_error, any},
        {{"-q=0"}, parse_outcome::option_error, any},
        {{"-q=101"}, parse_outcome::option_error, any},
        {{"-q="}, parse_outcome::option_error, any},
        {{"-q=abc"}, parse_outcome::option_error, any},
        // An invalid value is an error wherever it stands, also before a valid one.
        {{"-q=300", "-q=80"}, parse_outcome::option_error, any},
        {{"-q=abc", "-q=50"}, parse_outcome::option_error, any},
        {{"-resize=4097", "-resize=100"}, parse_outcome::option_error, any},
        {{"-process=9", "-process=2"}, parse_outcome::option_error, any},
        {{"-q=50", "-q=70"}, parse_outcome::run, [](auto& d) { return d.quality == 70; }},
        {{"-q=300", "-resize=100"}, parse_outcome::option_error, any},
        {{"-resize=23"}, parse_outcome::option_error, any},
        {{"-resize=4097"}, parse_outcome::option_error, any},
        {{"-resize=24"}, parse_outcome::run, [](auto& d) { return d.resize == 24; }},
        {{"-resize=4096"}, parse_outcome::run, [](auto& d) { return d.resize == 4096; }},
        {{"-process=5"}, parse_outcome::option_error, any},
        {{"-process=-1"}, parse_outcome::option_error, any},
        {{"-process=0"}, parse_outcome::run, [](auto& d) { return d.process_level == 0 && d.worker_threads == 1 && d.inner_threads == 1; }},
        {{"-process=3"}, parse_outcome::run, [](auto& d) { return d.process_level == 3 && d.worker_threads == 2; }},
        {{"-lossless", "-q=80"}, parse_outcome::option_error, any},
        {{"-q=80", "-l"}, parse_outcome::option_error, any},
        {{"-l", "-q=0"}, parse_outcome::option_error, any},
        {{"-lossless"}, parse_outcome::run, [](auto& d) { return d.lossless == 1; }},
        {{"-quiet"}, parse_outcome::run, [](auto& d) { return d.not_quiet == 0 && d.quality_auto == 1; }},
        {{"-q"}, parse_outcome::run, [](auto& d) { return d.not_quiet == 0; }},
        {{"-unknown", "-h"}, parse_outcome::option_error, any},
        {{"-h", "-unknown"}, parse_outcome::help, any},
        {{"-help"}, parse_outcome::help, any},
        {{"-Q"}, parse_outcome::option_error, any},
        {{"-"}, parse_outcome::option_error, any},
        {{"-preview-originals"}, parse_outcome::option_error, any},
        {{"-png-s5"}, parse_outcome::option_error, any},
        {{"-strip", "-nostrip"}, parse_outcome::run, [](auto& d) { return d.strip_level == 0; }},
        {{"-nostrip", "-strip"}, parse_outcome::run, [](auto& d) { return d.strip_level == 2; }},
        {{"-png-s3", "-jpg-s0", "-png-s1"}, parse_outcome::run, [](auto& d) { return d.png_level == 1 && d.jpeg_level == 0; }},
        {{"-preview", "-preview-original", "-preview-check"}, parse_outcome::run,
         [](auto& d) { return d.preview == 1 && d.preview_original == 1 && d.preview_check == 1; }},
        {{"-no-png", "-no-jpeg", "-no-apng", "-no-webp"}, parse_outcome::run,
         [](auto& d) { return !d.png_enabled && !d.jpeg_enabled && !d.apng_enabled && !d.webp_enabled; }},
        {{"-srgb", "-rotate", "-noalpha", "-notime"}, parse_outcome::run,
         [](auto& d) { return d.to_srgb && d.rotate && d.no_alpha && d.keep_mtime; }},
    };
    for (const Case& c : cases) {
        default_flags df;
        init_default_flags(&df);
        std::vector<size_t> inputs;
        const parse_outcome got = parse_command_line(c.args, &df, &inputs);
        // The arguments are joined into one line so that a failing row names itself.
        std::string joined;
        for (auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(got, c.outcome) << joined;
        if (got == parse_outcome::run) {
            EXPECT_TRUE(c.check(df)) << joined;
        }
    }
}

TEST(Options, InputPositionsInOrder)
{
    default_flags df;
    init_default_flags(&df);
    std::vector<size_t> inputs;
    // Non-option arguments, the empty string included, are inputs; -q and -l take no following
    // value, so positions 0, 2, 3 and 5 are recorded.
    const std::vector<std::string> args = {"a.png", "-q", "", "dir", "-l", "x"};
    ASSERT_EQ(parse_command_line(args, &df, &inputs), parse_outcome::run);
    EXPECT_EQ(inputs, (std::vector<size_t>{0, 2, 3, 5}));
}
