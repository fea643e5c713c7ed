// Compressor, filter and palette-order presets as tables over effort, colour
// class and size thresholds.
#include <gtest/gtest.h>

#include <algorithm>

#include "deflate_hooks.h"
#include "mirtpng.h"
#include "pixel_fixture.h"
#include "presets.h"

namespace {

// Starts from the fixture record for a (pixels, 1) image and zeroes every flag the selectors
// branch on, so a case table only names what it varies. The 5000-colour count and two inner
// threads are what every row inherits unless it overrides them.
file_flags record(uint32_t pixels, color_class cls, uint8_t level)
{
    file_flags ff = fixture::flags_for(pixels, 1);
    ff.color_class = cls;
    ff.png_level = level;
    ff.preview = 0;
    ff.photographic = 0;
    ff.smooth_gradients = 0;
    ff.few_colors = 0;
    ff.extra_trial = 0;
    ff.second_trial_won = 0;
    ff.color_count = 5000;
    ff.alpha_pct = 0;
    ff.stat_flat_pct = 0;
    ff.stat_changed_pct = 0;
    // Some rows need four threads before the optimiser is bound. In the lossy table, level 3 at
    // 1048577 pixels binds optimiser level 2 with one iteration at four threads, but deflator 10
    // at three.
    ff.inner_threads = 2;
    return ff;
}

// What a selector bound: a deflator level (by the hook) or the optimiser.
struct Bound {
    // Stays -1 when the optimiser is bound or when no listed hook matches. bound_of overwrites it
    // only when custom_deflate equals a listed level's hook.
    int deflator = -1;  // -1: not a deflator hook
    // Left at 0 unless the optimiser is bound. So a table entry {7} reads as deflator 7 with no
    // optimiser, and {-1, 5, 2} reads as optimiser level 5 with 2 iterations.
    int zopfli_level = 0, zopfli_iterations = 0;
};

// Recovers the binding by pointer identity. custom_deflate is compared with the hook of every
// listed level and with png_deflate_zopfli, whose optimiser settings are then copied. A state
// bound to neither yields {-1, 0, 0}.
Bound bound_of(const mirtpng::State& s)
{
    Bound b;
    // There is no break, so if two listed levels returned the same hook, the later one would be
    // reported.
    for (uint8_t level : png_deflate_levels)
        if (s.encoder.zlibsettings.custom_deflate == png_deflate_hook(level)) b.deflator = level;
    if (s.encoder.zlibsettings.custom_deflate == png_deflate_zopfli) {
        const MirtPNGOptimizerSettings& p = s.encoder.zlibsettings.optimizer;
        b.zopfli_level = p.level;
        b.zopfli_iterations = p.iterations;
    }
    return b;
}

}  // namespace

// Codes missing from png_deflate_levels must fall back to level 0's hook while the record still
// keeps the raw code. For example, 255 binds hook 0, yet ff.deflate_level reads 255. Every code,
// known or not, marks the compressor as a deflator.
TEST(Presets, DeflateLevelCodesBindTheirHookAndRecordTheCode)
{
    for (int code : {0, 1, 5, 13, 14, 50, 77, 80, 88, 89, 90, 255}) {
        mirtpng::State s;
        file_flags ff = record(100, color_class::rgb, 2);
        select_deflate_level(static_cast<uint8_t>(code), s, &ff);
        const bool known =
            std::find(png_deflate_levels.begin(), png_deflate_levels.end(), code) != png_deflate_levels.end();
        EXPECT_EQ(bound_of(s).deflator, known ? code : 0) << code;
        EXPECT_EQ(ff.deflate_level, code);
        EXPECT_EQ(ff.compressor_kind, compressor_kind::deflator);
    }
}

// Codes 3 through 13 are copied into the encoder's filter_strategy and the rest leave it 0, yet
// the record always stores the code as given. For example, 15 gives encoder 0 and
// ff.filter_strategy 15.
TEST(Presets, FilterStrategyCodes)
{
    for (int code = 0; code < 20; ++code) {
        mirtpng::State s;
        file_flags ff = record(100, color_class::rgb, 2);
        select_filter_strategy(static_cast<uint8_t>(code), s, &ff);
        EXPECT_EQ(s.encoder.filter_strategy, (code >= 3 && code <= 13) ? unsigned(code) : 0u) << code;
        EXPECT_EQ(ff.filter_strategy, code);
    }
}

TEST(Presets, PaletteOrderCodesChangeOnlyTheirFields)
{
    struct Case {
        int code;
        int keys, desc, variant, method;  // -1: kept
    };
    // Each row lists the fields a code writes. For example, code 3 sets descending 1, variant 0
    // and method 2 and keeps index_keys, while 1, 4, 20, 30, 0 and 22 change only the method, with
    // 0 and 22 both setting it to 5.
    const Case cases[] = {{1, -1, -1, -1, 6},  {2, 0, 0, 0, 1},    {3, -1, 1, 0, 2},   {4, -1, -1, -1, 0},
                          {10, 0, 1, 0, 3},    {11, 0, 0, 2, 3},   {12, 0, 1, 2, 3},   {13, 0, 0, 0, 3},
                          {14, 0, 0, 2, 4},    {20, -1, -1, -1, 7}, {30, -1, -1, -1, 8}, {0, -1, -1, -1, 5},
                          {22, -1, -1, -1, 5}};
    for (const Case& c : cases) {
        MirtPNGPaletteOrder o;
        // Seeds 7, 8 and 9 are values no row writes, so a kept field shows as its seed. Method has
        // no kept case because every row names it.
        o.index_keys = 7, o.descending = 8, o.variant = 9, o.method = 3;
        select_palette_order(static_cast<uint8_t>(c.code), &o);
        EXPECT_EQ(o.index_keys, c.keys < 0 ? 7u : unsigned(c.keys)) << c.code;
        EXPECT_EQ(o.descending, c.desc < 0 ? 8u : unsigned(c.desc)) << c.code;
        EXPECT_EQ(o.variant, c.variant < 0 ? 9u : unsigned(c.variant)) << c.code;
        EXPECT_EQ(o.method, unsigned(c.method)) << c.code;
    }
}

// Pairs of rows one pixel apart pin each size threshold. Level 2 switches from incremental RLE to
// entropy at 67108864 pixels, and level 3 turns from trial RLE to fast incremental RLE above
// 2795584. Level 255 at that size, with the extra trial, gets plain incremental RLE.
TEST(Presets, FilterPresetByEffortClassAndSize)
{
    struct Case {
        uint8_t level;
        color_class cls;
        uint32_t pixels;
        bool extra;
        unsigned expected;
    };
    // The colour class also decides the outcome. At levels 1 and 4, gray-alpha with the extra
    // trial gets MINSUM where rgba or gray gets incremental RLE, and level 4 palette without it
    // gets entropy.
    const Case cases[] = {
        {0, color_class::rgb, 1000, false, LFS_ENTROPY},
        {1, color_class::rgba, 1000, true, LFS_INCREMENTAL_RLE},
        {1, color_class::gray_alpha, 1000, true, LFS_MINSUM},
        {2, color_class::rgb, 1000, false, LFS_TRIAL_RLE},
        {2, color_class::rgb, 67108863, true, LFS_INCREMENTAL_RLE},
        {2, color_class::rgb, 67108864, false, LFS_ENTROPY},
        {3, color_class::rgba, 2795584, false, LFS_TRIAL_RLE},
        {3, color_class::rgba, 2795585, false, LFS_INCREMENTAL_RLE_FAST},
        {255, color_class::rgba, 2795585, true, LFS_INCREMENTAL_RLE},
        {4, color_class::palette, 1000, false, LFS_ENTROPY},
        {4, color_class::gray_alpha, 1000, true, LFS_MINSUM},
        {4, color_class::gray, 1000, true, LFS_INCREMENTAL_RLE},
    };
    for (const Case& c : cases) {
        mirtpng::State s;
        file_flags ff = record(c.pixels, c.cls, c.level);
        ff.extra_trial = c.extra;
        // The selector must write one strategy to three places: the encoder, the record's current
        // strategy and the record's best strategy.
        select_filter_preset(s, &ff);
        EXPECT_EQ(s.encoder.filter_strategy, c.expected) << int(c.level) << " " << int(c.cls) << " " << c.pixels;
        EXPECT_EQ(ff.filter_strategy, c.expected);
        EXPECT_EQ(ff.best_filter_strategy, c.expected);
    }
}

// Bound {n} means deflator n. At level 0, a preview gets 7, smooth gradients 6, photographic 77
// and otherwise 8. At level 4, one pixel past 1048576 halves the optimiser iterations from 4 to 2.
TEST(Presets, LossyCompressor)
{
    struct Case {
        uint8_t level;
        uint32_t pixels;
        uint8_t threads;
        bool photo, smooth, preview;
        Bound expected;
    };
    // Level 255 binds 10, or 9 for photographic, even with eight threads, so it does not follow
    // level 4's optimiser rows.
    const Case cases[] = {
        {0, 1000, 2, false, false, true, {7}},     {0, 1000, 2, false, true, false, {6}},
        {0, 1000, 2, true, false, false, {77}},    {0, 1000, 2, false, false, false, {8}},
        {1, 1000, 2, false, true, false, {7}},     {1, 1000, 2, true, false, false, {6}},
        {1, 1000, 2, false, false, false, {88}},   {2, 1000, 2, true, false, false, {8}},
        {2, 1000, 2, false, false, false, {9}},    {3, 1048577, 4, false, false, false, {-1, 2, 1}},
        {3, 1048577, 3, false, false, false, {10}}, {3, 1048576, 4, true, false, false, {9}},
        {4, 1048576, 2, false, false, false, {-1, 5, 4}}, {4, 1048577, 2, false, false, false, {-1, 5, 2}},
        {255, 1000, 8, false, false, false, {10}}, {255, 1000, 8, true, false, false, {9}},
    };
    for (const Case& c : cases) {
        mirtpng::State s;
        file_flags ff = record(c.pixels, color_class::rgb, c.level);
        ff.inner_threads = c.threads;
        ff.photographic = c.photo;
        ff.smooth_gradients = c.smooth;
        ff.preview = c.preview;
        select_lossy_compressor(s, &ff);
        const Bound b = bound_of(s);
        EXPECT_EQ(b.deflator, c.expected.deflator) << int(c.level) << " " << c.pixels;
        EXPECT_EQ(b.zopfli_level, c.expected.zopfli_level);
        EXPECT_EQ(b.zopfli_iterations, c.expected.zopfli_iterations);
        // Only optimiser rows check that the kind is zopfli and that zopfli_threads copies
        // inner_threads. Deflator rows leave both unchecked.
        if (b.deflator < 0) {
            EXPECT_EQ(ff.compressor_kind, compressor_kind::zopfli);
            EXPECT_EQ(ff.zopfli_threads, c.threads);
        }
    }
}

// This is the trial pass (first argument true). At level 2, rgb with no flags binds deflator 0 and
// palette binds 7. Few colours bind 11, but few colours that are also photographic bind 7.
// Photographic rgb at level 3 steps down by size: 11 below 147456 pixels, 10 from there, then 9
// and 8 at the larger rows.
TEST(Presets, LosslessTrialCompressor)
{
    struct Case {
        uint8_t level;
        color_class cls;
        uint32_t pixels;
        bool few, photo;
        uint8_t alpha_pct, flat_pct, changed_pct;
        uint32_t colors;
        Bound expected;
        uint8_t deflate_level;
    };
    // In the stat rows one step flips the result. 4095 colours binds 7 and 4096 binds 0. With
    // alpha 40 and flat 46, changed 41 binds 7 where 40 binds 0.
    const Case cases[] = {
        {2, color_class::palette, 1000, false, false, 0, 0, 0, 5000, {7}, 7},
        {2, color_class::rgb, 1000, false, false, 0, 0, 0, 5000, {0}, 0},
        {2, color_class::rgb, 1000, false, false, 50, 45, 5, 4095, {7}, 7},   // flat, few changes, few colours
        {2, color_class::rgb, 1000, false, false, 50, 45, 5, 4096, {0}, 0},
        {2, color_class::rgb, 1000, false, false, 40, 46, 41, 9999, {7}, 7},  // 86..90, many changes
        {2, color_class::rgb, 1000, false, false, 40, 46, 40, 9999, {0}, 0},
        {2, color_class::rgb, 1000, true, false, 0, 0, 0, 5000, {11}, 11},
        {2, color_class::rgb, 1000, true, true, 0, 0, 0, 5000, {7}, 7},
        {3, color_class::rgb, 1000, true, false, 0, 0, 0, 5000, {-1, 5, 2}, 0},
        {4, color_class::rgb, 1000, true, false, 0, 0, 0, 5000, {-1, 5, 8}, 0},
        {255, color_class::rgb, 1000, true, false, 0, 0, 0, 5000, {-1, 5, 8}, 0},
        {2, color_class::rgb, 1000, false, true, 0, 0, 0, 5000, {7}, 7},
        {3, color_class::rgb, 147455, false, true, 0, 0, 0, 5000, {11}, 11},
        {3, color_class::rgb, 147456, false, true, 0, 0, 0, 5000, {10}, 10},
        {3, color_class::rgb, 3686401, false, true, 0, 0, 0, 5000, {9}, 9},
        {3, color_class::rgb, 10061585, false, true, 0, 0, 0, 5000, {8}, 8},
        {4, color_class::rgb, 10061584, false, true, 0, 0, 0, 5000, {8}, 8},
        {4, color_class::rgb, 10061585, false, true, 0, 0, 0, 5000, {-1, 5, 1}, 0},
    };
    for (const Case& c : cases) {
        mirtpng::State s;
        file_flags ff = record(c.pixels, c.cls, c.level);
        // Every trial row runs with four inner threads. At level 4, photographic rgb binds the
        // optimiser only one pixel past 10061584.
        ff.inner_threads = 4;
        ff.few_colors = c.few;
        ff.photographic = c.photo;
        ff.alpha_pct = c.alpha_pct;
        ff.stat_flat_pct = c.flat_pct;
        ff.stat_changed_pct = c.changed_pct;
        ff.color_count = c.colors;
        select_lossless_compressor(true, s, &ff);
        const Bound b = bound_of(s);
        SCOPED_TRACE(::testing::Message() << "level " << int(c.level) << " pixels " << c.pixels);
        EXPECT_EQ(b.deflator, c.expected.deflator);
        EXPECT_EQ(b.zopfli_level, c.expected.zopfli_level);
        EXPECT_EQ(b.zopfli_iterations, c.expected.zopfli_iterations);
        // deflate_level is compared only when a deflator is bound, and it must equal the level
        // that was bound.
        if (b.deflator >= 0) {
            EXPECT_EQ(ff.deflate_level, c.deflate_level);
        }
    }
}

// This is the final pass (first argument false). Level 0 palette with at least 97 colours binds 88
// below 786432 pixels and 9 from there on, while 96 colours binds 8. Level 1 rgb descends 11, 10,
// 9 with size, then 89 up to 16777216 pixels and 88 past it.
TEST(Presets, LosslessFinalCompressor)
{
    struct Case {
        uint8_t level;
        color_class cls;
        uint32_t pixels;
        uint32_t colors;
        bool won;
        uint8_t threads;
        Bound expected;
    };
    // Optimiser rows show the iteration count. At level 3, four colours get 60, a won second trial
    // gets 4, and otherwise 2. At level 4 palette, one pixel past 65536 drops 10 to 8 unless the
    // trial won. At 786432 pixels a won trial gets 16 instead of 10, and three colours get 80.
    const Case cases[] = {
        {0, color_class::rgb, 1000, 5000, false, 2, {8}},
        {0, color_class::palette, 786431, 97, false, 2, {88}},
        {0, color_class::palette, 786432, 97, false, 2, {9}},
        {0, color_class::palette, 1000, 96, false, 2, {8}},
        {1, color_class::rgb, 147455, 5000, false, 2, {11}},
        {1, color_class::rgb, 3686400, 5000, false, 2, {10}},
        {1, color_class::rgb, 10061584, 5000, false, 2, {9}},
        {1, color_class::palette, 10061585, 200, false, 2, {9}},
        {1, color_class::rgb, 16777216, 5000, false, 2, {89}},
        {1, color_class::rgb, 16777217, 5000, false, 2, {88}},
        {2, color_class::rgb, 147455, 5000, false, 2, {13}},
        {2, color_class::rgb, 10061584, 5000, false, 2, {12}},
        {2, color_class::rgb, 10061585, 5000, false, 3, {10}},
        {2, color_class::rgb, 10061585, 5000, false, 4, {-1, 5, 2}},
        {3, color_class::rgb, 1000, 4, false, 2, {-1, 5, 60}},
        {3, color_class::rgb, 1000, 5, true, 2, {-1, 5, 4}},
        {3, color_class::rgb, 1000, 5, false, 2, {-1, 5, 2}},
        {4, color_class::palette, 65537, 200, true, 2, {-1, 5, 10}},
        {4, color_class::palette, 65537, 200, false, 2, {-1, 5, 8}},
        {4, color_class::palette, 65536, 200, false, 2, {-1, 5, 10}},
        {4, color_class::palette, 786432, 200, true, 2, {-1, 5, 16}},
        {4, color_class::palette, 786432, 200, false, 2, {-1, 5, 10}},
        {4, color_class::palette, 786432, 3, false, 2, {-1, 5, 80}},
        {255, color_class::rgba, 1000, 5000, true, 2, {-1, 5, 8}},
        {255, color_class::rgba, 1000, 5000, false, 2, {-1, 5, 4}},
    };
    for (const Case& c : cases) {
        mirtpng::State s;
        file_flags ff = record(c.pixels, c.cls, c.level);
        ff.color_count = c.colors;
        ff.second_trial_won = c.won;
        ff.inner_threads = c.threads;
        // 42 is a value no row expects, so a kept level code stays visible after the call.
        ff.deflate_level = 42;
        select_lossless_compressor(false, s, &ff);
        const Bound b = bound_of(s);
        SCOPED_TRACE(::testing::Message() << "level " << int(c.level) << " class " << int(c.cls) << " pixels "
                                          << c.pixels);
        EXPECT_EQ(b.deflator, c.expected.deflator);
        EXPECT_EQ(b.zopfli_level, c.expected.zopfli_level);
        EXPECT_EQ(b.zopfli_iterations, c.expected.zopfli_iterations);
        // Rows at level 2 are left out of this check, including the four-thread optimiser row at
        // 10061585 pixels.
        if (b.deflator < 0 && c.level != 2) {
            EXPECT_EQ(ff.deflate_level, 42);  // the optimiser keeps the level code
        }
    }
    // A preview always takes deflator 7, and only one image size skips the seed statistics.
    mirtpng::State s;
    // The preview record is set at level 4.
    file_flags ff = record(1000, color_class::rgb, 4);
    ff.preview = 1;
    select_lossless_compressor(false, s, &ff);
    EXPECT_EQ(bound_of(s).deflator, 7);
    // s is reused from the preview call, and no_seed is read after each call: 0 at 14999104 pixels
    // and 1 one pixel later.
    for (uint32_t pixels : {14999104u, 14999105u}) {
        file_flags z = record(pixels, color_class::rgb, 4);
        select_lossless_compressor(false, s, &z);
        EXPECT_EQ(s.encoder.zlibsettings.optimizer.no_seed, pixels == 14999105u ? 1 : 0);
    }
}

// For 20 colours, quality steps the budget: 48 at 74, then 88 at 75, rising by 40 every five
// points to 208 at 90, and 256 at 95. At quality 80, 30 colours gets 48 and 200 colours 256. A
// resize of 0 or the lossless mode leaves the seeded 999 untouched.
TEST(Presets, PaletteBudgetOfResizedPaletteImages)
{
    struct Case {
        uint32_t colors;
        uint8_t quality;
        uint16_t resize;
        png_mode mode;
        uint16_t expected;
    };
    const Case cases[] = {
        {20, 80, 100, png_mode::palette, 128}, {30, 80, 100, png_mode::palette, 48},
        {200, 80, 100, png_mode::palette, 256}, {20, 74, 100, png_mode::palette, 48},
        {20, 75, 100, png_mode::palette, 88},  {20, 85, 100, png_mode::palette, 168},
        {20, 90, 100, png_mode::palette, 208}, {20, 95, 100, png_mode::palette, 256},
        {100, 95, 100, png_mode::palette, 256}, {100, 94, 100, png_mode::palette, 160},
        {20, 80, 0, png_mode::palette, 999},   {20, 80, 100, png_mode::lossless, 999},
    };
    for (const Case& c : cases) {
        file_flags ff = record(1000, color_class::rgb, 2);
        ff.color_count = c.colors;
        ff.quality = c.quality;
        ff.resize = c.resize;
        ff.png_mode = c.mode;
        ff.palette_budget = 999;
        set_palette_budget(&ff);
        EXPECT_EQ(ff.palette_budget, c.expected) << c.colors << " q" << int(c.quality);
    }
}

// With true, types 0, 2, 3 and 4 come through as the same numeric class, and 1, 6 and 9 all become
// 6. With false, the class follows info_png's colour type (LCT_RGB here) whatever info_encoded
// holds. The record starts as gray so each call's write can be seen.
TEST(Presets, ColorClassFromState)
{
    for (unsigned type : {0u, 2u, 3u, 4u, 6u, 1u, 9u}) {
        mirtpng::State s;
        s.info_encoded.colortype = static_cast<MirtPNGColorType>(type);
        s.info_png.color.colortype = LCT_RGB;
        file_flags ff = record(10, color_class::gray, 2);
        color_class_from_state(true, s, &ff);
        const unsigned expected = (type == 0 || type == 2 || type == 3 || type == 4) ? type : 6;
        EXPECT_EQ(static_cast<unsigned>(ff.color_class), expected);
        color_class_from_state(false, s, &ff);
        EXPECT_EQ(ff.color_class, color_class::rgb);
    }
}

// For rgb, trials run only above 16384 pixels and up to 16777216. Palette needs at least 90000.
// Turning off single_input or dropping to one thread turns trials off. The gray row with is_gray
// set stays off at 90000.
TEST(Presets, ParallelTrialDecision)
{
    struct Case {
        uint32_t pixels;
        color_class cls;
        bool single, gray;
        uint8_t threads;
        bool expected;
    };
    const Case cases[] = {
        {16384, color_class::rgb, true, false, 2, false},   {16385, color_class::rgb, true, false, 2, true},
        {16777216, color_class::rgb, true, false, 2, true}, {16777217, color_class::rgb, true, false, 2, false},
        {16385, color_class::rgb, false, false, 2, false},  {16385, color_class::rgb, true, false, 1, false},
        {89999, color_class::palette, true, false, 2, false}, {90000, color_class::palette, true, false, 2, true},
        {90000, color_class::gray, true, true, 2, false},
    };
    for (const Case& c : cases) {
        file_flags ff = record(c.pixels, c.cls, 2);
        ff.single_input = c.single;
        ff.is_gray = c.gray;
        ff.inner_threads = c.threads;
        decide_parallel_trials(&ff);
        EXPECT_EQ(ff.parallel_trials, c.expected ? 1 : 0) << c.pixels;
    }
}
