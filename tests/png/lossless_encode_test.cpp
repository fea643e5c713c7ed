// Lossless encodings judged by libpng: every effort, every kind of picture,
// sequential and parallel trial forms; bytes independent of threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "encoding_fixture.h"
#include "fast_lossless.h"
#include "filter_types.h"
#include "lossless_trials.h"
#include "mirtpng.h"
#include "compute_budget.h"
#include "presets.h"
#include "trial_result.h"
#include "zopfli.h"

using namespace encoding_fixture;

namespace {

struct Encoded {
    uint8_t status = 255;
    Bytes png;
    Bytes image_after;
    file_flags ff;
};

Encoded encode_at(const Picture& p, uint8_t level, bool parallel)
{
    Encoded e;
    e.ff = analysed(p, level);
    e.ff.single_input = parallel ? 1 : 0;
    e.ff.inner_threads = parallel ? 4 : 1;
    Bytes image = p.rgba;
    if (level == 0) {
        mirtpng::State state;
        e.status = encode_lossless_fast(e.png, image, state, &e.ff);
    } else {
        e.status = encode_lossless(e.png, image, &e.ff);
    }
    e.image_after = image;
    return e;
}

std::vector<Picture> pictures()
{
    return {photo(160, 120), screenshot(160, 120), clip_art(150, 140), icon(128, 128), gray_ramp(140, 130),
            sprite_strip(16, 1200), photo(7, 5), icon(1, 1), icon(160, 160), poster(320, 300), poster(100, 90)};
}

}  // namespace

TEST(LosslessEncode, EveryEffortDecodesToTheInputWithLibpng)
{
    for (const Picture& p : pictures()) {
        for (uint8_t level : {0, 1, 2, 3, 4, 255}) {
            for (bool parallel : {false, true}) {
                SCOPED_TRACE(p.name + " " + std::to_string(p.w) + "x" + std::to_string(p.h) + " effort " +
                             std::to_string(level) + (parallel ? " parallel" : " sequential"));
                const Encoded e = encode_at(p, level, parallel);
                ASSERT_EQ(e.status, 0);
                ASSERT_EQ(e.ff.status, 0);
                ASSERT_TRUE(is_whole_png(e.png));
                Bytes decoded;
                uint32_t w = 0, h = 0;
                ASSERT_TRUE(libpng_rgba(e.png, &decoded, &w, &h));
                EXPECT_EQ(w, p.w);
                EXPECT_EQ(h, p.h);
                EXPECT_TRUE(same_visible(decoded, p.rgba));
            }
        }
    }
}

TEST(LosslessEncode, FastEncodingLeavesTheImageForLaterSteps)
{
    for (const Picture& p : {icon(160, 160), clip_art(60, 50), photo(80, 60)}) {
        for (bool parallel : {false, true}) {
            const Encoded e = encode_at(p, 0, parallel);
            ASSERT_EQ(e.status, 0);
            EXPECT_TRUE(same_visible(e.image_after, p.rgba)) << p.name;
        }
    }
}

TEST(LosslessEncode, FewColouredPaletteImageIsEncodedOnceUnfiltered)
{
    const Picture p = clip_art(150, 140);
    Encoded e = encode_at(p, 0, false);
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.ff.filter_strategy, 0);
    std::vector<uint8_t> rows;
    ASSERT_EQ(read_row_filter_types(&rows, e.png, p.h), 0);
    for (uint8_t t : rows) EXPECT_EQ(t, 0);
}

TEST(LosslessEncode, BytesDoNotDependOnThreadsSlotsOrEarlierWork)
{
    const std::vector<Picture> set = {icon(160, 160), poster(320, 300), sprite_strip(16, 1200)};
    for (uint8_t level : {0, 1, 2, 4}) {
        for (const Picture& p : set) {
            if (level == 4 && p.name != "sprite strip") continue;  // the optimiser's threads, once
            const unsigned before = compute_budget_capacity();
            compute_budget_set_capacity(1);  // no free slot: every section on the caller
            const Encoded alone = encode_at(p, level, true);
            compute_budget_set_capacity(8);
            const Encoded wide = encode_at(p, level, true);
            compute_budget_set_capacity(before);
            ASSERT_EQ(alone.status, 0);
            EXPECT_EQ(alone.png, wide.png) << p.name << " effort " << int(level);
            // Two workers at once, each having encoded something else first.
            Encoded a, b;
            std::thread t1([&] {
                (void)encode_at(photo(40, 30), level, true);
                a = encode_at(p, level, true);
            });
            std::thread t2([&] {
                (void)encode_at(clip_art(50, 50), level, true);
                b = encode_at(p, level, true);
            });
            t1.join();
            t2.join();
            EXPECT_EQ(a.png, alone.png) << p.name;
            EXPECT_EQ(b.png, alone.png) << p.name;
        }
    }
}

TEST(TrialResult, OnlyAWholePngHasASize)
{
    const Encoded e = encode_at(photo(20, 10), 1, false);
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(png_trial_size(e.png, 0), e.png.size());
    EXPECT_EQ(png_trial_size(e.png, 83), png_no_size);
    EXPECT_EQ(png_trial_size({}, 0), png_no_size);
    Bytes cut(e.png.begin(), e.png.end() - 1);
    EXPECT_EQ(png_trial_size(cut, 0), png_no_size);
    Bytes trailing = e.png;
    trailing.push_back(0);
    EXPECT_EQ(png_trial_size(trailing, 0), png_no_size);
    Bytes no_signature = e.png;
    no_signature[1] = 'X';
    EXPECT_EQ(png_trial_size(no_signature, 0), png_no_size);
    EXPECT_TRUE(png_matches_rgba(e.png, photo(20, 10).rgba, 20, 10, false));
}

#include "encode_steps.h"

TEST(TrialSections, AThrowingSectionFailsTheCallNotTheProcess)
{
    file_flags ff{};
    ff.inner_threads = 4;
    for (bool parallel : {false, true}) {
        std::atomic<int> done{0};  // the sections may run at once
        std::vector<std::function<void()>> tasks = {[&] { throw std::bad_alloc(); },
                                                    [&] { done += 1; },
                                                    [&] { throw std::runtime_error("x"); }};
        EXPECT_FALSE(run_sections(tasks, parallel, &ff));
        EXPECT_EQ(done.load(), 1);  // the other sections still ran
        EXPECT_TRUE(run_sections({[&] { done += 1; }, [&] { done += 1; }}, parallel, &ff));
        EXPECT_EQ(done.load(), 3);
    }
}

#include "lossless_road.h"

// The palette-order choice worked by hand on trial sizes: which trials are
// marked, when a slightly larger filtered trial still stands (ratio above
// 96), and the order kept when none stands.
TEST(PaletteClassTrials, OrderChoiceFromTrialSizes)
{
    constexpr uint32_t none = png_no_size;
    struct Case {
        const char* name;
        std::array<uint32_t, 4> sizes;  // P1..P4
        uint32_t best, trial_b;
        bool e_won;
        uint32_t translucent, color_count;
        // expected
        int order_from;  // -1: a preset code, else the record of that trial (0: P1's method)
        uint8_t preset;  // the code, or the one P1's method is set on (0: none)
        uint32_t best_after;
        uint8_t second_won;
        uint8_t filter;
    };
    const Case cases[] = {
        // 1100 is marked (<= 2000) but 1000 * 100 / 1100 = 90.9 <= 96: the
        // marks drop and the unfiltered settings stand, order by translucency.
        {"all larger, opaque", {1100, 1200, 1300, 1400}, 1000, 2000, false, 0, 300, -1, 4, 1000, 0, 0},
        {"all larger, 5 translucent", {1100, 1200, 1300, 1400}, 1000, 2000, false, 5, 300, -1, 0, 1000, 0, 0},
        {"all larger, 30 translucent", {1100, 1200, 1300, 1400}, 1000, 2000, false, 30, 300, -1, 3, 1000, 0, 0},
        // P2 and P3 tie at 800: both marked, the later one gives the order.
        {"equal smallest", {900, 800, 800, 850}, 1000, 2000, false, 0, 300, 2, 0, 800, 1, LFS_ENTROPY},
        // Only P1 ran: 1000 * 100 / 1020 = 98.04 > 96, so its mark stands
        // although it is larger than the best so far.
        {"slightly larger P1", {1020, none, none, none}, 1000, 2000, false, 0, 300, 0, 10, 1020, 1, LFS_ENTROPY},
        // The same with at most 96 colours: the mark drops.
        {"slightly larger, few colours", {1020, none, none, none}, 1000, 2000, false, 0, 90, -1, 4, 1000, 0, 0},
        // Nothing at or below trial B's size: no mark; nothing below the best.
        {"above trial B", {2100, 2200, none, none}, 1000, 2000, false, 0, 300, -1, 4, 1000, 0, 0},
        // A filtered trial stood: no marks, the smallest below the best wins.
        {"filtered trial stood", {990, 980, none, none}, 1000, 2000, true, 0, 300, 1, 0, 980, 1, LFS_ENTROPY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<MirtPNGPaletteOrder, 4> records{};
        records[0].method = LPO_ADJACENCY_ABOVE;
        records[1].method = LPO_ADJACENCY;
        records[2].method = LPO_ADJACENCY_LEFT;
        records[3].method = LPO_WEIGHTED_CHAIN_1;
        file_flags ff = encoding_fixture::analysed(clip_art(16, 16), 4);
        ff.best_trial_size = c.best;
        ff.trial_size_b = c.trial_b;
        ff.second_trial_won = c.e_won;
        ff.color_count = c.color_count;
        ff.stat_flat_pct = ff.stat_extreme_pct = 0;
        mirtpng::State s1;
        select_filter_strategy(LFS_ENTROPY, s1, &ff);
        MirtPNGPaletteOrder order;
        choose_palette_order(c.sizes, records, c.e_won, c.translucent, true, order, s1, &ff);

        MirtPNGPaletteOrder expected;
        if (c.order_from < 0) {
            select_palette_order(c.preset, &expected);
        } else {
            if (c.preset != 0) select_palette_order(c.preset, &expected);
            if (c.order_from == 0) expected.method = LPO_ADJACENCY_ABOVE;
            else expected = records[c.order_from];
        }
        EXPECT_EQ(order.method, expected.method);
        EXPECT_EQ(order.index_keys, expected.index_keys);
        EXPECT_EQ(order.descending, expected.descending);
        EXPECT_EQ(order.variant, expected.variant);
        EXPECT_EQ(ff.best_trial_size, c.best_after);
        EXPECT_EQ(ff.second_trial_won, c.second_won);
        EXPECT_EQ(ff.filter_strategy, c.filter);
        EXPECT_EQ(s1.encoder.filter_strategy, c.filter);
    }
}
