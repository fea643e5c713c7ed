// APNG road: the animation is decoded, stacked into one tall image that the
// PNG optimiser analyses and reduces, split, merged and colour-reduced, and
// written again with per-frame difference rectangles. The input is replaced
// only by a strictly smaller result that plays back the same frames.

#include <cstring>
#include <mutex>
#include <new>

#include "apng.h"
#include "image_stats.h"
#include "lossy_or_lossless.h"
#include "mirtpng.h"
#include "mode_decisions.h"
#include "output_assembly.h"
#include "palette_encode.h"
#include "pixel_ops.h"
#include "pixel_reference.h"
#include "compute_budget.h"
#include "file_probes.h"
#include "memory_failures.h"
#include "work_folder.h"
#include "posterize.h"
#include "presets.h"
#include "profile_fit.h"
#include "record.h"
#include "resize.h"
#include "srgb.h"
#include "transparent_fill.h"
#include "trial_result.h"

namespace {

// Digest of one frame as a viewer shows it: 8-bit RGBA with every fully
// transparent pixel counted as transparent black, unless the colours under
// transparent pixels are kept (whole): then every byte counts.
struct frame_digest {
    uint64_t a = 0, b = 0;
    bool operator==(const frame_digest& o) const { return a == o.a && b == o.b; }
};

struct digest_builder {
    uint64_t a = 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full;
    void add(uint32_t v)
    {
        a = (a ^ v) * 0x100000001B3ull;
        b = (b + v + (b << 6) + (b >> 2)) * 0xFF51AFD7ED558CCDull;
    }
    frame_digest done() const { return {a ^ (a >> 29), b ^ (b >> 31)}; }
};

uint32_t rgba_value(uint8_t r, uint8_t g, uint8_t b, uint8_t a, bool whole)
{
    return a == 0 && !whole ? 0 : (uint32_t(r) << 24) | (uint32_t(g) << 16) | (uint32_t(b) << 8) | a;
}

frame_digest digest_apng_frame(const apng_frame& f, bool whole)
{
    digest_builder d;
    const size_t n = size_t(f.width) * f.height;
    const uint8_t* p = f.pixels.data();
    for (size_t i = 0; i < n; ++i, p += f.bytes_per_pixel) {
        switch (f.color_type) {
        case 0: {
            bool key = f.trns_count != 0 && p[0] == f.trns[1];
            d.add(rgba_value(p[0], p[0], p[0], key ? 0 : 255, whole));
            break;
        }
        case 2: {
            bool key = f.trns_count != 0 && p[0] == f.trns[1] && p[1] == f.trns[3] && p[2] == f.trns[5];
            d.add(rgba_value(p[0], p[1], p[2], key ? 0 : 255, whole));
            break;
        }
        case 3: {
            uint8_t i8 = p[0];
            uint8_t a = int32_t(i8) < f.trns_count ? f.trns[i8] : 255;
            if (int32_t(i8) < f.palette_count)
                d.add(rgba_value(f.palette[i8][0], f.palette[i8][1], f.palette[i8][2], a, whole));
            else
                d.add(rgba_value(0, 0, 0, 255, whole));  // out of the palette: never matches a decoded pixel
            break;
        }
        case 4: d.add(rgba_value(p[0], p[0], p[0], p[1], whole)); break;
        default: d.add(rgba_value(p[0], p[1], p[2], p[3], whole)); break;
        }
    }
    return d.done();
}

frame_digest digest_loaded_frame(const loaded_frame& f, bool whole)
{
    digest_builder d;
    const uint8_t* p = f.pixels.data();
    for (size_t i = 0, n = size_t(f.width) * f.height; i < n; ++i, p += 4)
        d.add(rgba_value(p[0], p[1], p[2], p[3], whole));
    return d.done();
}

struct expected_frame {
    frame_digest digest;
    uint32_t delay_num, delay_den;
};

// Plays the written animation back and compares every frame, its delay, the
// hidden default image and the play count with what was meant to be written.
bool verify_written(const std::string& path, const std::vector<expected_frame>& expected, uint32_t hidden,
                    uint32_t num_plays, bool whole)
{
    std::vector<loaded_frame> played;
    uint32_t plays = num_plays;
    int result = load_apng_frames(path, &played, &plays);
    if (result == apng_load_nothing || played.size() != expected.size())
        return false;
    if (expected.size() > 1 && ((result == apng_load_hidden_first) != (hidden == 1) || plays != num_plays))
        return false;
    for (size_t i = 0; i < played.size(); ++i) {
        if (!(digest_loaded_frame(played[i], whole) == expected[i].digest))
            return false;
        bool animated_frame = expected.size() > 1 && i >= hidden;
        if (animated_frame &&
            (played[i].delay_num != expected[i].delay_num || played[i].delay_den != expected[i].delay_den))
            return false;
    }
    return true;
}

// Builds what a lossless result must play back: per written frame the digest
// of the input frames it stands for (all equal) and their delays summed as the
// merge sums them. first_sources[j] is the first input frame of written frame
// j. False when a run holds input frames that differ or a sum does not fit.
bool expected_from_input(const std::vector<frame_digest>& input, const std::vector<frame_delay>& delays,
                         const std::vector<uint32_t>& first_sources, std::vector<expected_frame>* expected)
{
    const size_t n = first_sources.size();
    if (n == 0 || first_sources[0] != 0)
        return false;
    expected->resize(n);
    for (size_t j = 0; j < n; ++j) {
        const size_t begin = first_sources[j];
        const size_t end = j + 1 < n ? first_sources[j + 1] : input.size();
        if (begin >= end || end > input.size())
            return false;
        expected_frame& e = (*expected)[j];
        e = {input[begin], delays[begin].num, delays[begin].den};
        for (size_t k = begin + 1; k < end; ++k)
            if (!(input[k] == e.digest) ||
                !sum_delays(e.delay_num, e.delay_den, delays[k].num, delays[k].den, &e.delay_num, &e.delay_den))
                return false;
    }
    return true;
}

}  // namespace

namespace {

// Encodes the stacked image; a failed encode leaves out empty.
unsigned encode_stack(std::vector<uint8_t>& out, const std::vector<uint8_t>& image, mirtpng::State& state,
                      const MirtPNGPaletteOrder& order, const file_flags* ff)
{
    out.clear();
    keep_transparent_colors(state, ff);
    const unsigned error = mirtpng::encode(out, image, ff->width, ff->height, state, order);
    if (error)
        out.clear();
    return error;
}

// What every encoding of one animation starts from.
struct animation_source {
    const std::string& path;
    const std::vector<frame_delay>& delays;
    const std::vector<frame_digest>& input_digests;  // of the input pixels (visible, or whole)
    uint32_t frame_count, hidden, num_plays;
    bool pixels_changed;  // by an option's or the automatic road's pixel operation before the encoding
    unnamed_work_file& work;
};

// A codec state that encodes as the given one does: its settings and header.
bool copy_codec_state(const mirtpng::State& from, mirtpng::State* to)
{
    to->decoder = from.decoder;
    to->encoder = from.encoder;
    return mirtpng_color_mode_copy(&to->info_raw, &from.info_raw) == 0 &&
           mirtpng_info_copy(&to->info_png, &from.info_png) == 0;
}

// Encodes the stacked image by ff's png_mode, splits, merges and reduces the
// frames and writes the animation; the finished, played-back file goes to
// *result. image and scratch are used up. Returns ff->status.
uint8_t encode_animation(const animation_source& src, std::vector<uint8_t>& image, mirtpng::State& state,
                         std::vector<uint8_t>& scratch, file_flags* ff, std::vector<uint8_t>* result);

// Replaces *result by the input's own frames with only the kept chunks when
// that is smaller and plays back every input frame, its delay, the hidden
// default image and the play count.
void keep_own_frames_if_smaller(const animation_source& src, const file_flags* ff, std::vector<uint8_t>* result)
{
    std::vector<uint8_t> input, own;
    mirtpng::load_file(input, src.path);
    if (!input_with_kept_chunks(input, true, ff, &own) || own.size() >= result->size())
        return;
    std::vector<uint32_t> every_frame(src.input_digests.size());
    for (uint32_t i = 0; i < every_frame.size(); ++i)
        every_frame[i] = i;
    std::vector<expected_frame> expected;
    if (!expected_from_input(src.input_digests, src.delays, every_frame, &expected) || !src.work.write(own) ||
        !verify_written(src.work.path(), expected, src.hidden, src.num_plays, transparent_colors_kept(ff)))
        return;
    result->swap(own);
}

uint8_t run_apng_road(const std::string& path, std::vector<uint8_t>& scratch, file_flags* ff)
{
    // Work file, unnamed: nothing of it outlives the road, however the
    // process ends.
    unnamed_work_file work;
    if (work.path().empty())
        return ff->status = status_failed;
    const std::string& tmp = work.path();

    // Under -noalpha the colours under transparent pixels are part of every frame.
    const bool whole = transparent_colors_kept(ff);

    // Frames.
    uint32_t num_plays = 0;
    std::vector<loaded_frame> loaded;
    const int load_result = load_apng_frames(path, &loaded, &num_plays);
    const uint32_t hidden = load_result == apng_load_hidden_first ? 1 : 0;
    if (load_result == apng_load_nothing || ff->frame_count == 0 ||
        uint64_t(loaded.size()) != uint64_t(ff->frame_count) + hidden || loaded.size() > apng_max_frames)
        return ff->status = status_failed;
    const uint32_t frame_count = uint32_t(loaded.size());
    ff->frame_count = frame_count;
    ff->channels = 4;
    std::vector<frame_delay> delays(frame_count);
    // Digests of the input pixels (visible, or whole): a lossless result must play back these.
    std::vector<frame_digest> input_digests(frame_count);
    for (uint32_t i = 0; i < frame_count; ++i) {
        delays[i] = {loaded[i].delay_num, loaded[i].delay_den};
        input_digests[i] = digest_loaded_frame(loaded[i], whole);
    }

    // Stacked image.
    if (!write_stacked_png(tmp, loaded, ff))
        return ff->status = status_failed;
    std::vector<loaded_frame>().swap(loaded);

    // Decoded stack.
    mirtpng::State state;
    std::vector<uint8_t> image;
    scratch.clear();
    mirtpng::load_file(scratch, tmp);
    unsigned w = 0, h = 0;
    unsigned error = mirtpng::decode(image, w, h, state, scratch);
    if (error)
        return ff->status = uint8_t(error);
    ff->width = w;
    ff->height = h;
    ff->pixel_count = uint32_t(uint64_t(w) * h);

    // Analysis and pixel operations on the whole stack.
    const file_flags requested = *ff;
    // Changed by the automatic road's own operations.
    bool adjusted = false;
    if (ff->flatten_to_white)
        flatten_alpha(image, ff);
    if (ff->gray_mode)
        convert_to_gray(image, ff);
    color_class_from_state(false, state, ff);
    analyze_alpha(image, ff);
    if (ff->png_mode == png_mode::automatic && ff->nearly_opaque && !ff->flatten_to_white) {
        flatten_alpha(image, ff);
        adjusted = true;
    }
    detect_gray(image, ff);
    decide_color_class(image, state, ff);
    analyze_colors(image, ff);
    if (ff->png_mode == png_mode::automatic && ff->stat_black_white_pct > 14 && ff->stat_extreme_pct > 40) {
        snap_black_white(image, ff);
        adjusted = true;
    }
    decide_keep_transparency(ff);
    adjust_color_options(ff);
    if (ff->resize) {
        // resize is 0 again when the frames already fit the target.
        resize_image(image, ff, true);
    }
    if (ff->to_srgb && !convert_png_to_srgb(path, image, ff))
        return ff->status = status_failed;
    if (ff->sharpen)
        sharpen_pixels(image, ff, false);
    if (ff->png_mode == png_mode::automatic)
        choose_png_mode(image, ff);
    // to_srgb stays set only when it converted the frames.
    const bool asked = new_pixels_asked(requested, ff->resize != 0, ff->to_srgb);
    const animation_source source{path,      delays,           input_digests, frame_count, hidden,
                                  num_plays, asked || adjusted, work};
    std::vector<uint8_t> result;
    if (ff->png_mode == png_mode::lossless) {
        encode_animation(source, image, state, scratch, ff, &result);
    } else {
        // A lossy animation must clearly beat the lossless encoding of the
        // same pixels at the same effort, as a still picture must.
        const rgba_reference reference(image);
        // Both encodings start from the codec state as the decoding left it.
        mirtpng::State lossless_state;
        if (!copy_codec_state(state, &lossless_state))
            return ff->status = status_failed;
        const file_flags chosen = *ff;
        file_flags lossy_ff = chosen;
        std::vector<uint8_t> lossy;
        encode_animation(source, image, state, scratch, &lossy_ff, &lossy);
        file_flags lossless_ff = chosen;
        lossless_ff.png_mode = png_mode::lossless;
        if (!reference.unpack(image))
            return ff->status = status_failed;
        encode_animation(source, image, lossless_state, scratch, &lossless_ff, &result);
        const auto size_of = [](const std::vector<uint8_t>& png, const file_flags& f) {
            return f.status == status_done && png.size() < png_no_size ? uint64_t(png.size()) : uint64_t(png_no_size);
        };
        const uint64_t lossy_size = size_of(lossy, lossy_ff);
        const uint64_t lossless_size = size_of(result, lossless_ff);
        if (lossy_result_stands(lossy_size, lossless_size)) {
            result.swap(lossy);
            *ff = lossy_ff;
        } else {
            *ff = lossless_size != png_no_size ? lossless_ff : lossy_ff;
        }
    }
    std::vector<uint8_t>().swap(image);
    if (ff->status != status_done)
        return ff->status;

    // The input's own frames with only the chunks the strip level keeps are a
    // candidate too, unless an option changed the pixels: never larger than
    // the input, so the chunks the level drops go even when no smaller
    // encoding was found.
    if (!asked)
        keep_own_frames_if_smaller(source, ff, &result);

    // Replace only by a smaller file.
    if (result.size() > size_t(UINT32_MAX))
        return ff->status = status_failed;
    ff->output_size = uint32_t(result.size());
    if (ff->output_size < ff->input_size && !write_road_result(path, result))
        return ff->status = status_failed;
    return ff->status;
}

uint8_t encode_animation(const animation_source& src, std::vector<uint8_t>& image, mirtpng::State& state,
                         std::vector<uint8_t>& scratch, file_flags* ff, std::vector<uint8_t>* result)
{
    result->clear();
    const std::string& tmp = src.work.path();
    MirtPNGPaletteOrder order;
    // Row filtering of the frame data.
    apng_write_options options;
    const bool whole = transparent_colors_kept(ff);
    options.keep_transparent_colors = whole ? 1 : 0;
    // Lossless with no pixel operation: the result must show the input's visible pixels.
    const bool must_match_input = ff->png_mode == png_mode::lossless && !src.pixels_changed;

    // Re-encoding of the stack, unless it is an opaque palette candidate;
    // the codec keeps to the colour types a kept profile fits.
    state.encoder.color_types = profile_color_types(ff);
    unsigned error = 0;
    const bool reencode = ff->color_class != color_class::palette || ff->alpha_pct != 0;
    if (reencode) {
        ff->status = status_done;
        if (ff->png_mode == png_mode::lossless) {
            if (ff->color_count > 1024 || ff->is_gray || ff->resize) {
                if (ff->keep_transparency)
                    set_transparent_rgb(image, 0, 0, 0, ff);
                std::vector<uint8_t> unfiltered;
                select_deflate_level(0, state, ff);
                select_filter_strategy(0, state, ff);
                unsigned error_a = encode_stack(unfiltered, image, state, order, ff);
                select_filter_strategy(7, state, ff);
                if (ff->keep_transparency && !ff->single_alpha_value)
                    fill_transparent_from_neighbors(image, ff);
                unsigned error_b = encode_stack(scratch, image, state, order, ff);
                // A failed encode has no size and never wins.
                if (error_b == 0 && (error_a != 0 || scratch.size() <= unfiltered.size())) {
                    options.use_filters = 1;
                } else if (error_a == 0) {
                    options.use_filters = 0;
                    scratch.swap(unfiltered);
                } else {
                    return ff->status = uint8_t(error_b);
                }
            } else {
                if (ff->keep_transparency)
                    set_transparent_rgb(image, 0, 0, 0, ff);
                state.encoder.zlibsettings.btype = 0;
                select_palette_order(0, &order);
                error = encode_stack(scratch, image, state, order, ff);
                if (error)
                    return ff->status = uint8_t(error);
            }
        }
        if (ff->quality_auto && !ff->is_gray) {
            ff->quality_auto = 0;
            ff->quality = ff->png_mode == png_mode::palette ? 81 : 84;
        }
        set_palette_budget(ff);
        state.encoder.zlibsettings.btype = 0;
        if (ff->png_mode == png_mode::posterize) {
            state.encoder.filter_strategy = LFS_AVERAGE;
            posterize_rgba(image, ff);
            error = encode_stack(scratch, image, state, order, ff);
            if (error)
                return ff->status = uint8_t(error);
            options.use_filters = 1;
            options.average_only = 1;
        } else if (ff->png_mode == png_mode::palette) {
            uint8_t status = encode_palette_png(scratch, image, true, ff);
            if (status != 0 || scratch.empty())
                return ff->status = status ? status : uint8_t(status_failed);
        }
        if (ff->png_mode != png_mode::lossless && ff->png_mode != png_mode::posterize &&
            ff->png_mode != png_mode::palette)
            return ff->status = status_failed;
        if (!src.work.write(scratch))
            return ff->status = status_failed;
    } else {
        // The stack is read back as RGBA; it must carry what the pixel
        // operations (resize, sRGB, sharpening, flattening) made of it.
        state.encoder.auto_convert = 0;
        state.encoder.zlibsettings.btype = 0;
        state.info_png.color.colortype = LCT_RGBA;
        state.info_png.color.bitdepth = 8;
        state.info_png.interlace_method = 0;
        error = encode_stack(scratch, image, state, order, ff);
        if (error)
            return ff->status = uint8_t(error);
        if (!src.work.write(scratch))
            return ff->status = status_failed;
    }

    // Read-back and split.
    std::vector<uint8_t>().swap(image);
    std::vector<uint8_t>().swap(scratch);
    std::vector<apng_frame> frames;
    uint32_t c = 0;
    if (read_stacked_frames(tmp, src.frame_count, src.delays, &frames, &c) != 0)
        return ff->status = status_failed;

    // Merging and colour reduction.
    if (!reencode && (c == 4 || c == 6) && !whole)
        for (apng_frame& f : frames)
            clear_transparent_colors(f);
    std::vector<uint32_t> first_sources;
    merge_identical_frames(frames, src.hidden, &first_sources);
    std::vector<expected_frame> expected(frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        expected[i] = {digest_apng_frame(frames[i], whole), frames[i].delay_num, frames[i].delay_den};
    if (must_match_input) {
        // The played-back file is held to the input's own frames; frames that
        // already differ from them are not written at all.
        std::vector<expected_frame> from_input;
        if (!expected_from_input(src.input_digests, src.delays, first_sources, &from_input) ||
            from_input.size() != expected.size())
            return ff->status = status_failed;
        for (size_t i = 0; i < expected.size(); ++i)
            if (!(expected[i].digest == from_input[i].digest))
                return ff->status = status_failed;
        expected.swap(from_input);
    }
    const bool keep_palette = reencode && c == 3 && ff->color_count <= 127 && options.use_filters == 0 &&
                              ff->png_level > 2;
    if (!keep_palette)
        reduce_frame_color_type(frames, profile_color_types(ff), whole);
    if (frames[0].color_type == 0 || frames[0].color_type == 2)
        choose_transparent_key(frames);
    // A lossy result that would cost the kept profile loses to the lossless one.
    const uint8_t written_type = uint8_t(frames[0].color_type);
    if (ff->png_mode != png_mode::lossless && !profile_allows(ff, written_type))
        return ff->status = status_failed;

    // The animation, with the input's colour description and orientation
    // where they still hold, played back before it counts.
    std::vector<uint8_t> display_chunks;
    if (ff->keep_icc || ff->keep_exif || ff->strip_level == 0) {
        std::vector<uint8_t> input;
        mirtpng::load_file(input, src.path);
        if (!collect_display_chunks(input, written_type, ff, &display_chunks))
            return ff->status = status_failed;
    }
    options.after_ihdr = &display_chunks;
    if (write_apng(tmp, frames, src.num_plays, src.hidden, ff, options) != 0)
        return ff->status = status_failed;
    std::vector<apng_frame>().swap(frames);
    if (!verify_written(tmp, expected, src.hidden, src.num_plays, whole))
        return ff->status = status_failed;
    const int64_t size = file_size(tmp);
    mirtpng::load_file(*result, tmp);
    if (size < 0 || result->size() != uint64_t(size) || result->empty())
        return ff->status = status_failed;
    return ff->status = status_done;
}

}  // namespace

uint8_t optimize_apng_file(const std::string& path, std::vector<uint8_t>& scratch, file_flags* ff)
{
    // At most one animation is optimised at a time in the whole process.
    static std::mutex apng_lock;
    std::lock_guard<std::mutex> hold(apng_lock);
    // A compute slot for the whole animation; those waiting for the lock hold none.
    const own_compute_slot compute;
    uint8_t status;
    try {
        status = run_apng_road(path, scratch, ff);
    } catch (...) {
        status = ff->status = status_failed;
    }
    std::vector<uint8_t>().swap(scratch);
    return status;
}
