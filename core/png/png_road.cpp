// The road of one PNG file: load, inspect, decode, pixel operations and
// analysis, the choice of mode, the encoding of that mode, and the output.
#include <algorithm>

#include "apng.h"
#include "chunk_inspect.h"
#include "chunk_walk.h"
#include "driver.h"
#include "encode_steps.h"
#include "fast_lossless.h"
#include "image_stats.h"
#include "lossless_trials.h"
#include "lossy_or_lossless.h"
#include "mirtpng.h"
#include "mode_decisions.h"
#include "output_assembly.h"
#include "pixel_ops.h"
#include "pixel_reference.h"
#include "compute_budget.h"
#include "memory_budget.h"
#include "png_optimizer.h"
#include "presets.h"
#include "profile_fit.h"
#include "resize.h"
#include "srgb.h"
#include "trial_result.h"

namespace {

// Bytes a pixel of the picture (of every frame, for an animation) takes at
// the peak, by the colour type of the input (gray with alpha as RGBA), on the
// file's own thread and for each further team thread (its own pixels,
// filtered rows and compressor state). The file's own share is fitted, a
// tenth above, to the peaks (VmHWM less the program's own) that
// bench/memory_alone_peak.cpp measures with no team and no block thread, as
// under a tight limit, where the block-parallel optimiser holds the store of
// every block: on pictures of random pixels (a symbol for every byte, the
// most any content stores) from 1920x1200 to 5120x2880. The automatic mode
// runs lossy trials beside the lossless ones, effort 0 one quick encoding.
// 16-bit samples double the pixels' share. Beside the pixels, the
// optimiser's match cache, costs and paths grow with the bytes of a block up
// to a bound (optimiser_mib: a full match cache, 128 MiB, which line art
// reaches, and the costs and paths of a block; the cache now comes on loan,
// so the bound stands above what the file holds). The team's share is fitted
// by bench/memory_peaks.sh.
struct road_cost {
    uint8_t alone, per_team_thread;        // bytes a pixel
    uint8_t optimiser_mib, team_fixed_mib;  // MiB beside the pixels
};
struct cost_row {
    road_cost effort_0, lossless, automatic;
};
constexpr cost_row road_costs[7] = {
    {{11, 2, 0, 4}, {11, 8, 180, 8}, {11, 8, 180, 8}},    // gray
    {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},           // (no colour type 1)
    {{30, 2, 0, 4}, {27, 18, 180, 8}, {34, 20, 180, 8}},  // RGB
    {{10, 2, 0, 4}, {11, 6, 180, 8}, {11, 6, 180, 8}},    // palette
    {{33, 6, 0, 4}, {31, 30, 180, 8}, {43, 30, 180, 8}},  // gray with alpha
    {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},           // (no colour type 5)
    {{33, 6, 0, 4}, {31, 30, 180, 8}, {43, 30, 180, 8}},  // RGBA
};
static_assert(sizeof(road_costs) / sizeof(road_costs[0]) == 7, "one row per PNG colour type 0..6");

// The row of a PNG colour type; a type with none counts as RGBA.
const cost_row& costs_of(unsigned type)
{
    return road_costs[type < 7 && type != 1 && type != 5 ? type : 6];
}

// The optimiser's working memory for a byte of the filtered rows, counted as
// RGBA (the widest colour type a trial writes), below its bound; and what
// the road holds beside the pixels whatever the picture (a small palette
// picture at effort 0 peaks 9 MiB above the program's own).
constexpr uint64_t optimiser_bytes_per_byte = 24;
constexpr uint64_t road_fixed_mib = 8;

// A block thread of the optimiser holds, for the block it parses, the costs,
// path, symbols and match cache of every byte: about 18 bytes a byte on random
// pixels (87 MiB for a 5 MB block), fitted a tenth above; and its match
// finder and cost tables whatever the block. A block is at most a master
// block of the optimiser, or the filtered rows of a smaller frame.
constexpr uint64_t block_thread_bytes_per_byte = 20;
constexpr uint64_t largest_block_bytes = 5000000;
constexpr uint64_t block_thread_fixed_mib = 2;

// The optimiser's working memory for frames of frame_pixels pixels (a frame
// at a time), counted as RGBA below the road's bound.
uint64_t optimiser_share(const road_cost& cost, uint64_t frame_pixels, uint64_t depth)
{
    return std::min(uint64_t{cost.optimiser_mib} << 20, frame_pixels * 4 * depth * optimiser_bytes_per_byte);
}

// The road's need for pictures of width x frame_height pixels, each frame.
memory_need need_at_size(const file_flags* ff, const mirtpng::State& state, size_t file_bytes, uint32_t width,
                         uint32_t frame_height)
{
    const unsigned type = state.info_png.color.colortype;
    const cost_row& row = costs_of(type);
    const road_cost& cost = ff->png_level == 0                   ? row.effort_0
                            : ff->png_mode == png_mode::lossless ? row.lossless
                                                                 : row.automatic;
    const uint64_t depth = state.info_png.color.bitdepth > 8 ? 2 : 1;
    const uint64_t frames = ff->is_apng && ff->frame_count > 1 ? ff->frame_count : 1;
    const uint64_t frame_pixels = uint64_t{width} * frame_height;
    const uint64_t pixels = frame_pixels * frames;
    const uint64_t optimiser = optimiser_share(cost, frame_pixels, depth);
    // The file and the result are held whole, and each team thread holds an
    // output of its own.
    const uint64_t file = file_bytes;
    memory_need need;
    need.alone = pixels * cost.alone * depth + optimiser + (road_fixed_mib << 20) + 2 * file;
    need.per_team_thread = pixels * cost.per_team_thread * depth + (uint64_t{cost.team_fixed_mib} << 20) + file;
    const uint64_t block = std::min(largest_block_bytes, frame_pixels * 4 * depth);
    need.per_block_thread = block * block_thread_bytes_per_byte + (block_thread_fixed_mib << 20);
    return need;
}

// Up to and through a resize the road holds the file, the decoded picture
// at its own size (the decoder's rows of the input's samples beside its
// 8-bit RGBA), the resampler's rows and the analysis, on the file's own
// thread: fitted, a tenth above and a byte, to the peaks of 4096x4096 and
// 3840x2160 pictures at a small target (RGB, RGBA, noise, 16-bit), in tenths
// of a byte a pixel. Gray and palette pictures peak as high as RGB ones. The
// encodings that follow, the rival's second decode included, hold the
// resized pixels beside it.
constexpr uint64_t before_resize_tenths_fixed = 54;
constexpr uint64_t before_resize_tenths_per_sample_byte = 11;
constexpr uint64_t resized_bytes_per_pixel = 8;
constexpr uint8_t samples_of_type[7] = {1, 1, 3, 1, 2, 4, 4};  // by colour type

// The automatic mode runs the lossless encoding only where the lossy result
// does not clearly win, and an RGB or RGBA picture's road up to there (the
// analysis, the lossy encoding, the quick lossless measure and, where the
// lossy result wins, the output) holds far less than the road's worst: pixel
// buffers and the encodings' outputs and stores, which follow what the
// content compresses to, and so the file's size. Fitted, a tenth above, to
// the peaks at effort 1, 2 and the default (0:0 grants of
// bench/memory_alone_peak.cpp) over the bench folders, wallpapers up to
// 5120x2880, noisy photographs and random pixels, their lossless rewrites
// included; higher efforts hold more on the way and reserve all at start.
constexpr uint64_t lossy_road_bytes_per_pixel = 20;
constexpr uint64_t lossy_road_bytes_per_file_byte = 7;
constexpr uint64_t lossy_road_fixed_mib = 10;

// An 8-bit picture on the road the estimates here were fitted over: at its
// own size, a still picture, with no preview, sharpening or "-srgb".
bool fitted_road(const file_flags* ff, const mirtpng::State& state)
{
    return state.info_png.color.bitdepth == 8 && !ff->is_apng && ff->resize == 0 && !ff->preview &&
           !ff->preview_original && !ff->preview_check && ff->sharpen == 0 && !ff->to_srgb;
}

bool rgb_or_rgba(const mirtpng::State& state)
{
    const unsigned type = state.info_png.color.colortype;
    return type == LCT_RGB || type == LCT_RGBA;
}

// Efforts 1, 2 and the default: the automatic mode's road holds less on the
// way than at efforts 3 and 4, and grows in steps.
bool grows_on_the_way(const file_flags* ff)
{
    return ff->png_level == 1 || ff->png_level == 2 || ff->png_level == 255;
}

// The need on the way to the lossless encoding of the automatic mode, where
// that is less than the road's whole need: what the file reserves at start,
// growing to the whole before that encoding. 0 where it reserves all at start.
uint64_t need_before_lossless(const file_flags* ff, const mirtpng::State& state, size_t file_bytes)
{
    if (ff->png_mode != png_mode::automatic || !grows_on_the_way(ff) || !fitted_road(ff, state) ||
        !rgb_or_rgba(state))
        return 0;
    return uint64_t{ff->width} * ff->height * lossy_road_bytes_per_pixel +
           uint64_t{file_bytes} * lossy_road_bytes_per_file_byte + (lossy_road_fixed_mib << 20);
}

// The optimiser's match cache comes on loan, only where it fits beside what
// files hold (the parse goes without it, to the same bytes), so what an
// 8-bit picture's road holds follows its pixels and what its content
// compresses to: the optimiser's stores and the encodings' outputs grow with
// the entropy of the pixels, which the file's size measures (a file
// compressed poorly only overstates it), and the optimiser's working memory
// up to its bound. So: bytes a pixel, bytes a byte of the file, and the
// optimiser's share, the least of its bound, its share by the pixels
// (need_at_size's) and a share by the file. Fitted, a tenth above at least,
// to peaks of bench/memory_alone_peak.cpp with no team and no block thread
// (no cache on loan), in -lossless and in the automatic mode at every effort
// from 1 (where the automatic mode grows before its lossless encoding, to
// that encoding's peaks): for RGB and RGBA, 96 peaks of wallpapers from
// 1920x1080 to 5120x2880, line art, photographs with noise of every
// amplitude, random pixels from 800x600 to 2500x2500 and the lossless
// rewrites of these files (1.1-2.8x their peaks, 1.5x in the mean, where the
// estimate above is 1.2-6.2x, 2.4x in the mean), and at efforts 3 and 4 of
// the automatic mode the bench folders' pictures and such pictures reduced
// to 256 colours (98 peaks of pictures of 1920x1080 and more: 1.2-3.3x, 2.1x
// in the mean, where the estimate above is 1.4-6.4x, 4.5x in the mean); for
// gray and palette, such pictures made gray or reduced to 256 colours or
// fewer, in -lossless (37 peaks: 1.2-3.3x) and the automatic mode at efforts
// 1 to 4, the default and -q=70 (138 peaks: 1.1-5.2x, 1.9x in the mean,
// where the estimate above is 1.2-8.4x, 3.4x in the mean); for gray with
// alpha, wallpapers, line art, noisy and random pictures made gray with
// alpha, 42 peaks in -lossless, the automatic mode and effort 4 (1.15-2.6x,
// 1.9x in the mean, where the estimate above is 1.9-8.1x, 4.8x in the
// mean). Larger pictures, other depths, effort 0, animations, resizes,
// previews, sharpening and "-srgb" keep the estimate above, as does any file
// where it is the smaller.
//
// In -lossless, and in the automatic mode at efforts 1, 2 and the default,
// the file reserves at start what its road holds without the optimiser's
// working memory, and grows with what the optimiser finds its blocks need, up
// to the estimate above: bytes a pixel and a byte of the file of their own,
// by mode (gray and palette pictures hold more there than the above says,
// where the optimiser's share is less; the automatic mode's lossy encodings
// hold more on the way; an RGB or RGBA picture there reserves what its road
// holds up to the lossless encoding, and grows to this before it). Fitted, a
// tenth above, to the peaks before the optimiser's first step and, with its
// growth, to the whole peaks of the pictures above: in -lossless at efforts
// 1, 2, 4 and the default, in the automatic mode at efforts 1 and the default
// and with -q=70.
struct base_cost {
    uint8_t per_pixel, per_file_byte;  // bytes
};
struct content_cost {
    uint8_t per_pixel, per_file_byte;  // bytes
    uint8_t optimiser_fixed_mib, optimiser_per_file_byte;
    base_cost lossless, automatic;     // without the optimiser
};
constexpr content_cost content_costs[7] = {
    {8, 4, 40, 16, {12, 2}, {14, 2}},    // gray
    {0, 0, 0, 0, {0, 0}, {0, 0}},        // (no colour type 1)
    {16, 4, 40, 16, {17, 4}, {17, 4}},   // RGB
    {8, 4, 40, 16, {12, 12}, {13, 15}},  // palette
    {23, 4, 0, 24, {18, 8}, {24, 8}},    // gray with alpha
    {0, 0, 0, 0, {0, 0}, {0, 0}},        // (no colour type 5)
    {16, 10, 20, 12, {18, 6}, {18, 6}},  // RGBA
};
constexpr uint64_t content_fitted_pixels = 5120 * 2880;

// The lossless encoding's need on the file's own thread by its content, at
// the input's size, without the optimiser's working memory (base) and with
// its bound (whole); 0 where it is not fitted.
struct content_estimate {
    uint64_t base = 0, whole = 0;
};
content_estimate content_need(const file_flags* ff, const mirtpng::State& state, size_t file_bytes)
{
    const uint64_t pixels = uint64_t{ff->width} * ff->height;
    const unsigned type = state.info_png.color.colortype;
    if (ff->png_level == 0 || pixels > content_fitted_pixels || !fitted_road(ff, state) || type >= 7 ||
        content_costs[type].per_pixel == 0)
        return {};
    const content_cost& cost = content_costs[type];
    const uint64_t file = file_bytes;
    const uint64_t by_file = (uint64_t{cost.optimiser_fixed_mib} << 20) + file * cost.optimiser_per_file_byte;
    const uint64_t optimiser = std::min(optimiser_share(costs_of(type).lossless, pixels, 1), by_file);
    content_estimate need;
    need.whole = pixels * cost.per_pixel + file * cost.per_file_byte + optimiser + (road_fixed_mib << 20);
    const base_cost& base = ff->png_mode == png_mode::lossless ? cost.lossless : cost.automatic;
    need.base = pixels * base.per_pixel + file * base.per_file_byte + (road_fixed_mib << 20);
    return need;
}

// An animation's road holds every frame at the canvas's size, decoded as
// RGBA whatever the colour type (a palette animation too), and writes the
// frames one at a time; the encodings of gray and gray with alpha hold less.
// So: bytes a pixel of every frame, the file and the result, and the
// optimiser's share for one frame. Fitted, a tenth above at least, to the
// peaks of bench/memory_alone_peak.cpp with no team and no block thread over
// 18 animations of 8 to 100 frames from 320x240 to 2560x1440 (pans over
// wallpapers, fractals, test patterns, cellular automata and noise; RGB,
// RGBA, palette, gray and gray with alpha) at efforts 0, 1 and 4, the
// default and -lossless: 1.2-4.2x their peaks, 1.9x in the mean, where the
// estimate above is 0.68-7.6x (a palette animation, held as RGBA, needs more
// than palette pictures' bytes a pixel). Other depths, resizes, sharpening
// and "-srgb" keep the estimate above.
constexpr uint64_t animation_bytes_per_pixel = 17;
constexpr uint64_t gray_animation_bytes_per_pixel = 8;

// The road's need for an animation by its frames; 0 where it is not fitted.
uint64_t animation_need(const file_flags* ff, const mirtpng::State& state, size_t file_bytes)
{
    if (!ff->is_apng || state.info_png.color.bitdepth != 8 || ff->resize != 0 || ff->sharpen != 0 || ff->to_srgb)
        return 0;
    const unsigned type = state.info_png.color.colortype;
    const cost_row& row = costs_of(type);
    const uint64_t frames = ff->frame_count > 1 ? ff->frame_count : 1;
    const uint64_t frame_pixels = uint64_t{ff->width} * ff->height;
    const uint64_t per_pixel =
        type == LCT_GREY || type == LCT_GREY_ALPHA ? gray_animation_bytes_per_pixel : animation_bytes_per_pixel;
    return frame_pixels * frames * per_pixel + 2 * uint64_t{file_bytes} +
           optimiser_share(row.lossless, frame_pixels, 1) + (road_fixed_mib << 20);
}

// What the lossless encoding holds without its optimiser's working memory,
// where that grows with what the optimiser finds it needs; 0 where the
// encoding grows to the whole need at once.
uint64_t lossless_base(const file_flags* ff, const mirtpng::State& state, size_t file_bytes)
{
    const uint64_t base = content_need(ff, state, file_bytes).base;
    return base != 0 ? std::max(need_before_lossless(ff, state, file_bytes), base) : 0;
}

}  // namespace

memory_need png_memory_need(const file_flags* ff, const mirtpng::State& state, size_t file_bytes)
{
    memory_need full = need_at_size(ff, state, file_bytes, ff->width, ff->height);
    const uint64_t animation = animation_need(ff, state, file_bytes);
    if (animation != 0) full.alone = animation;
    const uint64_t before_lossless = need_before_lossless(ff, state, file_bytes);
    // The automatic mode's road needs what it holds up to the lossless
    // encoding as well, where it reserves that first; at efforts 3 and 4
    // it reserves all at start.
    const content_estimate by_content = content_need(ff, state, file_bytes);
    if (by_content.whole != 0) full.alone = std::min(full.alone, std::max(by_content.whole, before_lossless));
    // Where the road grows with what its optimiser needs, the file reserves
    // its need without that at start (efforts 3 and 4 of the automatic mode
    // hold more on the way).
    const uint64_t start = before_lossless != 0                                          ? before_lossless
                           : ff->png_mode == png_mode::lossless || grows_on_the_way(ff) ? by_content.base
                                                                                         : 0;
    if (start != 0 && start < full.alone) {
        full.most = full.alone;
        full.alone = start;
    }
    uint32_t new_w = 0, new_h = 0;
    // Animations and previews are counted at the input's size.
    if (ff->resize == 0 || ff->is_apng || ff->preview || ff->preview_original || ff->preview_check ||
        !resized_sides(ff->width, ff->height, ff->resize, &new_w, &new_h))
        return full;
    const uint64_t depth = state.info_png.color.bitdepth > 8 ? 2 : 1;
    const uint64_t pixels = uint64_t{ff->width} * ff->height;
    const unsigned type = state.info_png.color.colortype;
    const uint64_t sample_bytes = std::max<uint64_t>(samples_of_type[type < 7 ? type : 6] * depth, 3);
    const uint64_t tenths = before_resize_tenths_fixed + sample_bytes * before_resize_tenths_per_sample_byte;
    const uint64_t before = pixels * tenths / 10 + uint64_t{new_w} * new_h * resized_bytes_per_pixel * depth +
                            (road_fixed_mib << 20) + 2 * uint64_t{file_bytes};
    memory_need need = need_at_size(ff, state, file_bytes, new_w, new_h);
    need.alone = std::min(full.alone, std::max(need.alone, before));
    return need;
}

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

uint8_t optimize_png_file(const std::string& path, file_flags* ff)
{
    const file_flags given = *ff;
    std::vector<uint8_t> input;
    // A file larger than the process may hold is not even read.
    if (!memory_budget_admits(ff->input_size)) return ff->status = status_failed;
    mirtpng::load_file(input, path);
    mirtpng::State state;

    if (inspect_png_chunks(input, state, ff) != status_done) return ff->status;
    // Waits here, holding nothing else, until the file's share of memory is
    // free (before the APNG road's lock, too).
    memory_reservation memory(png_memory_need(ff, state, input.size()));
    // More than the process may use even alone: the file fails, untouched.
    if (!memory.granted()) return ff->status = status_failed;
    // The lossless encoding holds its need without the optimiser's working
    // memory, and grows with what the optimiser finds it needs.
    const uint64_t base_for_lossless = lossless_base(ff, state, input.size());

    if (ff->is_apng) {
        if (ff->preview_check || ff->preview || ff->preview_original) {
            ff->preview_unsupported = 1;
            return ff->status;
        }
        // Animated files take the APNG road, which reads the file itself and
        // holds the process-wide APNG lock while it works.
        std::vector<uint8_t>().swap(input);
        std::vector<uint8_t> scratch;
        return optimize_apng_file(path, scratch, ff);
    }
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
