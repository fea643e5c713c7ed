// Palette-class stage of the lossless trials: whether a forced gray, RGB,
// gray-alpha or RGBA encoding beats the palette, and which palette order
// compresses best with the entropy filter.
#include <algorithm>
#include <array>

#include "lossless_road.h"
#include "presets.h"
#include "profile_fit.h"
#include "size_classes.h"
#include "transparent_fill.h"
#include "trial_result.h"

namespace {

constexpr uint32_t min_valid_png = 38;  // bytes; anything shorter is no result

// Forces colour type `type` on s1 (no automatic choice).
void force_color_type(mirtpng::State& s1, MirtPNGColorType type)
{
    // Auto-conversion is switched off so the encoder keeps the colour type set below instead of
    // choosing its own; the callers switch it back on when a forced trial does not win.
    s1.encoder.auto_convert = 0;
    s1.info_png.color.colortype = type;
    s1.info_png.color.bitdepth = 8;
}

// Counts over the examined palette: its entries (at most 256), entries not fully opaque, gray
// entries (R = G = B), dark entries (R+G+B under 387), per-channel sums for the mean colour, and
// whether light entries outnumber half the palette.
struct palette_facts {
    uint32_t entries = 0;
    uint32_t translucent = 0;
    uint32_t gray = 0;
    uint32_t dark = 0;
    uint64_t sum[3] = {0, 0, 0};
    bool bright = false;
};

// A null palette counts as empty, whatever palettesize says. Bright needs at least one dark entry:
// with 10 entries and 3 dark, 7 > 5 makes it bright, while a palette with no dark entry is never
// bright.
palette_facts measure_palette(const MirtPNGColorMode& mode)
{
    palette_facts f;
    f.entries = static_cast<uint32_t>(std::min<uint64_t>(mode.palettesize, 256));
    if (!mode.palette) f.entries = 0;
    for (uint32_t i = 0; i < f.entries; ++i) {
        const uint8_t* e = mode.palette + i * 4;
        if (e[3] != 255) ++f.translucent;
        if (e[0] == e[1] && e[1] == e[2]) ++f.gray;
        if (unsigned{e[0]} + e[1] + e[2] < 387) ++f.dark;
        for (int c = 0; c < 3; ++c) f.sum[c] += e[c];
    }
    f.bright = f.dark != 0 && (f.entries - f.dark) > f.entries / 2;
    return f;
}

}  // namespace

// Gives dst the encoder settings and both colour modes of src, so a parallel trial encodes as src
// would. Returns the first nonzero error of the copies; the PNG colour mode is left uncopied when
// the raw one fails.
unsigned configure_like(mirtpng::State& dst, const mirtpng::State& src)
{
    dst.encoder = src.encoder;
    if (unsigned e = mirtpng_color_mode_copy(&dst.info_raw, &src.info_raw)) return e;
    return mirtpng_color_mode_copy(&dst.info_png.color, &src.info_png.color);
}

// Picks road.order and the new best_trial_size from the four order trials, where sizes[0] is the
// adjacency-above trial and records[1..3] are the others. Along the way it updates trial_size_b,
// trial_size_ratio and second_trial_won.
void choose_palette_order(const std::array<uint32_t, 4>& sizes, const std::array<MirtPNGPaletteOrder, 4>& records,
                          bool e_won, uint32_t translucent, bool small, MirtPNGPaletteOrder& order,
                          mirtpng::State& s1, file_flags* ff)
{
    const uint32_t t = sizes[0];
    const uint32_t best = ff->best_trial_size;
    const uint32_t m = *std::min_element(sizes.begin(), sizes.end());
    bool marked[4] = {false, false, false, false};
    bool any_mark = false;
    if (e_won) {
        select_palette_order(small ? 10 : 1, &order);
    } else {
        // The smallest valid trial, when it does not lose to trial_size_b, marks every trial of
        // that size and becomes the new trial_size_b.
        if (m > 37 && m != png_no_size && m <= ff->trial_size_b) {
            for (int k = 0; k < 4; ++k) marked[k] = sizes[k] == m;
            any_mark = true;
            ff->trial_size_b = m;
        }
        // When trial B's size exceeds the best, ratio is best as a percentage of it: best 1,000
        // and trial_size_b 1,030 give about 97.09, above 96. The second trial then counts as won,
        // unless the image has at most 96 colours or is mostly flat and extreme at a deflate level
        // above 5.
        if (static_cast<float>(ff->trial_size_b) > static_cast<float>(best)) {
            const float ratio = static_cast<float>(best) * 100.0f / static_cast<float>(ff->trial_size_b);
            ff->trial_size_ratio = ratio;
            ff->second_trial_won = ratio > 96.0f;
            const bool flat_extreme = ff->stat_flat_pct > 70 && ff->stat_extreme_pct > 65 && ff->deflate_level > 5;
            if ((ff->color_count <= 96 && ratio > 96.0f) || flat_extreme) {
                ff->second_trial_won = 0;
                any_mark = false;
            } else if (ratio > 96.0f) {
                select_palette_order(small ? 10 : 1, &order);
            } else {
                any_mark = false;
            }
        }
        if (!any_mark) std::fill(std::begin(marked), std::end(marked), false);
    }
    // Without marks, only sizes below best replace it. With marks, a marked trial wins even when
    // it is not smaller, and because the loop runs upward, the last marked trial wins a tie.
    uint32_t c = best;
    if (any_mark) {
        ff->second_trial_won = 1;
        // Setting only the method keeps the rest of order as set above, for instance by the
        // preset.
        if (t < best || marked[0]) {
            order.method = LPO_ADJACENCY_ABOVE;
            c = t;
        } else if (marked[1]) {
            order = records[1];
            c = sizes[1];
        }
    } else if (t < best) {
        order.method = LPO_ADJACENCY_ABOVE;
        c = t;
    }
    for (int k = 1; k < 4; ++k) {
        if (sizes[k] < c || marked[k]) {
            order = records[k];
            c = sizes[k];
        }
    }
    ff->best_trial_size = c;
    // When nothing won, the order is a preset chosen by the translucent entry count: 30 give
    // preset 3, 1 to 23 give preset 0, and none gives preset 4. The filter strategy is also reset
    // to 0.
    if (!any_mark && !ff->second_trial_won) {
        select_palette_order(translucent >= 24 ? 3 : translucent >= 1 ? 0 : 4, &order);
        select_filter_strategy(0, s1, ff);
    }
}

lossless_next run_palette_class_trials(lossless_road& road, bool e_won)
{
    file_flags* ff = road.ff;
    mirtpng::State& s1 = road.s1;
    const uint32_t pixels = ff->pixel_count;
    // The palette examined: trial A's in the parallel form, trial B's otherwise.
    const MirtPNGColorMode& examined = ff->parallel_trials ? road.s2.info_encoded : s1.info_encoded;
    const palette_facts facts = measure_palette(examined);
    const bool gray = ff->is_gray != 0;
    const bool transparent = ff->alpha_pct != 0;

    // 1. Forced colour types, only those the kept profile fits.
    bool to_orders = false;
    // With a full 256-entry opaque palette, a gray image goes straight to a gray final encode when
    // the profile allows it. Otherwise the forced types are skipped and only the order trials run.
    if (facts.entries == 256 && !e_won && !transparent) {
        if (gray && profile_allows(ff, LCT_GREY)) {
            ff->color_class = color_class::gray;
            force_color_type(s1, LCT_GREY);
            return lossless_next::final_encode;
        }
        to_orders = true;
    }
    if (!to_orders && !transparent) {
        const MirtPNGColorType forced = gray ? LCT_GREY : LCT_RGB;
        if ((gray || e_won) && profile_allows(ff, forced)) {
            force_color_type(s1, forced);
            // A forced result counts only when it has a valid PNG size and is strictly smaller
            // than the best so far; info_encoded is set so later steps see the new colour type.
            const uint32_t size = road.encode(road.output);
            if (size >= min_valid_png && size < ff->best_trial_size) {
                ff->best_trial_size = size;
                ff->color_class = gray ? color_class::gray : color_class::rgb;
                s1.info_encoded.colortype = gray ? LCT_GREY : LCT_RGB;
                return e_won ? lossless_next::extra_trial : lossless_next::final_encode;
            }
        }
        // Auto-conversion is switched back on for the encodes below, after a forced trial lost or
        // was not tried.
        s1.encoder.auto_convert = 1;
    } else if (!to_orders && transparent) {
        const MirtPNGColorType forced = gray ? LCT_GREY_ALPHA : LCT_RGBA;
        // Forced alpha types are tried only for small results: a best size of at most 4,095 bytes
        // and at most 16,384 pixels.
        if (ff->best_trial_size <= 4095 && pixels <= 16384 && profile_allows(ff, forced)) {
            force_color_type(s1, forced);
            select_filter_strategy(0, s1, ff);
            const uint32_t size = road.encode(road.output);
            if (size >= min_valid_png && size < ff->best_trial_size) {
                ff->best_trial_size = size;
                ff->second_trial_won = 0;
                ff->color_class = gray ? color_class::gray_alpha : color_class::rgba;
                s1.info_encoded.colortype = gray ? LCT_GREY_ALPHA : LCT_RGBA;
                return lossless_next::final_encode;
            }
        }
        s1.encoder.auto_convert = 1;
    }

    // 2. Palette statistics; without a palette R and the filter stay as they are.
    if (facts.entries == 0) return lossless_next::final_encode;
    const uint32_t n = facts.entries;
    // The translucent count is at most 256, so it fits the 16-bit field.
    ff->trns_size = static_cast<uint16_t>(facts.translucent);
    bool skip_flat_test = false;
    if (ff->keep_transparency && transparent) {
        // Large images get the palette's mean colour under their transparent pixels: 4 entries
        // with red summing to 400 give red 100. Small images instead skip the flat-image shortcut
        // below.
        if (pixels > palette_order_small_image) {
            set_transparent_rgb(road.image, static_cast<uint8_t>(facts.sum[0] / n),
                                static_cast<uint8_t>(facts.sum[1] / n), static_cast<uint8_t>(facts.sum[2] / n), ff);
        } else {
            skip_flat_test = true;
        }
    }
    // Very large flat colour images with at most 128 entries, whose second trial won, skip the
    // order trials: preset 3 with the trial-filtered strategy goes straight to the final encode.
    if (!skip_flat_test && pixels > 8959999 && n <= 128 && ff->stat_flat_pct > 69 && ff->second_trial_won && !gray) {
        select_palette_order(3, &road.order);
        select_filter_strategy(LFS_TRIAL_FILTERED, s1, ff);
        return lossless_next::final_encode;
    }

    // 3. Palette-order trials with the entropy filter and the trial compressor.
    select_filter_strategy(LFS_ENTROPY, s1, ff);
    std::array<MirtPNGPaletteOrder, 4> records{};
    records[0].method = LPO_ADJACENCY_ABOVE;
    const uint32_t t = road.encode(road.t1, records[0]);
    const uint32_t best_b = ff->trial_size_b;
    // Trials 1 and 2 run from png_level 2 and trial 3 from level 4; trial 0 always runs.
    const bool run2 = ff->png_level >= 2, run3 = ff->png_level >= 2, run4 = ff->png_level >= 4;
    if (run2) {
        select_palette_order(pixels <= palette_order_small_image ? 11 : 2, &records[1]);
        // When adjacency-above already beat trial B, trial 1 tries plain adjacency instead of its
        // preset's method.
        if (t < best_b) records[1].method = LPO_ADJACENCY;
    }
    if (run3) {
        // Exactly 80 gray entries fall in neither test: the luma walk stays and adjacency-left is
        // not tried.
        if (facts.gray > 80) records[2].method = LPO_WEIGHTED_CHAIN_2;
        else records[2].method = facts.bright ? LPO_LUMA_WALK_2 : LPO_LUMA_WALK_3;
        if (pixels <= palette_order_small_image) select_palette_order(12, &records[2]);
        if (facts.gray <= 79 && t < best_b) records[2].method = LPO_ADJACENCY_LEFT;
    }
    if (run4) {
        if (gray) {
            select_palette_order(14, &records[3]);
        } else {
            select_palette_order(pixels <= palette_order_small_image ? 13 : 11, &records[3]);
            // Large colour images without translucent entries use weighted chain 1 for trial 3
            // instead.
            if (ff->trns_size == 0 && pixels > 1048575) records[3].method = LPO_WEIGHTED_CHAIN_1;
        }
    }
    // Trials that do not run keep png_no_size, which choose_palette_order excludes as a minimum.
    // Trial 3 writes straight into road.output.
    std::array<uint32_t, 4> sizes = {t, png_no_size, png_no_size, png_no_size};
    std::vector<uint8_t>* targets[4] = {&road.t1, &road.t2, &road.t3, &road.output};
    const bool runs[4] = {true, run2, run3, run4};
    if (ff->parallel_trials) {
        // Each section has a state configured like s1 and a record of its own.
        mirtpng::State states[3];
        for (auto& s : states)
            if (configure_like(s, s1) != 0) return lossless_next::failed;
        std::vector<std::function<void()>> sections;
        const file_flags snapshot = *ff;
        for (int k = 1; k < 4; ++k) {
            if (!runs[k]) continue;
            sections.push_back([&, k] {
                file_flags own = snapshot;
                sizes[k] = png_trial_size(*targets[k], encode_image(*targets[k], road.image, own.width, own.height,
                                                                    states[k - 1], records[k], &own));
            });
        }
        // A failed section fails the whole stage.
        if (!run_sections(sections, true, ff)) return lossless_next::failed;
    } else {
        for (int k = 1; k < 4; ++k)
            if (runs[k]) sizes[k] = road.encode(*targets[k], records[k]);
    }
    // Results shorter than a valid PNG count as no result, so they never win the choice below.
    for (int k = 1; k < 4; ++k)
        if (sizes[k] < min_valid_png) sizes[k] = png_no_size;

    // 4. The order for the final encode.
    choose_palette_order(sizes, records, e_won, facts.translucent, pixels <= palette_order_small_image, road.order, s1, ff);
    return lossless_next::final_encode;
}
