// Compressor, filter and palette-order presets of the PNG encodings, the
// palette budget, the colour class of a codec state and the parallel-trial
// decision.
#include <cmath>

#include "deflate_hooks.h"
#include "mirtpng.h"
#include "presets.h"
#include "record.h"
#include "size_classes.h"

namespace {

// Pixel thresholds shared by the presets.
constexpr uint32_t medium_image = 3686400;
constexpr uint32_t huge_image = 16777216;
constexpr uint32_t one_megapixel = 1048576;
// The one pixel count whose optimiser presets never seed its statistics.
constexpr uint32_t no_seed_pixel_count = 14999105;

}  // namespace

// Binds the deflator hook for the code and records the code and the deflator kind in ff, so later
// steps can tell which compressor the state holds.
void select_deflate_level(uint8_t code, MirtPNGState& state, file_flags* ff)
{
    state.encoder.zlibsettings.custom_deflate = png_deflate_hook(code);
    ff->deflate_level = code;
    ff->compressor_kind = compressor_kind::deflator;
}

// Binds the optimiser with its thread count taken from inner_threads and records level,
// iterations, threads and kind in ff. deflate_level is left untouched, so a value set before this
// call survives it.
void select_zopfli_compressor(uint8_t level, uint8_t iterations, MirtPNGState& state, file_flags* ff)
{
    MirtPNGOptimizerSettings& p = state.encoder.zlibsettings.optimizer;
    p.level = level;
    p.iterations = iterations;
    p.threads = ff->inner_threads;
    // Seeding is switched off only when the pixel count equals that one constant exactly; every
    // other count seeds.
    p.no_seed = ff->pixel_count == no_seed_pixel_count ? 1 : 0;
    state.encoder.zlibsettings.custom_deflate = png_deflate_zopfli;
    ff->zopfli_level = level;
    ff->zopfli_iterations = iterations;
    ff->zopfli_threads = p.threads;
    ff->compressor_kind = compressor_kind::zopfli;
}

void select_filter_strategy(uint8_t code, MirtPNGState& state, file_flags* ff)
{
    // The encoder gets only codes 3 to 13, but ff keeps the raw code. For example, code 14 gives
    // the encoder LFS_NONE while ff->filter_strategy reads 14.
    state.encoder.filter_strategy = (code >= 3 && code <= 13) ? code : uint32_t{LFS_NONE};
    ff->filter_strategy = code;
}

void select_palette_order(uint8_t code, MirtPNGPaletteOrder* order)
{
    // The lambda writes all four fields. Cases that assign only some fields directly keep the
    // others: case 1 leaves index_keys, descending and variant as they were.
    auto set = [order](uint32_t keys, uint32_t desc, uint32_t variant, uint32_t method) {
        order->index_keys = keys;
        order->descending = desc;
        order->variant = variant;
        order->method = method;
    };
    switch (code) {
    case 1: order->method = LPO_LUMA_WALK_1; break;
    case 2: set(0, 0, 0, LPO_SORT); break;
    case 3:
        order->descending = 1;
        order->variant = 0;
        order->method = LPO_NEAREST_CHAIN;
        break;
    case 4: order->method = LPO_KEEP; break;
    case 10: set(0, 1, 0, LPO_CHAIN_LUMA); break;
    case 11: set(0, 0, 2, LPO_CHAIN_LUMA); break;
    case 12: set(0, 1, 2, LPO_CHAIN_LUMA); break;
    case 13: set(0, 0, 0, LPO_CHAIN_LUMA); break;
    case 14: set(0, 0, 2, LPO_CHAIN_PLAIN); break;
    case 20: order->method = LPO_WEIGHTED_CHAIN_1; break;
    case 30: order->method = LPO_LUMA_WALK_2; break;
    // Every code not listed, such as 0 or 5, sets only the method and leaves the other fields as
    // they were.
    default: order->method = LPO_ALPHA_SPLIT; break;
    }
}

void select_filter_preset(MirtPNGState& state, file_flags* ff)
{
    const bool extra = ff->extra_trial != 0;
    // The fallback applies at effort 0 or 1, above 67,108,863 pixels, and to every class other
    // than rgb and rgba.
    const uint8_t fallback = extra ? (ff->color_class == color_class::gray_alpha ? LFS_MINSUM : LFS_INCREMENTAL_RLE)
                                   : LFS_ENTROPY;
    uint8_t code = fallback;
    const uint32_t pixels = ff->pixel_count;
    if (ff->png_level > 1 && pixels <= 67108863) {
        if (ff->color_class == color_class::rgb) {
            code = extra ? LFS_INCREMENTAL_RLE : LFS_TRIAL_RLE;
        } else if (ff->color_class == color_class::rgba) {
            // For example, an rgba image of 3,000,000 pixels at effort 2 with no extra trial
            // exceeds 2,795,584 and gets LFS_INCREMENTAL_RLE_FAST.
            code = extra ? LFS_INCREMENTAL_RLE : (pixels <= 2795584 ? LFS_TRIAL_RLE : LFS_INCREMENTAL_RLE_FAST);
        }
    }
    state.encoder.filter_strategy = code;
    ff->filter_strategy = code;
    ff->best_filter_strategy = code;
}

void select_lossy_compressor(MirtPNGState& state, file_flags* ff)
{
    const bool photo = ff->photographic != 0;
    const bool smooth = ff->smooth_gradients != 0;
    const uint32_t pixels = ff->pixel_count;
    // Preview overrides every effort level. Below it, smooth_gradients takes precedence over
    // photographic.
    if (ff->preview) return select_deflate_level(7, state, ff);
    switch (ff->png_level) {
    case 0: return select_deflate_level(smooth ? 6 : photo ? deflate_level_literals : 8, state, ff);
    case 1: return select_deflate_level(smooth ? 7 : photo ? 6 : deflate_level_medium_search, state, ff);
    case 2: return select_deflate_level(smooth ? 8 : photo ? 8 : 9, state, ff);
    case 3:
        // Effort 3 uses the optimiser only with at least 4 inner threads on more than 1,048,576
        // pixels; otherwise it uses deflator 9 or 10.
        if (ff->inner_threads >= 4 && pixels > one_megapixel) return select_zopfli_compressor(2, 1, state, ff);
        return select_deflate_level(photo ? 9 : 10, state, ff);
    // At effort 4, images up to one megapixel get 4 iterations and larger ones get 2.
    case 4: return select_zopfli_compressor(5, pixels <= one_megapixel ? 4 : 2, state, ff);
    default: return select_deflate_level(photo ? 9 : 10, state, ff);
    }
}

namespace {

void select_trial_compressor(MirtPNGState& state, file_flags* ff)
{
    const uint32_t pixels = ff->pixel_count;
    uint8_t base = 0;
    if (ff->color_class == color_class::palette) {
        base = 7;
    } else {
        // v is the two percentages summed and cut to a byte. Base 7 needs v above 90 with at most
        // 7 percent changed and at most 4095 colours, or v above 85 with more than 40 percent
        // changed; otherwise base stays 0.
        const unsigned v = static_cast<uint8_t>(ff->alpha_pct + static_cast<uint8_t>(ff->stat_flat_pct));
        if (v > 85) {
            if (v > 90 && ff->stat_changed_pct <= 7) {
                if (ff->color_count <= 4095) base = 7;
            } else if (ff->stat_changed_pct > 40) {
                base = 7;
            }
        }
    }
    // Written first because the optimiser branches below do not overwrite deflate_level, so base
    // is what those branches leave recorded.
    ff->deflate_level = base;
    const uint8_t level = ff->png_level;
    // few_colors is checked before photographic, so a photographic image with few colours takes
    // this branch.
    if (ff->few_colors) {
        if (level <= 2) return select_deflate_level(ff->photographic ? 7 : 11, state, ff);
        if (level == 3) return select_zopfli_compressor(5, 2, state, ff);
        return select_zopfli_compressor(5, 8, state, ff);
    }
    if (ff->photographic) {
        if (level <= 2) return select_deflate_level(7, state, ff);
        if (level == 3) {
            const uint8_t code = pixels <= compressor_small_image ? 11
                                 : pixels <= medium_image         ? 10
                                 : pixels <= large_image          ? 9
                                                                  : 8;
            return select_deflate_level(code, state, ff);
        }
        // Effort 4 and above: deflator 8 up to large_image, deflator 9 with three or fewer
        // threads, otherwise the optimiser with 1 iteration.
        if (pixels <= large_image) return select_deflate_level(8, state, ff);
        if (ff->inner_threads <= 3) return select_deflate_level(9, state, ff);
        return select_zopfli_compressor(5, 1, state, ff);
    }
    select_deflate_level(base, state, ff);
}

void select_final_compressor(MirtPNGState& state, file_flags* ff)
{
    const uint32_t pixels = ff->pixel_count;
    const bool palette = ff->color_class == color_class::palette;
    if (ff->preview) return select_deflate_level(7, state, ff);
    switch (ff->png_level) {
    case 0:
        // At effort 0, a palette with more than 96 colours gets medium search below 786,432 pixels
        // and level 9 above; all else gets level 8.
        if (palette && ff->color_count > 96)
            return select_deflate_level(pixels < 786432 ? deflate_level_medium_search : 9, state, ff);
        return select_deflate_level(8, state, ff);
    case 1:
        if (pixels <= compressor_small_image) return select_deflate_level(11, state, ff);
        if (pixels <= medium_image) return select_deflate_level(10, state, ff);
        // Palette images above large_image stop here at level 9 instead of the longer searches.
        if (pixels <= large_image || palette) return select_deflate_level(9, state, ff);
        return select_deflate_level(pixels <= huge_image ? deflate_level_long_search : deflate_level_medium_search,
                                    state, ff);
    case 2:
        if (pixels <= compressor_small_image) return select_deflate_level(13, state, ff);
        if (pixels <= large_image) return select_deflate_level(12, state, ff);
        if (ff->inner_threads <= 3) return select_deflate_level(10, state, ff);
        return select_zopfli_compressor(5, 2, state, ff);
    default: break;
    }
    // Effort 3 and above: the optimiser at level 5; deflate_level stays as it was.
    const bool few = ff->color_count <= 4;
    const bool won = ff->second_trial_won != 0;
    uint8_t iterations;
    // For example, at effort 3 with 200 colours and a won second trial, iterations is 4. With 4 or
    // fewer colours it is 60 whatever the trial outcome.
    if (ff->png_level == 3) {
        iterations = few ? 60 : won ? 4 : 2;
    } else if (palette) {
        // For example, a palette of 500,000 pixels with more than 4 colours and no won trial gets
        // 8 iterations; the same image at 800,000 pixels gets 10.
        if (few) iterations = 80;
        else if (pixels <= 65536) iterations = 10;
        else if (pixels < 786432) iterations = won ? 10 : 8;
        else iterations = won ? 16 : 10;
    } else {
        iterations = few ? 80 : won ? 8 : 4;
    }
    // Held across the bind so the final record keeps the deflate_level the trial selection left.
    const uint8_t kept_level = ff->deflate_level;
    select_zopfli_compressor(5, iterations, state, ff);
    ff->deflate_level = kept_level;
}

}  // namespace

void select_lossless_compressor(bool trial, MirtPNGState& state, file_flags* ff)
{
    if (trial) select_trial_compressor(state, ff);
    else select_final_compressor(state, ff);
}

void set_palette_budget(file_flags* ff)
{
    if (ff->png_mode != png_mode::palette || ff->resize == 0) return;
    // b is 1.6 times the colour count, rounded; 30 colours give 48.
    const uint32_t b = static_cast<uint32_t>(std::lround(1.6 * ff->color_count));
    const unsigned q = ff->quality;
    uint16_t budget;
    if (b <= 47) {
        // Up to 47, quality alone decides: 20 colours (b 32) at quality 87 give 168. Above 47, b
        // is used as it is, capped at 256: 100 colours at quality 80 give 160, and any quality
        // above 94 gives 256.
        budget = q > 94 ? 256 : q >= 90 ? 208 : q >= 85 ? 168 : q >= 80 ? 128 : q >= 75 ? 88 : 48;
    } else {
        budget = (b > 256 || q > 94) ? 256 : static_cast<uint16_t>(b);
    }
    ff->palette_budget = budget;
}

void color_class_from_state(bool from_encoder, const MirtPNGState& state, file_flags* ff)
{
    // The encoded colour type describes the last encode; the other comes from the PNG's own
    // header.
    const uint32_t type = from_encoder ? state.info_encoded.colortype : state.info_png.color.colortype;
    switch (type) {
    case 0: ff->color_class = color_class::gray; break;
    case 2: ff->color_class = color_class::rgb; break;
    case 3: ff->color_class = color_class::palette; break;
    case 4: ff->color_class = color_class::gray_alpha; break;
    // Any type other than 0, 2, 3 and 4, including 6, counts as rgba.
    default: ff->color_class = color_class::rgba; break;
    }
}

void decide_parallel_trials(file_flags* ff)
{
    // Bounds are inclusive: 16,385 to 16,777,216 pixels.
    bool parallel = ff->single_input && ff->inner_threads >= 2 && ff->pixel_count >= 16385 &&
                    ff->pixel_count <= huge_image;
    // Later vetoes override the size test: palette classes up to 89,999 pixels and gray images
    // never run trials in parallel.
    if (ff->color_class == color_class::palette && ff->pixel_count <= 89999) parallel = false;
    if (ff->is_gray) parallel = false;
    ff->parallel_trials = parallel ? 1 : 0;
}
