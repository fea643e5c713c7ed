/*
 * Checks init_file_flags, which builds the per-file record from the run's default_flags and the
 * file's size. The first test fixes every field's starting value. The second runs
 * parse_command_line first to show which options carry into the record's mode and quality.
 */
#include "driver.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

TEST(FileRecord, InitialValues)
{
    default_flags df;
    init_default_flags(&df);
    // Options are set away from their defaults so that the copied fields below can be told apart
    // from fixed starting values.
    df.inner_threads = 6;
    df.single_input = 1;
    df.png_level = 3;
    df.strip_level = 2;
    df.to_srgb = 1;
    df.resize = 640;
    df.rotate = 1;
    df.no_alpha = 1;
    df.preview_original = 1;
    file_flags ff;
    // Filling with 0xA5 first means any field init_file_flags leaves unwritten keeps a byte
    // pattern that matches none of the expected values.
    std::memset(&ff, 0xA5, sizeof ff);  // every field must be written
    // init_file_flags returns the record it was given.
    EXPECT_EQ(init_file_flags(&ff, df, 123456), &ff);

    // Both sizes start at the size passed in, 123456 here.
    EXPECT_EQ(ff.input_size, 123456u);
    EXPECT_EQ(ff.output_size, 123456u);
    EXPECT_EQ(ff.status, 0);
    EXPECT_EQ(ff.png_mode, png_mode::automatic);
    EXPECT_EQ(ff.quality, 90);
    EXPECT_EQ(ff.quality_auto, 1);
    EXPECT_EQ(ff.color_class, color_class::rgba);
    EXPECT_EQ(ff.compressor_kind, compressor_kind::unset);
    EXPECT_EQ(ff.color_count_limit, 8192u);
    EXPECT_EQ(ff.palette_budget, 256);
    EXPECT_EQ(ff.extra_trial_pixel_limit, 409600u);
    EXPECT_EQ(ff.changed_pct_threshold, 72);
    EXPECT_EQ(ff.zopfli_level, 5);
    EXPECT_EQ(ff.zopfli_iterations, 1);
    // The zopfli thread count follows the inner count of 6 set on the options.
    EXPECT_EQ(ff.zopfli_threads, 6);
    EXPECT_EQ(ff.inner_threads, 6);
    for (uint8_t one : {ff.dct_scale, ff.exif_orientation, ff.is_gray, ff.keep_transparency,
                        ff.single_alpha_value, ff.nearly_opaque, ff.keep_icc, ff.keep_exif})
        EXPECT_EQ(one, 1);
    for (uint8_t zero : {ff.parallel_trials, ff.channels, ff.mode_score, ff.deflate_level, ff.second_trial_won,
                         ff.extra_trial, ff.filter_strategy, ff.best_filter_strategy, ff.is_apng,
                         ff.critical_chunk_count, ff.has_icc, ff.count_colors_ignore_alpha, ff.alpha_pct,
                         ff.channel_dominance, ff.smooth_gradients, ff.few_colors, ff.photographic,
                         ff.alpha_dominant, ff.gray_mode, ff.sharpen, ff.flatten_to_white, ff.preview_tall,
                         ff.preview_wide, ff.chroma_subsampled, ff.force_write, ff.preview,
                         ff.preview_check, ff.preview_unsupported})
        EXPECT_EQ(zero, 0);
    // Wider fields are widened to uint64_t so one list can check them all against zero.
    for (uint64_t zero : {uint64_t(ff.width), uint64_t(ff.height), uint64_t(ff.pixel_count),
                          uint64_t(ff.trial_size_a), uint64_t(ff.trial_size_b), uint64_t(ff.best_trial_size),
                          uint64_t(ff.frame_count), uint64_t(ff.plte_size), uint64_t(ff.trns_size),
                          ff.non_opaque_count, ff.transparent_count, uint64_t(ff.color_count),
                          ff.stat_edge_count, ff.stat_smooth_pct, ff.stat_changed_pct, ff.stat_flat_pct,
                          ff.stat_extreme_pct, ff.stat_black_white_pct, ff.stat_tint_a_pct, ff.stat_tint_b_pct})
        EXPECT_EQ(zero, 0u);
    EXPECT_EQ(ff.trial_size_ratio, 0.0f);
    // Copied from the run's options.
    EXPECT_EQ(ff.apng_enabled, 1);
    EXPECT_EQ(ff.preview_original, 1);
    EXPECT_EQ(ff.single_input, 1);
    EXPECT_EQ(ff.png_level, 3);
    // jpeg_level was not set above, so the default of 255 comes through.
    EXPECT_EQ(ff.jpeg_level, 255);
    EXPECT_EQ(ff.strip_level, 2);
    EXPECT_EQ(ff.to_srgb, 1);
    EXPECT_EQ(ff.resize, 640);
    EXPECT_EQ(ff.rotate, 1);
    EXPECT_EQ(ff.no_alpha, 1);
}

TEST(FileRecord, ModeAndQualityFromOptions)
{
    struct Case {
        std::vector<std::string> args;
        png_mode mode;
        uint8_t quality, quality_auto;
    };
    // Either -lossless or -l selects lossless mode without touching quality; an explicit -q=80
    // sets quality to 80 and clears quality_auto.
    const Case cases[] = {
        {{}, png_mode::automatic, 90, 1},
        {{"-lossless"}, png_mode::lossless, 90, 1},
        {{"-l"}, png_mode::lossless, 90, 1},
        {{"-q=80"}, png_mode::automatic, 80, 0},
    };
    for (const Case& c : cases) {
        default_flags df;
        init_default_flags(&df);
        std::vector<size_t> inputs;
        // ASSERT stops the test if the arguments fail to parse, since the record would then be
        // built from unparsed options.
        ASSERT_EQ(parse_command_line(c.args, &df, &inputs), parse_outcome::run);
        file_flags ff;
        init_file_flags(&ff, df, 100);
        EXPECT_EQ(ff.png_mode, c.mode);
        EXPECT_EQ(ff.quality, c.quality);
        EXPECT_EQ(ff.quality_auto, c.quality_auto);
    }
}
