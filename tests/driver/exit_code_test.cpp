/*
 * Checks choose_exit_code against a table whose rows give the not_quiet flag, the input count, the
 * hard-failure flag, the combined result bits, the unsupported-preview flag and the expected code.
 */
#include "driver.h"

#include <gtest/gtest.h>

TEST(ExitCode, FirstMatchingRowWins)
{
    struct Case {
        bool not_quiet;
        uint32_t inputs;
        bool hard;
        uint32_t result;
        bool preview_unsupported;
        int code;
    };
    // Rows show a quiet run over three inputs with result bits 1 and 4 exiting with 5, and an
    // unsupported preview giving 22 when the result is 0.
    const Case cases[] = {
        {true, 0, false, 0, false, 1},   // options only
        {false, 0, false, 0, false, 0},  // options only, quiet
        {true, 0, true, 3, true, 1},
        {true, 1, true, 3, false, 2},    // the single input failed with status 3
        {false, 1, true, 3, false, 3},   // same, quiet: the status itself
        {true, 2, false, 1, false, 1},
        {true, 2, false, 0, true, 22},
        {true, 2, false, 1, true, 1},
        {false, 2, true, 5, true, 22},
        {false, 3, false, 1 | 4, false, 5},
        {true, 1, false, 0, false, 0},
        {false, 1, false, 0, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_exit_code(c.not_quiet, c.inputs, c.hard, c.result, c.preview_unsupported), c.code)
            << c.not_quiet << ' ' << c.inputs << ' ' << c.hard << ' ' << c.result << ' ' << c.preview_unsupported;
}
