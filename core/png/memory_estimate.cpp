// The PNG road's memory estimate. Each figure is fitted, a tenth above, to
// the peaks (VmHWM less the program's own) that bench/memory_alone_peak.cpp
// and bench/memory_peaks.sh measure; bench/memory_estimate.md tells over
// which pictures, and how far above their peaks the estimate lands.
#include "memory_estimate.h"

#include <algorithm>

#include "mirtpng.h"
#include "record.h"
#include "resize.h"

namespace {

// What a road holds at its peak by the pixels of the picture (of every frame,
// for an animation), by the colour type of the input.
struct road_cost {
    uint8_t alone, per_team_thread;        // bytes a pixel: the file's own thread, each further team thread
    uint8_t optimiser_mib, team_fixed_mib;  // MiB beside the pixels: the optimiser's bound, each team thread
};
// Effort 0 is one quick encoding; the automatic mode runs lossy trials beside
// the lossless ones. The optimiser's bound is a full match cache (128 MiB,
// which line art reaches) and the costs and paths of a block.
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
// RGBA (the widest colour type a trial writes), below its bound.
constexpr uint64_t optimiser_bytes_per_byte = 24;
// What the road holds beside the pixels whatever the picture (a small palette
// picture at effort 0 peaks 9 MiB above the program's own).
constexpr uint64_t road_fixed_mib = 8;

// A block thread of the optimiser holds the costs, path, symbols and match
// cache of every byte of the block it parses (87 MiB for a 5 MB block of
// random pixels).
constexpr uint64_t block_thread_bytes_per_byte = 20;
// A block is at most a master block of the optimiser, or the filtered rows of
// a smaller frame.
constexpr uint64_t largest_block_bytes = 5000000;
// A block thread's match finder and cost tables, whatever the block.
constexpr uint64_t block_thread_fixed_mib = 2;

// The optimiser's working memory for frames of frame_pixels pixels (a frame
// at a time), counted as RGBA below the road's bound.
uint64_t optimiser_share(const road_cost& cost, uint64_t frame_pixels, uint64_t depth)
{
    return std::min(uint64_t{cost.optimiser_mib} << 20, frame_pixels * 4 * depth * optimiser_bytes_per_byte);
}

// The road's need for pictures of width x frame_height pixels, each frame.
// 16-bit samples double the pixels' share.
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

// Up to and through a resize the road holds the file, the decoded picture at
// its own size (the decoder's rows of the input's samples beside its 8-bit
// RGBA), the resampler's rows and the analysis; gray and palette pictures
// peak as high as RGB ones. In tenths of a byte a pixel of the input:
constexpr uint64_t before_resize_tenths_fixed = 54;
constexpr uint64_t before_resize_tenths_per_sample_byte = 11;
// The encodings that follow, the rival's second decode included, hold the
// resized pixels beside it.
constexpr uint64_t resized_bytes_per_pixel = 8;
constexpr uint8_t samples_of_type[7] = {1, 1, 3, 1, 2, 4, 4};  // by colour type

// The automatic mode runs the lossless encoding only where the lossy result
// does not clearly win, and an RGB or RGBA picture's road up to there (the
// analysis, the lossy encoding, the quick lossless measure and, where the
// lossy result wins, the output) holds far less than the road's worst: pixel
// buffers, and outputs and stores that follow what the content compresses
// to, which the file's size measures.
constexpr uint64_t lossy_road_bytes_per_pixel = 20;
constexpr uint64_t lossy_road_bytes_per_file_byte = 7;
constexpr uint64_t lossy_road_fixed_mib = 10;
// From 3840x2160 to 5120x2880 pixels the road holds fewer bytes a pixel than
// the figures above, which its smaller pictures push up, beside more of its
// own; an RGBA picture's quantizer more than an RGB one's. Fitted there apart,
// so that such a picture is admitted where it fits.
struct lossy_road_cost {
    uint8_t per_pixel, per_file_byte, fixed_mib;  // bytes, bytes, MiB
};
constexpr lossy_road_cost large_rgb_lossy_road = {12, 6, 60}, large_rgba_lossy_road = {10, 6, 94};
constexpr uint64_t large_lossy_road_pixels = 3840 * 2160, large_lossy_road_most_pixels = 5120 * 2880;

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
    const uint64_t pixels = uint64_t{ff->width} * ff->height;
    const uint64_t file = file_bytes;
    const uint64_t need =
        pixels * lossy_road_bytes_per_pixel + file * lossy_road_bytes_per_file_byte + (lossy_road_fixed_mib << 20);
    if (pixels < large_lossy_road_pixels || pixels > large_lossy_road_most_pixels) return need;
    const lossy_road_cost& large =
        state.info_png.color.colortype == LCT_RGBA ? large_rgba_lossy_road : large_rgb_lossy_road;
    return std::min(need, pixels * large.per_pixel + file * large.per_file_byte + (uint64_t{large.fixed_mib} << 20));
}

// The optimiser's match cache comes on loan, only where it fits beside what
// files hold (the parse goes without it, to the same bytes), so what an 8-bit
// picture's road holds follows its pixels and what its content compresses
// to: the optimiser's stores and the encodings' outputs grow with the entropy
// of the pixels, which the file's size measures (a file compressed poorly
// only overstates it), and the optimiser's working memory up to its bound.
// Larger pictures, other depths, effort 0, animations, resizes, previews,
// sharpening and "-srgb" keep need_at_size's estimate, as does any file where
// that is the smaller.
//
// In -lossless, and in the automatic mode at efforts 1, 2 and the default,
// the file reserves at start what its road holds without the optimiser's
// working memory (base), and grows with what the optimiser finds its blocks
// need, up to the whole.
struct base_cost {
    uint8_t per_pixel, per_file_byte;  // bytes
};
struct content_cost {
    uint8_t per_pixel, per_file_byte;  // bytes
    // The optimiser's share by the file, where that is less than its bound and
    // its share by the pixels.
    uint8_t optimiser_fixed_mib, optimiser_per_file_byte;
    // Without the optimiser: gray and palette pictures hold more there than
    // the whole's figures say, where the optimiser's share is less, and the
    // automatic mode's lossy encodings hold more on the way.
    base_cost lossless, automatic;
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
// The largest pictures the content costs were fitted over.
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
// RGBA whatever the colour type (a palette animation too), the file and the
// result, and the optimiser's share for one frame: it writes the frames one
// at a time. Other depths, resizes, sharpening and "-srgb" keep
// need_at_size's estimate.
constexpr uint64_t animation_bytes_per_pixel = 17;
// The encodings of gray and gray with alpha hold less.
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

}  // namespace

uint64_t png_lossless_base(const file_flags* ff, const mirtpng::State& state, size_t file_bytes)
{
    const uint64_t base = content_need(ff, state, file_bytes).base;
    return base != 0 ? std::max(need_before_lossless(ff, state, file_bytes), base) : 0;
}

memory_need png_memory_need(const file_flags* ff, const mirtpng::State& state, size_t file_bytes)
{
    memory_need full = need_at_size(ff, state, file_bytes, ff->width, ff->height);
    // Whatever the picture, its road holds the file's bytes beside the
    // picture decoded at its size, four bytes a pixel (an animation its
    // canvas), unless it only inspects.
    full.least = ff->preview_check ? 0 : uint64_t{file_bytes} + uint64_t{ff->width} * ff->height * 4;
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
    need.least = full.least;
    return need;
}
