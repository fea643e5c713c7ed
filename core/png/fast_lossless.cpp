// Lossless encoding at the lowest effort: one encode for palette and gray
// images, a strip test for photographs, otherwise an unfiltered and an
// entropy-filtered trial at the fast compressor's short-search level.
#include <algorithm>
#include <utility>

#include "encode_steps.h"
#include "fast_lossless.h"
#include "key_color.h"
#include "presets.h"
#include "round_trip.h"
#include "transparent_fill.h"
#include "trial_result.h"

namespace {

// Starts as a failed trial (no size, status 1), so a trial whose task never assigned it still
// loses and fails.
struct fast_trial {
    uint32_t size = png_no_size;
    uint8_t status = 1;
};

// One trial on a state of its own.
fast_trial run_fast_trial(std::vector<uint8_t>& image, std::vector<uint8_t>& out, bool filtered, file_flags ff)
{
    // ff arrives by value and the state is fresh, so two trials running at once never share flags
    // or encoder settings.
    mirtpng::State state;
    if (!ff.keep_transparency || ff.single_alpha_value) state.encoder.predict_transparent = 0;
    select_deflate_level(deflate_level_short_search, state, &ff);
    MirtPNGPaletteOrder order;
    select_palette_order(4, &order);
    if (filtered) {
        // The fill changes the buffer passed in; the parallel caller passes a copy so the
        // unfiltered trial keeps the unfilled pixels.
        if (transparent_fill_wanted(&ff)) fill_transparent_from_neighbors(image, &ff);
        select_filter_strategy(LFS_ENTROPY, state, &ff);
    } else {
        select_filter_strategy(LFS_NONE, state, &ff);
    }
    const unsigned result = encode_image(out, image, ff.width, ff.height, state, order, &ff);
    return {png_trial_size(out, result), status_byte(result)};
}

// Status of the trial left in out: 0 only for a whole PNG; a failure empties out.
uint8_t trial_status(const fast_trial& trial, std::vector<uint8_t>& out)
{
    // A trial without a whole PNG reports its codec error, or 1 when the encode returned 0 yet
    // gave no usable size.
    if (trial.size != png_no_size) return 0;
    out.clear();
    return trial.status ? trial.status : 1;
}

// Records both trial sizes and leaves the smaller trial in output (the other
// one is in second); on equal sizes the trial already in output stays.
uint8_t settle_trials(const fast_trial& unfiltered, const fast_trial& filtered, bool filtered_in_output,
                      std::vector<uint8_t>& output, std::vector<uint8_t>& second, file_flags* ff)
{
    ff->trial_size_a = unfiltered.size;
    ff->trial_size_b = filtered.size;
    const fast_trial& in_output = filtered_in_output ? filtered : unfiltered;
    const fast_trial& in_second = filtered_in_output ? unfiltered : filtered;
    // Only a strictly smaller second trial wins: with 1000 bytes in output and 1000 in second,
    // output stays.
    if (in_second.size < in_output.size) {
        output.swap(second);
        return ff->status = 0;
    }
    return ff->status = trial_status(in_output, output);
}

// Picks transparent handling, then either one encode (non-photographic palette), a strip-tested
// encode (photographs) or two trials. Each path leaves ff->status set and the chosen PNG in
// output.
uint8_t fast_road(std::vector<uint8_t>& output, std::vector<uint8_t>& image, mirtpng::State& state, file_flags* ff)
{
    const uint32_t w = ff->width, h = ff->height;
    MirtPNGPaletteOrder order;
    std::vector<uint8_t> second;

    // Fully transparent pixels: only their colour may change.
    if (!ff->keep_transparency) {
        state.encoder.predict_transparent = 0;
    } else if (ff->single_alpha_value) {
        choose_key_color(image, ff);
        state.encoder.predict_transparent = 0;
        ff->keep_transparency = 0;
    } else {
        // Several transparency values: fully transparent pixels all become black (0, 0, 0) before
        // any trial.
        set_transparent_rgb(image, 0, 0, 0, ff);
    }

    // The choices below run in sequence and later ones override earlier ones. For example, a gray
    // image with 50 colours and flat < changed ends on palette order 4 and filter 0.
    if (ff->color_class == color_class::palette || ff->color_class == color_class::gray) {
        const uint64_t changed = ff->stat_changed_pct, flat = ff->stat_flat_pct;
        // Equal percentages take the Paeth branch.
        if (changed < flat) {
            select_palette_order(0, &order);
            select_filter_strategy(0, state, ff);
        } else {
            select_palette_order(2, &order);
            select_filter_strategy(LFS_PAETH, state, ff);
        }
        if (ff->is_gray && flat < changed) {
            // Gray images with more changed than flat area turn fully transparent pixels white
            // instead of black.
            if (ff->keep_transparency && !ff->single_alpha_value) set_transparent_rgb(image, 255, 255, 255, ff);
            select_palette_order(22, &order);
            select_filter_strategy(LFS_ENTROPY, state, ff);
        }
        if (ff->color_count <= 96) {
            select_palette_order(4, &order);
            select_filter_strategy(0, state, ff);
        }
        // A non-photographic palette image is settled by this single encode.
        if (ff->color_class == color_class::palette && !ff->photographic) {
            select_lossless_compressor(false, state, ff);
            return finish_encode(output, encode_image(output, image, w, h, state, order, ff), ff);
        }
    }

    if (ff->photographic) {
        // Literals only or level 8, decided on at most 128 rows.
        const std::vector<uint8_t> strip = top_rows(image, w, std::min<uint32_t>(h, 128));
        const uint32_t strip_rows = std::min<uint32_t>(h, 128);
        select_filter_strategy(LFS_ENTROPY, state, ff);
        select_deflate_level(deflate_level_literals, state, ff);
        // The literal strip goes into second and the level-7 strip into output. Both are only
        // sizes: the final encode overwrites output. A tie picks level 8.
        const uint32_t literal_size = png_trial_size(second, encode_image(second, strip, w, strip_rows, state, order, ff));
        select_deflate_level(7, state, ff);
        const uint32_t matched_size = png_trial_size(output, encode_image(output, strip, w, strip_rows, state, order, ff));
        select_deflate_level(literal_size < matched_size ? deflate_level_literals : 8, state, ff);
        return finish_encode(output, encode_image(output, image, w, h, state, order, ff), ff);
    }

    select_deflate_level(deflate_level_short_search, state, ff);
    decide_parallel_trials(ff);
    fast_trial unfiltered, filtered;
    // Serial order matters: the unfiltered trial is encoded before the fill changes image, and it
    // stays in output while the filtered one goes to second.
    if (!ff->parallel_trials) {
        select_filter_strategy(0, state, ff);
        unsigned result = encode_image(output, image, w, h, state, order, ff);
        unfiltered = {png_trial_size(output, result), status_byte(result)};
        if (transparent_fill_wanted(ff)) fill_transparent_from_neighbors(image, ff);
        if (ff->color_class == color_class::gray_alpha) {
            // A scratch buffer of its own: the unfiltered trial stays in output.
            std::vector<uint8_t> scratch;
            (void)round_trip_pixels(image, scratch, state, order, ff);
        }
        select_filter_strategy(LFS_ENTROPY, state, ff);
        result = encode_image(second, image, w, h, state, order, ff);
        filtered = {png_trial_size(second, result), status_byte(result)};
        return settle_trials(unfiltered, filtered, /*filtered_in_output=*/false, output, second, ff);
    }

    // The filtered task fills its own copy. The snapshot keeps both tasks off *ff, and each writes
    // a buffer of its own: unfiltered to second, filtered to output.
    std::vector<uint8_t> copy(image);
    const file_flags snapshot = *ff;
    const bool whole = run_sections(
        {[&] { unfiltered = run_fast_trial(image, second, false, snapshot); },
         [&] { filtered = run_fast_trial(copy, output, true, snapshot); }},
        true, ff);
    // An exception in either task fails the file with status 1 rather than 83.
    if (!whole) {
        output.clear();
        return ff->status = 1;
    }
    return settle_trials(unfiltered, filtered, /*filtered_in_output=*/true, output, second, ff);
}

}  // namespace

uint8_t encode_lossless_fast(std::vector<uint8_t>& output, std::vector<uint8_t>& image, mirtpng::State& state,
                             file_flags* ff)
{
    // fast_road's return value is dropped because it is also in ff->status. verify_result returns
    // that status when it is nonzero; otherwise it checks that output decodes to the image as
    // fast_road left it.
    return guarded_encoding(output, ff, [&] {
        fast_road(output, image, state, ff);
        return verify_result(output, image, ff);
    });
}
