/*
 * Tests QualityMatrix, which turns a quality into a 64-entry matrix for table 0 or table 1, and
 * EstimateQuality, which maps a matrix back to a quality. Fixed first rows pin the scaling and its
 * clamps, including NaN, values above 100 and values of 1 or less. A sweep checks that every entry
 * stays in 1..255. The estimate must invert the rule for each integer quality and agree with a
 * brute-force nearest-matrix search, ties included.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "sjpeg.h"

namespace {

std::vector<int> first_row(float quality, int table)
{
    uint8_t m[64];
    sjpeg::QualityMatrix(quality, table, m);
    return std::vector<int>(m, m + 8);
}

std::vector<int> all(int v) { return std::vector<int>(8, v); }

TEST(QualityRule, TellingRows)
{
    struct Case {
        float quality;
        std::vector<int> luma, chroma;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows fit a scale of 2 - q/50 above 50 and 50/q below, rounded half up. For example, 75
    // scales 51 by 0.5 to 25.5, giving 26, and 3 scales 11 by 16.67 to 183. Results clamp at 255,
    // and quality 10 turns 51 into 255.
    const Case cases[] = {
        {50, {16, 11, 10, 16, 24, 40, 51, 61}, {17, 18, 24, 47, 99, 99, 99, 99}},
        {75, {8, 6, 5, 8, 12, 20, 26, 31}, {9, 9, 12, 24, 50, 50, 50, 50}},
        {90, {3, 2, 2, 3, 5, 8, 10, 12}, {3, 4, 5, 9, 20, 20, 20, 20}},
        {10, {80, 55, 50, 80, 120, 200, 255, 255}, {85, 90, 120, 235, 255, 255, 255, 255}},
        {100, all(1), all(1)},
        {250, all(1), all(1)},
        {nan, all(1), all(1)},
        {0, all(255), all(255)},
        {-7, all(255), all(255)},
        {1, all(255), all(255)},
        {3, {255, 183, 167, 255, 255, 255, 255, 255}, all(255)},
        // 49.5 scales by 1.01, 50 by exactly 1.
        {49.5f, {16, 11, 10, 16, 24, 40, 52, 62}, {17, 18, 24, 47, 100, 100, 100, 100}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_row(c.quality, 0), c.luma) << "quality " << c.quality;
        EXPECT_EQ(first_row(c.quality, 1), c.chroma) << "quality " << c.quality;
    }
}

TEST(QualityRule, EveryEntryInRange)
{
    // Runs five qualities past each end of 0..100.
    for (int q = -5; q <= 105; ++q) {
        for (int table = 0; table < 2; ++table) {
            uint8_t m[64];
            sjpeg::QualityMatrix(float(q), table, m);
            for (int i = 0; i < 64; ++i) {
                ASSERT_GE(m[i], 1);
                ASSERT_LE(m[i], 255);
            }
        }
    }
}

TEST(QualityEstimate, InvertsTheRuleForEveryQuality)
{
    for (int table = 0; table < 2; ++table) {
        for (int q = 0; q <= 100; ++q) {
            uint8_t m[64];
            sjpeg::QualityMatrix(float(q), table, m);
            // Qualities whose matrix is the all-255 one of quality 0 come back as 0.
            const int all255_up_to = table == 0 ? 1 : 3;
            const int expected = q <= all255_up_to ? 0 : q;
            EXPECT_EQ(sjpeg::EstimateQuality(m, table), float(expected))
                << "table " << table << " quality " << q;
        }
    }
}

TEST(QualityEstimate, SpecialMatrices)
{
    struct Case {
        int fill;
        float expected;
    };
    // A matrix filled with 0 is expected to read as quality 100, the same as one filled with 1.
    const Case cases[] = {{1, 100}, {0, 100}, {255, 0}};
    for (const Case& c : cases) {
        uint8_t m[64];
        for (auto& v : m) v = uint8_t(c.fill);
        for (int table = 0; table < 2; ++table) {
            EXPECT_EQ(sjpeg::EstimateQuality(m, table), c.expected) << "fill " << c.fill;
        }
    }
}

// Brute-force oracle: the lowest quality at the smallest squared distance.
int nearest_quality(const uint8_t m[64], int table, bool* tied)
{
    // Only a strictly smaller distance replaces the best, so the lowest quality wins a tie. tied
    // is reset on each new best, so it ends true only when a later quality matched the final best.
    int64_t best = INT64_MAX;
    int result = 0;
    *tied = false;
    for (int q = 0; q <= 100; ++q) {
        uint8_t c[64];
        sjpeg::QualityMatrix(float(q), table, c);
        int64_t d = 0;
        for (int i = 0; i < 64; ++i) d += int64_t(int(c[i]) - m[i]) * (int(c[i]) - m[i]);
        if (d == best) *tied = true;
        if (d < best) {
            best = d;
            result = q;
            *tied = false;
        }
    }
    return result;
}

TEST(QualityEstimate, MatchesBruteForceIncludingTies)
{
    // Matrices halfway between neighbouring qualities (rounded both ways)
    // produce exact ties; a few random matrices cover the rest.
    int ties = 0;
    uint32_t seed = 99;
    for (int table = 0; table < 2; ++table) {
        for (int q = 0; q < 100; ++q) {
            uint8_t a[64], b[64];
            sjpeg::QualityMatrix(float(q), table, a);
            sjpeg::QualityMatrix(float(q + 1), table, b);
            for (int round_up = 0; round_up < 2; ++round_up) {
                uint8_t m[64];
                // Entry-wise mean of neighbouring qualities, once rounded down and once up.
                for (int i = 0; i < 64; ++i) m[i] = uint8_t((a[i] + b[i] + round_up) / 2);
                bool tied = false;
                const int expected = nearest_quality(m, table, &tied);
                ties += tied;
                EXPECT_EQ(sjpeg::EstimateQuality(m, table), float(expected)) << q;
            }
        }
        for (int n = 0; n < 50; ++n) {
            uint8_t m[64];
            for (auto& v : m) {
                // Linear congruential step; the top byte becomes the entry.
                seed = seed * 1664525u + 1013904223u;
                v = uint8_t(seed >> 24);
            }
            bool tied = false;
            EXPECT_EQ(sjpeg::EstimateQuality(m, table), float(nearest_quality(m, table, &tied)));
        }
    }
    // Requires that the halfway matrices produced at least one tie, so the tie rule is really
    // tested.
    EXPECT_GT(ties, 0) << "no tie was exercised";
}

}  // namespace
