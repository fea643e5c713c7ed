// The road of one PNG file: its start (load, inspect, reserve memory), which
// animated files share; then, for a still picture, decode, pixel operations
// and analysis, the choice of mode, the encoding of that mode, and the output.
#include <algorithm>
#include <functional>
#include <string_view>

#include "chunk_inspect.h"
#include "chunk_walk.h"
#include "encode_steps.h"
#include "fast_lossless.h"
#include "image_stats.h"
#include "lossless_trials.h"
#include "lossy_or_lossless.h"
#include "memory_estimate.h"
#include "mirtpng.h"
#include "mode_decisions.h"
#include "output_assembly.h"
#include "pixel_ops.h"
#include "pixel_reference.h"
#include "compute_budget.h"
#include "memory_budget.h"
#include "memory_failures.h"
#include "png_optimizer.h"
#include "presets.h"
#include "profile_fit.h"
#include "record.h"
#include "resize.h"
#include "srgb.h"
#include "trial_result.h"

namespace {

// Opaque pixels for a palette image that has no tRNS chunk, whatever alpha the
// decoder produced.
void make_opaque(std::vector<uint8_t>& pixels)
{
    for (size_t i = 3; i < pixels.size(); i += 4)
        pixels[i] = 255;
}

// Decodes png to the 8-bit RGBA the road works on, a palette picture with no
// tRNS chunk opaque; the record takes the decode's status and the sides.
uint8_t decode_road_pixels(std::vector<uint8_t>& pixels, mirtpng::State& state, const std::vector<uint8_t>& png,
                           file_flags* ff)
{
    unsigned width = 0, height = 0;
    ff->status = status_byte(mirtpng::decode(pixels, width, height, state, png));
    if (ff->status != status_done) return ff->status;
    ff->width = width;
    ff->height = height;
    if (state.info_png.color.colortype == LCT_PALETTE && ff->trns_size == 0) make_opaque(pixels);
    return ff->status;
}

// A chunk that makes the pixels (IHDR, PLTE, tRNS, IDAT, IEND) whose stored
// CRC does not match its bytes. The decoder stops checking CRCs once it has skipped an ancillary
// chunk, so a damaged palette behind a gAMA chunk would decode, and the damage
// would be written back as if it were the picture.
bool critical_chunk_damaged(const std::vector<uint8_t>& png)
{
    // A chunk that overruns ends the walk: the decoder refuses it anyway.
    bool damaged = false;
    walk_png_chunks(png.data(), png.size(), [&](const MirtPNGChunkRef& c) {
        const bool pixels = !mirtpng_chunk_ancillary(c.chunk) || mirtpng_chunk_type_equals(c.chunk, "tRNS");
        damaged = pixels && mirtpng_chunk_check_crc(c.chunk);
        return !damaged;
    });
    return damaged;
}

// A palette image with an index beyond its PLTE entries: what a viewer shows
// there is undefined. Only an incomplete palette needs the look.
bool index_beyond_palette(const std::vector<uint8_t>& png, const file_flags* ff, const mirtpng::State& inspected)
{
    const MirtPNGColorMode& color = inspected.info_png.color;
    const uint32_t entries = ff->plte_size / 3;
    if (color.colortype != LCT_PALETTE || entries >= (1u << color.bitdepth)) return false;
    mirtpng::State state;
    state.decoder.color_convert = 0;
    std::vector<uint8_t> raw;
    unsigned w = 0, h = 0;
    if (mirtpng::decode(raw, w, h, state, png) != 0) return false;  // the decode proper reports it
    const uint32_t depth = color.bitdepth;
    const uint64_t count = uint64_t(w) * h;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t bit = i * depth;
        const uint32_t index = (raw[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
        if (index >= entries) return true;
    }
    return false;
}

// The analysis of the pixels and the automatic changes it asks for.
void analyze_pixels(std::vector<uint8_t>& pixels, const mirtpng::State& state, file_flags* ff)
{
    color_class_from_state(false, state, ff);
    analyze_alpha(pixels, ff);
    if (ff->color_class == color_class::palette && ff->trns_size != 0) count_palette_alpha(state, ff);
    if (ff->png_mode == png_mode::automatic && ff->nearly_opaque && !ff->flatten_to_white) flatten_alpha(pixels, ff);

    detect_gray(pixels, ff);
    decide_color_class(pixels, state, ff);
    analyze_colors(pixels, ff);
    if (ff->png_mode == png_mode::automatic && ff->stat_black_white_pct > 14) snap_black_white(pixels, ff);

    decide_keep_transparency(ff);
    adjust_color_options(ff);
    if (ff->png_mode == png_mode::automatic && ff->stat_changed_pct > 80 && ff->pixel_count > 589823)
        probe_smoothness(pixels, ff);
}

// Analysis and the pixel operations it asks for, up to the choice of mode.
// False when the file fails on the way (an "-srgb" conversion that could not
// be made: its colour chunks would go while the pixels stay unconverted).
// *resized tells whether the picture was resized; *before_resize (when
// given) the lossy mode the statistics from before the resize choose where
// the resized picture's own statistics choose another, automatic otherwise.
[[nodiscard]] bool prepare_pixels(const std::string& path, std::vector<uint8_t>& pixels, const mirtpng::State& state,
                                  file_flags* ff, bool* resized, png_mode* before_resize = nullptr)
{
    if (before_resize) *before_resize = png_mode::automatic;
    if (ff->flatten_to_white) flatten_alpha(pixels, ff);
    if (ff->gray_mode) convert_to_gray(pixels, ff);
    const file_flags requested = *ff;
    analyze_pixels(pixels, state, ff);
    *resized = false;
    if (ff->resize != 0) {
        resize_image(pixels, ff, true);
        *resized = ff->resize != 0;
    }
    const bool automatic = ff->png_mode == png_mode::automatic;
    uint16_t planned_budget = ff->palette_budget;
    const uint32_t planned_colors = ff->color_count;
    file_flags before = *ff;
    // A lossless encoding has no mode to choose and keeps the resized pixels
    // whatever the record says: it takes no second analysis, and the
    // statistics of the full picture steer its trials (a large photograph's
    // resized copy, with fewer pixels to count colours in, would otherwise
    // leave the photographic road for the slower trials of every filter).
    if (*resized && ff->png_mode != png_mode::lossless) {
        // The resized picture chooses its mode over its own statistics, as a
        // later run over it does, with no palette or transparency chunk of
        // the input (they described the pixels before the resize). The
        // resize target stays for the choice: a picture asked to shrink is
        // not left at its size by the rule that keeps few-coloured pictures
        // lossless, whose resized pixels are no longer few-coloured.
        file_flags planned = *ff;
        planned.png_mode = png_mode::palette;
        set_palette_budget(&planned);
        planned_budget = planned.palette_budget;
        file_flags again = requested;
        again.width = ff->width;
        again.height = ff->height;
        again.pixel_count = ff->pixel_count;
        again.resize = 0;
        again.plte_size = 0;
        again.trns_size = 0;
        analyze_pixels(pixels, state, &again);
        again.resize = ff->resize;
        *ff = again;
    }
    if (ff->to_srgb && !convert_png_to_srgb(path, pixels, ff)) return false;
    if (ff->sharpen != 0) sharpen_pixels(pixels, ff, false);

    if (automatic) {
        // The blends a resize makes between the picture's colours are not
        // colours of its own: few-coloured clip art stays a palette candidate.
        // Gray is left out: its few levels would make it lossless, which a
        // later run over the resized levels would not take.
        const uint32_t counted = ff->color_count;
        if (*resized && !ff->is_gray) ff->color_count = std::min(counted, planned_colors);
        choose_png_mode(pixels, ff);
        ff->color_count = counted;
        if (*resized && before_resize) {
            choose_png_mode(pixels, &before);
            const bool lossy = before.png_mode == png_mode::palette || before.png_mode == png_mode::posterize;
            if (lossy && before.png_mode != ff->png_mode) *before_resize = before.png_mode;
        }
    }
    if (*resized) {
        // The picture is at its size now; a palette keeps the budget planned
        // from the colours before the resize (the resized edges' blends are
        // not colours of their own), and the blends are reduced as far as the
        // quality allows even when they all fit it: only a palette's own
        // colours are kept whole, which a later run over the result finds.
        ff->palette_budget = planned_budget;
        ff->resize = 0;
        ff->resampled = 1;
    }
    return true;
}

// True when a later run with the options of given over png, this run's
// candidate output, keeps its visible pixels: the record it builds over them,
// its mode choice and, where that is lossy, its encoding. given is the record
// as the file's processing started.
bool later_run_keeps(const std::string& path, const file_flags& given, const std::vector<uint8_t>& png)
{
    file_flags later = given;
    later.input_size = png.size();
    mirtpng::State state;
    if (inspect_png_chunks(png, state, &later) != status_done || later.is_apng) return false;
    std::vector<uint8_t> pixels;
    if (decode_road_pixels(pixels, state, png, &later) != status_done) return false;
    const unsigned width = later.width, height = later.height;
    const std::vector<uint8_t> kept = pixels;
    bool resized = false;
    if (!prepare_pixels(path, pixels, state, &later, &resized) || resized) return false;
    // The lossless encoding starts again from the file's pixels.
    if (later.png_mode == png_mode::lossless) return true;
    std::vector<uint8_t> again;
    encode_lossy_mode(again, pixels, &later);
    return later.status == status_done && png_matches_rgba(again, kept, width, height, true);
}

// A resized picture whose statistics from before the resize choose another
// lossy mode than its own: that mode's encoding of the same pixels replaces
// output where it is smaller (a lossy result beats a lossless one by the
// margin) and a later run over it keeps its pixels, so the first run's
// decision stays the one a later run takes. chosen is the record the mode
// choice left, output and *ff the result so far. True when it replaced them.
bool try_mode_before_resize(const std::string& path, const file_flags& given, png_mode mode,
                            std::vector<uint8_t>& pixels, const file_flags& chosen, bool output_lossless,
                            std::vector<uint8_t>& output, file_flags* ff)
{
    const uint32_t output_size = ff->status == status_done ? png_trial_size(output, 0) : png_no_size;
    if (output_size == png_no_size) return false;
    file_flags rival = chosen;
    rival.png_mode = mode;
    std::vector<uint8_t> candidate;
    encode_lossy_mode(candidate, pixels, &rival);
    std::vector<uint8_t>().swap(pixels);
    const uint32_t size = rival.status == status_done ? png_trial_size(candidate, 0) : png_no_size;
    if (size == png_no_size || !profile_allows(&chosen, candidate[25])) return false;
    const bool smaller = output_lossless ? lossy_result_stands(size, output_size) : size < output_size;
    if (!smaller || !later_run_keeps(path, given, candidate)) return false;
    output.swap(candidate);
    *ff = rival;
    return true;
}

}  // namespace

bool start_png_road(const std::string& path, png_road_start* start, file_flags* ff)
{
    start->given = *ff;
    // A file larger than the process may hold is not even read.
    if (!memory_budget_admits(ff->input_size)) {
        ff->status = status_failed;
        return false;
    }
    mirtpng::load_file(start->input, path);
    // Read before the file's share is held: beside the files at work, until
    // given back or counted in that share.
    held_outside_budget beside(start->input.size());
    if (inspect_png_chunks(start->input, start->state, ff) != status_done) return false;
    // Waits here until the file's share of memory is free (before the APNG
    // road's lock, too), holding nothing meanwhile: its bytes are read again
    // once the wait ends, so that the files that run meanwhile have the memory
    // (and the address space) they would hold.
    const size_t read_size = start->input.size();
    size_t dropped_hash = 0;
    bool dropped = false;
    const auto give_back = [&] {
        dropped_hash = std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(start->input.data()), start->input.size()));
        std::vector<uint8_t>().swap(start->input);
        beside.end();
        dropped = true;
    };
    start->memory.emplace(png_memory_need(ff, start->state, read_size), give_back);
    beside.end();
    // More than the process may use even alone: the file fails, untouched.
    if (!start->memory->granted()) {
        ff->status = status_failed;
        return false;
    }
    if (dropped) {
        mirtpng::load_file(start->input, path);
        // The file changed while it waited: what was inspected is not it.
        const size_t hash = std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(start->input.data()), start->input.size()));
        if (start->input.size() != read_size || hash != dropped_hash) {
            ff->status = status_failed;
            return false;
        }
    }
    return true;
}

uint8_t optimize_still_png(const std::string& path, png_road_start& start, file_flags* ff)
{
    const file_flags& given = start.given;
    const std::vector<uint8_t>& input = start.input;
    mirtpng::State& state = start.state;
    memory_reservation& memory = *start.memory;
    // The lossless encoding holds its need without the optimiser's working
    // memory, and grows with what the optimiser finds it needs.
    const uint64_t base_for_lossless = png_lossless_base(ff, state, input.size());

    if (ff->preview_check) return ff->status;
    if (critical_chunk_damaged(input)) return ff->status = status_failed;
    if (index_beyond_palette(input, ff, state)) return ff->status = status_failed;
    // The worker computes from here on one compute slot, waited for while it
    // holds nothing a slot holder waits on (its memory share is no such thing:
    // a slot holder never waits for memory).
    const own_compute_slot compute;

    std::vector<uint8_t> pixels;
    if (decode_road_pixels(pixels, state, input, ff) != status_done) return ff->status;

    png_output_sources sources;
    std::vector<uint8_t> original;
    std::vector<uint8_t> output;
    if (ff->preview_original) {
        sources.original = &original;
        sources.original_width = ff->width;
        sources.original_height = ff->height;
        if (!ff->preview) {
            original.swap(pixels);
            return assemble_png_output(path, input, output, sources, ff);
        }
        original = pixels;
    }

    // The record as -lossless would start its analysis from.
    const bool automatic = ff->png_mode == png_mode::automatic;
    file_flags as_lossless = *ff;
    as_lossless.png_mode = png_mode::lossless;
    bool resized = false;
    png_mode before_resize = png_mode::automatic;
    if (!prepare_pixels(path, pixels, state, ff, &resized, &before_resize)) return ff->status = status_failed;
    // The second candidate of a resized picture starts from the same pixels
    // and record as the first.
    std::vector<uint8_t> second_pixels;
    const file_flags chosen = *ff;
    if (before_resize != png_mode::automatic) second_pixels = pixels;
    // to_srgb stays set only when it converted the pixels.
    sources.input_pixels_kept = !new_pixels_asked(as_lossless, resized, ff->to_srgb);

    // The pixels a lossless encoding must give back, kept apart from the
    // buffer that the encoders rewrite.
    rgba_reference reference;
    // The automatic mode's lossless encoding is the one -lossless writes at
    // the same effort. It starts again from the file: the automatic analysis
    // may have changed pixels, and it reads some statistics otherwise.
    const auto encode_as_lossless = [&](std::vector<uint8_t>& out, file_flags* lf) {
        std::vector<uint8_t> rgba;
        if (decode_road_pixels(rgba, state, input, lf) != status_done) return;
        bool rival_resized = false;
        if (!prepare_pixels(path, rgba, state, lf, &rival_resized)) {
            lf->status = status_failed;
            return;
        }
        reference = rgba_reference(rgba);
        if (lf->png_level == 0) (void)encode_lossless_fast(out, rgba, state, lf);
        else (void)encode_lossless(out, rgba, lf);
    };
    // False once the lossless encoding could not have the memory it needs:
    // the file is left as it is (the lossy result alone is not what the
    // automatic mode chooses).
    bool lossless_had_memory = true;
    const lossless_rival as_lossless_would = [&](std::vector<uint8_t>& out, file_flags* lf) {
        if (!(base_for_lossless != 0 ? memory.grow_to(base_for_lossless) : memory.grow())) {
            lossless_had_memory = false;
            lf->status = status_failed;
            return;
        }
        const optimiser_growth optimiser(memory, memory.bytes());
        // The record keeps saying which mode the analysis chose.
        const png_mode chosen = lf->png_mode;
        *lf = as_lossless;
        encode_as_lossless(out, lf);
        lf->png_mode = chosen;
    };
    if (ff->png_mode == png_mode::lossless && automatic) {
        std::vector<uint8_t>().swap(pixels);
        as_lossless_would(output, ff);
        sources.lossless_reference = &reference;
    } else if (ff->png_mode == png_mode::lossless) {
        reference = rgba_reference(pixels);
        sources.lossless_reference = &reference;
        const optimiser_growth optimiser(memory, memory.bytes());
        if (ff->png_level == 0)
            (void)encode_lossless_fast(output, pixels, state, ff);
        else
            (void)encode_lossless(output, pixels, ff);
    } else {
        // The analysis chose a lossy encoding; it must beat the lossless one.
        rgba_reference measured(pixels);
        bool lossless = false;
        (void)encode_lossy_or_lossless(output, pixels, measured, input.size(), &lossless, as_lossless_would, ff);
        if (lossless) sources.lossless_reference = &reference;
    }
    if (!lossless_had_memory) return ff->status = status_failed;

    // The second candidate and the output step decode again: the working
    // pixels go first.
    std::vector<uint8_t>().swap(pixels);
    const bool lossless_output = sources.lossless_reference != nullptr;
    if (before_resize != png_mode::automatic &&
        try_mode_before_resize(path, given, before_resize, second_pixels, chosen, lossless_output, output, ff))
        sources.lossless_reference = nullptr;

    if (ff->status == status_done) assemble_png_output(path, input, output, sources, ff);
    return ff->status;
}
