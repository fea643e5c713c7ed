// Lossless encoding at efforts above 0: trials with a quick compressor choose
// the filter strategy, palette order or colour type, and one final encode at
// the strong compressor writes the result.
#include <algorithm>
#include <new>
#include <utility>

#include "filter_types.h"
#include "key_color.h"
#include "lossless_road.h"
#include "lossless_trials.h"
#include "presets.h"
#include "round_trip.h"
#include "size_classes.h"
#include "transparent_fill.h"
#include "trial_result.h"

namespace {

constexpr uint32_t strip_pixel_limit = 16777215;

// One section of the first parallel region, on its own state and image.
uint32_t run_lossless_trial(mirtpng::State& state, std::vector<uint8_t>& image, std::vector<uint8_t>& out,
                            bool filtered, bool incremental, file_flags ff)
{
    // Each section gets its own copy of the flags, so the changes that the selectors make through
    // &ff stay inside the section. Prediction of transparent pixels is switched off where
    // transparency is dropped or every pixel has one alpha value.
    if (!ff.keep_transparency || ff.single_alpha_value) state.encoder.predict_transparent = 0;
    select_lossless_compressor(true, state, &ff);
    MirtPNGPaletteOrder order;
    // Trial A is unfiltered, with palette order 4 and strategy 0. Trials B and C first fill
    // transparent pixels from their neighbours and take order 10 on small images, else 1. C
    // differs from B only by its incremental RLE strategy.
    if (!filtered) {
        select_palette_order(4, &order);
        select_filter_strategy(0, state, &ff);
    } else {
        if (transparent_fill_wanted(&ff)) fill_transparent_from_neighbors(image, &ff);
        select_palette_order(ff.pixel_count <= palette_order_small_image ? 10 : 1, &order);
        if (incremental) state.encoder.filter_strategy = LFS_INCREMENTAL_RLE;
        else select_filter_preset(state, &ff);
    }
    return png_trial_size(out, encode_image(out, image, ff.width, ff.height, state, order, &ff));
}

}  // namespace

uint32_t lossless_road::encode(std::vector<uint8_t>& out)
{
    return encode(out, order);
}

uint32_t lossless_road::encode(std::vector<uint8_t>& out, const MirtPNGPaletteOrder& with)
{
    // This encodes road.image at ff's current width and height, so any step that swaps in a
    // decoded image must update both first.
    return png_trial_size(out, encode_image(out, image, ff->width, ff->height, s1, with, ff));
}

void lossless_road::use_row_filters_of(const std::vector<uint8_t>& png)
{
    // A list that does not cover every row is never used: the previous
    // strategy stays.
    std::vector<uint8_t> rows;
    // A list that fails to read, or has fewer or more entries than there are rows, leaves s1's
    // previous strategy in place.
    if (read_row_filter_types(&rows, png, ff->height) != 0 || rows.size() != ff->height) return;
    row_filters.swap(rows);
    s1.encoder.filter_strategy = LFS_PREDEFINED;
    // s1 points into row_filters' buffer, which the swap made the road's own; a later call swaps
    // again and points s1 at the new buffer.
    s1.encoder.predefined_filters = row_filters.data();
}

namespace {

// Few colours: the optimiser decides, then the same colour type at 8 bits.
lossless_next few_colors_road(lossless_road& road)
{
    file_flags* ff = road.ff;
    select_lossless_compressor(true, road.s1, ff);
    const uint32_t first = road.encode(road.output);
    if (first == png_no_size) return lossless_next::failed;
    std::vector<uint8_t> decoded;
    unsigned w = 0, h = 0;
    // The first result is decoded back into the image, with its dimensions, so that the 8-bit
    // encode below starts from what the optimiser wrote.
    if (mirtpng::decode(decoded, w, h, road.s1, road.output) != 0) return lossless_next::failed;
    road.image.swap(decoded);
    ff->width = w;
    ff->height = h;
    road.s1.encoder.auto_convert = 0;
    road.s1.info_raw.bitdepth = 8;
    road.s1.info_png.color.bitdepth = 8;
    const uint32_t second = road.encode(road.t1);
    // Ties go to the 8-bit encode. When the first encode wins, auto_convert is restored so that s1
    // matches the output it keeps.
    if (first < second) {
        road.s1.encoder.auto_convert = 1;
        ff->best_trial_size = first;
    } else {
        road.output.swap(road.t1);
        ff->best_trial_size = second;
    }
    ff->status = 0;
    return lossless_next::done;
}

lossless_next photographic_road(lossless_road& road)
{
    file_flags* ff = road.ff;
    road.order.method = LPO_LUMA_WALK_1;
    // Example: 5000x4000 is 20,000,000 pixels, above the limit, so the choice is made on a strip
    // of min(4000, 128) = 128 rows.
    if (ff->pixel_count > strip_pixel_limit) {
        // Literals only or the strong compressor, decided on at most 128 rows.
        const uint32_t rows = std::min<uint32_t>(ff->height, 128);
        const std::vector<uint8_t> strip = top_rows(road.image, ff->width, rows);
        select_filter_strategy(LFS_ENTROPY, road.s1, ff);
        select_deflate_level(deflate_level_literals, road.s1, ff);
        const uint32_t literal =
            png_trial_size(road.t1, encode_image(road.t1, strip, ff->width, rows, road.s1, road.order, ff));
        select_deflate_level(10, road.s1, ff);
        const uint32_t matched =
            png_trial_size(road.output, encode_image(road.output, strip, ff->width, rows, road.s1, road.order, ff));
        // On a tie the strong compressor is chosen. The whole image is then encoded once with that
        // choice and the road ends here.
        if (literal < matched) select_deflate_level(deflate_level_literals, road.s1, ff);
        else select_lossless_compressor(false, road.s1, ff);
        const uint32_t size = road.encode(road.output);
        if (size == png_no_size) return lossless_next::failed;
        ff->best_trial_size = size;
        ff->status = 0;
        return lossless_next::done;
    }
    select_filter_strategy(LFS_ENTROPY, road.s1, ff);
    select_deflate_level(deflate_level_literals, road.s1, ff);
    if (road.encode(road.t1) == png_no_size) return lossless_next::failed;
    // t1 keeps this literal encode, and the flag makes final_encode compare it with the strong
    // result.
    road.photographic_road = true;
    if (ff->png_level <= 3 || ff->pixel_count > large_image) road.use_row_filters_of(road.t1);
    return lossless_next::final_encode;
}

// Trials A and B one after the other on s1.
bool sequential_first_trials(lossless_road& road)
{
    file_flags* ff = road.ff;
    // Trial A's bytes are overwritten by trial B in output; only A's size survives.
    road.order = MirtPNGPaletteOrder();
    select_palette_order(4, &road.order);
    select_filter_strategy(0, road.s1, ff);
    ff->trial_size_a = road.encode(road.output);
    if (ff->trial_size_a == png_no_size) return false;
    color_class_from_state(true, road.s1, ff);
    if (transparent_fill_wanted(ff)) fill_transparent_from_neighbors(road.image, ff);
    select_palette_order(ff->pixel_count <= palette_order_small_image ? 10 : 1, &road.order);
    select_filter_preset(road.s1, ff);
    if (ff->color_class == color_class::gray_alpha) {
        std::vector<uint8_t> scratch;
        (void)round_trip_pixels(road.image, scratch, road.s1, road.order, ff);
    }
    ff->trial_size_b = road.encode(road.output);
    return ff->trial_size_b != png_no_size;
}

// Trials A, B and the incremental trial C in one parallel region.
bool parallel_first_trials(lossless_road& road)
{
    file_flags* ff = road.ff;
    // Trial A runs beside trial B, which fills transparent pixels in road.image itself, so A needs
    // its own copy. C also gets its own copy when it runs.
    std::vector<uint8_t> copy_a(road.image);
    road.output.clear();
    road.t1.clear();
    const bool run_c = ff->png_level >= 4 && ff->pixel_count < ff->extra_trial_pixel_limit &&
                       ff->color_class != color_class::palette && ff->color_count >= 1281 && ff->deflate_level == 0;
    std::vector<uint8_t> copy_c;
    if (run_c) copy_c = road.image;
    mirtpng::State s3, s4;
    uint32_t a = png_no_size, b = png_no_size, c = png_no_size;
    // The sections read this snapshot and never *ff, so they do not race on the shared flags.
    const file_flags snapshot = *ff;
    std::vector<std::function<void()>> sections = {
        [&] { a = run_lossless_trial(road.s2, copy_a, road.output, false, false, snapshot); },
        [&] { b = run_lossless_trial(s3, road.image, road.t1, true, false, snapshot); },
    };
    if (run_c) sections.push_back([&] { c = run_lossless_trial(s4, copy_c, road.t2, true, true, snapshot); });
    if (!run_sections(sections, true, ff)) return false;

    // With the limit at 0, the later check pixel_count < extra_trial_pixel_limit fails, so the
    // extra trial does not repeat trial C.
    ff->extra_trial_pixel_limit = 0;
    ff->trial_size_a = a;
    // Example: b = 1000 and c = 950 give trial_size_b = 950, and C's bytes move into t1, where B's
    // would otherwise stay.
    ff->trial_size_b = std::min(b, c);
    if (c < b) road.t1.swap(road.t2);
    road.order = MirtPNGPaletteOrder();
    // s1 takes the settings of the smaller trial. The filtered setting here is palette order 1
    // whatever the image size.
    if (a < ff->trial_size_b) {
        select_palette_order(4, &road.order);
        select_filter_strategy(0, road.s1, ff);
    } else {
        select_palette_order(1, &road.order);
        select_filter_preset(road.s1, ff);
    }
    // An image with at most 256 colours counts as palette class from here on.
    if (ff->color_count <= 256) ff->color_class = color_class::palette;
    return a != png_no_size && ff->trial_size_b != png_no_size;
}

lossless_next main_road(lossless_road& road)
{
    file_flags* ff = road.ff;
    select_lossless_compressor(true, road.s1, ff);
    decide_parallel_trials(ff);
    const bool whole = ff->parallel_trials ? parallel_first_trials(road) : sequential_first_trials(road);
    if (!whole) return lossless_next::failed;

    const uint32_t a = ff->trial_size_a, b = ff->trial_size_b;
    ff->second_trial_won = b < a;
    bool filtered_stands = b < a;
    // Only classes after rgb reach this. Example for palette class: a = 1000, b = 1020 gives ratio
    // 98.04 > 96, so the filtered trial stands. It does not stand where the image has at most 96
    // colours or is flat and extreme, which also clears second_trial_won.
    if (!filtered_stands && ff->color_class > color_class::rgb && a != b) {
        const float threshold = ff->color_class == color_class::palette ? 96.0f : 98.0f;
        const float ratio = static_cast<float>(a) * 100.0f / static_cast<float>(b);
        ff->trial_size_ratio = ratio;
        ff->second_trial_won = ratio > threshold;
        const bool flat_extreme = ff->stat_flat_pct > 70 && ff->stat_extreme_pct > 65 && ff->deflate_level > 5;
        if ((ff->color_count <= 96 && ratio > threshold) || flat_extreme) ff->second_trial_won = 0;
        else filtered_stands = ratio > threshold;
    }

    // The unfiltered trial stands: s1 goes back to A's settings and its size becomes the best so
    // far.
    if (!filtered_stands) {
        if ((ff->color_class == color_class::gray_alpha || ff->color_class == color_class::rgba) &&
            ff->keep_transparency)
            set_transparent_rgb(road.image, 0, 0, 0, ff);
        road.order = MirtPNGPaletteOrder();
        select_palette_order(4, &road.order);
        select_filter_strategy(0, road.s1, ff);
        ff->best_trial_size = a;
        if (ff->color_class == color_class::palette) return run_palette_class_trials(road, false);
        return lossless_next::final_encode;
    }
    if (ff->color_class == color_class::palette) {
        ff->best_trial_size = b;
        return run_palette_class_trials(road, true);
    }
    // After the parallel form t1 holds B's bytes. After the sequential form it is empty and output
    // already holds B, so nothing is swapped.
    if (road.t1.size() > 37) road.output.swap(road.t1);
    ff->best_trial_size = b;
    return lossless_next::extra_trial;
}

void extra_trial_and_row_filters(lossless_road& road)
{
    file_flags* ff = road.ff;
    // This test matches trial C's own test; after the parallel form the zeroed limit always fails
    // it.
    if (ff->png_level >= 4 && ff->pixel_count < ff->extra_trial_pixel_limit && ff->color_count >= 1281 &&
        ff->deflate_level == 0) {
        ff->extra_trial = 1;
        select_filter_preset(road.s1, ff);
        const uint32_t size = road.encode(road.t1);
        // A strictly smaller extra trial replaces the output and becomes both the best size and
        // trial B's size.
        if (size < ff->best_trial_size) {
            road.output.swap(road.t1);
            ff->best_filter_strategy = ff->filter_strategy;
            ff->trial_size_b = ff->best_trial_size = size;
        }
        road.t1.clear();
    } else {
        ff->extra_trial = 0;
    }
    // The row filters come from whichever encode is now in output.
    road.use_row_filters_of(road.output);
    if (ff->color_class == color_class::rgba && ff->alpha_pct > 2 && ff->keep_transparency) {
        // The trial's colours for transparent pixels go with its filters.
        std::vector<uint8_t> decoded;
        unsigned w = 0, h = 0;
        mirtpng::State reader;
        // If the decode fails, the image keeps its own transparent colours and only the filters
        // carry over.
        if (mirtpng::decode(decoded, w, h, reader, road.output) == 0) {
            road.image.swap(decoded);
            ff->width = w;
            ff->height = h;
        }
    }
}

lossless_next final_encode(lossless_road& road)
{
    file_flags* ff = road.ff;
    select_lossless_compressor(false, road.s1, ff);
    uint32_t size = road.encode(road.output);
    if (size == png_no_size) return lossless_next::failed;
    // For palette class where the filtered trial won and stat_changed_pct is above 49, a literal
    // encode with the strong encode's row filters is tried. It is kept only if strictly smaller.
    if (ff->second_trial_won && ff->color_class == color_class::palette && ff->stat_changed_pct > 49) {
        select_deflate_level(deflate_level_literals, road.s1, ff);
        road.use_row_filters_of(road.output);
        const uint32_t literal = road.encode(road.t1);
        if (literal < size) {
            road.output.swap(road.t1);
            size = literal;
        }
    }
    if (road.photographic_road) {
        // t1 still holds photographic_road's literal encode; its size is measured from the bytes
        // themselves.
        const uint32_t literal = png_trial_size(road.t1, 0);
        if (literal < size) {
            road.output.swap(road.t1);
            size = literal;
        }
    }
    ff->best_trial_size = size;
    ff->status = 0;
    return lossless_next::done;
}

lossless_next run_road(lossless_road& road)
{
    file_flags* ff = road.ff;
    if (ff->keep_transparency) {
        // A single alpha value outside palette class becomes a key colour, after which the road
        // treats the image as opaque. Otherwise, transparent pixels get black RGB.
        if (ff->single_alpha_value && ff->color_class != color_class::palette) {
            choose_key_color(road.image, ff);
            road.s1.encoder.predict_transparent = 0;
            ff->keep_transparency = 0;
        } else {
            set_transparent_rgb(road.image, 0, 0, 0, ff);
        }
    } else {
        road.s1.encoder.predict_transparent = 0;
    }

    lossless_next next;
    if (ff->few_colors) {
        road.order = MirtPNGPaletteOrder();
        select_palette_order(4, &road.order);
        select_filter_strategy(0, road.s1, ff);
        // Above effort 2 with more than 4 colours, the few-colours road decides; otherwise
        // photographic images take their own road and others go straight to the final encode.
        if (ff->png_level > 2 && ff->color_count > 4) next = few_colors_road(road);
        else next = ff->photographic ? photographic_road(road) : lossless_next::final_encode;
    } else if (ff->photographic) {
        next = photographic_road(road);
    } else {
        next = main_road(road);
    }
    // The stages chain: extra_trial leads to final_encode, which leads to done or failed.
    if (next == lossless_next::extra_trial) {
        extra_trial_and_row_filters(road);
        next = lossless_next::final_encode;
    }
    if (next == lossless_next::final_encode) next = final_encode(road);
    return next;
}

}  // namespace

uint8_t encode_lossless(std::vector<uint8_t>& output, std::vector<uint8_t>& image, file_flags* ff)
{
    lossless_next next;
    try {
        lossless_road road(output, image, ff);
        // The road and its buffers are destroyed before output is examined. Any std::exception
        // thrown inside becomes a failure.
        next = run_road(road);
    } catch (const std::exception&) {
        next = lossless_next::failed;
    }
    // Even a done result is rejected if its bytes do not give a size.
    if (next != lossless_next::done || png_trial_size(output, 0) == png_no_size) {
        // The image stays as it is for whatever the caller does next.
        output.clear();
        return ff->status = 1;
    }
    ff->status = 0;
    // The status returned is what guarded_encoding makes of verify_result, which checks output
    // against the image.
    return guarded_encoding(output, ff, [&] { return verify_result(output, image, ff); });
}
