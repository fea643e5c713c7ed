// Shrinking to the resize or preview target, and the probe that tells smooth
// gradients from other large images by a 64 x 64 thumbnail.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "image_stats.h"
#include "lanczos.h"
#include "record.h"
#include "resize.h"
#include "transparent_fill.h"

namespace {

// Sizes are computed in 32-bit float; halves round away from zero.
long round_size(float v) { return std::lround(v); }

constexpr uint32_t kProbeSide = 768;
constexpr uint32_t kProbePixels = kProbeSide * kProbeSide;
constexpr int kThumbSide = 64;

// The resampler's filter rows grow with the reduction factor, so a strip
// thousands of times longer than its target is first averaged in boxes down
// to at most this factor.
constexpr uint32_t kMaxLanczosFactor = 512;

uint32_t box_factor(uint32_t from, long to)
{
    const uint64_t limit = uint64_t(to) * kMaxLanczosFactor;
    return from > limit ? static_cast<uint32_t>(from / limit + 1) : 1;
}

// Averages kx x ky boxes in place (the last box of a row or column may be
// smaller); the result occupies the start of the buffer.
void box_reduce(std::vector<uint8_t>& pixels, uint32_t& w, uint32_t& h, unsigned ch, uint32_t kx, uint32_t ky)
{
    const uint32_t out_w = (w - 1) / kx + 1, out_h = (h - 1) / ky + 1;
    std::vector<uint64_t> sums(size_t{out_w} * ch);
    for (uint32_t oy = 0; oy < out_h; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        const uint32_t y0 = oy * ky, y1 = std::min(h, y0 + ky);
        for (uint32_t y = y0; y < y1; ++y) {
            const uint8_t* row = pixels.data() + size_t{y} * w * ch;
            for (uint32_t x = 0; x < w; ++x)
                for (unsigned c = 0; c < ch; ++c) sums[size_t{x / kx} * ch + c] += row[size_t{x} * ch + c];
        }
        // The rows still unread lie beyond this output row.
        uint8_t* out = pixels.data() + size_t{oy} * out_w * ch;
        for (uint32_t ox = 0; ox < out_w; ++ox) {
            const uint64_t n = uint64_t{std::min(w, ox * kx + kx) - ox * kx} * (y1 - y0);
            for (unsigned c = 0; c < ch; ++c)
                out[size_t{ox} * ch + c] = static_cast<uint8_t>((sums[size_t{ox} * ch + c] * 2 + n) / (2 * n));
        }
    }
    w = out_w;
    h = out_h;
}

// Shrinks one picture of w x h pixels held at the start of px to new_w x
// new_h; fp is the record with that picture's size.
void shrink_picture(std::vector<uint8_t>& px, const file_flags* fp, uint32_t w, uint32_t h, long new_w, long new_h,
                    bool thin)
{
    const unsigned ch = fp->channels;
    if (fp->keep_transparency && ch == 4) fill_transparent_sweep(px, fp);
    uint32_t from_w = w, from_h = h;
    const uint32_t kx = box_factor(w, new_w), ky = box_factor(h, new_h);
    if (thin && (kx > 1 || ky > 1)) box_reduce(px, from_w, from_h, ch, kx, ky);
    lanczos_resampler resampler;
    resampler.resample(px.data(), static_cast<int>(from_w), static_cast<int>(from_h), 0, px.data(),
                       static_cast<int>(new_w), static_cast<int>(new_h), 0, static_cast<int>(ch));
}

}  // namespace

void resize_image(std::vector<uint8_t>& pixels, file_flags* ff, bool thin_sides_kept)
{
    // An animation is held as its frames stacked top to bottom: the target
    // and the direction come from one frame, and each frame is resampled on
    // its own, so that no frame blends into its neighbours.
    const uint32_t frames = std::max<uint32_t>(ff->frame_count, 1);
    const uint32_t w = ff->width, stacked = ff->height, h = stacked / frames;
    const unsigned ch = ff->channels;
    float target;
    bool width_based;
    if (ff->preview_tall) {
        target = 850;
        ff->resize = 850;
        width_based = false;
    } else if (ff->preview_wide) {
        target = 1536;
        ff->resize = 1536;
        width_based = h < w;
    } else {
        target = ff->resize;
        width_based = h < w;
    }
    long new_w, new_h;
    if (width_based) {
        new_w = round_size(target);
        new_h = round_size(static_cast<float>(h) / static_cast<float>(w) * target);
    } else {
        new_h = round_size(target);
        new_w = round_size(static_cast<float>(w) / static_cast<float>(h) * static_cast<float>(new_h));
    }
    const bool thin = new_w <= 0 || new_h <= 0 || new_w >= static_cast<long>(w) || new_h >= static_cast<long>(h);
    if (thin_sides_kept) {
        // A side that would not shrink keeps its length; one that rounds to
        // 0 becomes 1 pixel.
        new_w = std::clamp<long>(new_w, 1, static_cast<long>(std::min<uint32_t>(w, INT_MAX)));
        new_h = std::clamp<long>(new_h, 1, static_cast<long>(std::min<uint32_t>(std::max<uint32_t>(h, 1), INT_MAX)));
    }
    const float longer = static_cast<float>(h > w ? h : w);
    const bool fits = w > 0 && h > 0 && stacked % frames == 0 && w <= INT_MAX && stacked <= INT_MAX && ch >= 1 &&
                      ch <= 4 && pixels.size() / ch / w >= stacked;
    // Unless thin sides are kept, a side that would not shrink or would
    // round to 0 leaves the image as it is; either way one side must shrink.
    const bool both_shrink = new_w < static_cast<long>(w) && new_h < static_cast<long>(h);
    const bool one_shrinks = new_w < static_cast<long>(w) || new_h < static_cast<long>(h);
    if (!fits || target >= longer || target < 24 || target > 4096 || new_w <= 0 || new_h <= 0 ||
        (!both_shrink && !thin_sides_kept) || !one_shrinks) {
        ff->resize = 0;
        return;
    }

    if (frames == 1) {
        shrink_picture(pixels, ff, w, h, new_w, new_h, thin);
    } else {
        file_flags one = *ff;
        one.height = h;
        one.frame_count = 1;
        one.pixel_count = w * h;
        const size_t from_bytes = size_t{w} * h * ch, to_bytes = static_cast<size_t>(new_w * new_h) * ch;
        std::vector<uint8_t> frame;
        // Frame k's result ends where frame k + 1's source begins, or before.
        for (uint32_t k = 0; k < frames; ++k) {
            frame.assign(pixels.begin() + static_cast<ptrdiff_t>(k * from_bytes),
                         pixels.begin() + static_cast<ptrdiff_t>((k + 1) * from_bytes));
            shrink_picture(frame, &one, w, h, new_w, new_h, thin);
            std::copy(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(to_bytes),
                      pixels.begin() + static_cast<ptrdiff_t>(k * to_bytes));
        }
    }
    ff->width = static_cast<uint32_t>(new_w);
    ff->height = static_cast<uint32_t>(new_h) * frames;
    ff->pixel_count = ff->width * ff->height;
    pixels.resize(static_cast<size_t>(ff->pixel_count) * ch);

    if (ff->keep_transparency && ch == 4)
        for (size_t i = 3; i < pixels.size(); i += 4)
            if (pixels[i] <= 5) pixels[i] = 0;
}

bool resized_sides(uint32_t w, uint32_t h, uint32_t target, uint32_t* new_w, uint32_t* new_h)
{
    // As resize_image decides for the roads of files, from the sizes alone.
    if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX || target < 24 || target > 4096) return false;
    const float t = static_cast<float>(target);
    long to_w, to_h;
    if (h < w) {
        to_w = round_size(t);
        to_h = round_size(static_cast<float>(h) / static_cast<float>(w) * t);
    } else {
        to_h = round_size(t);
        to_w = round_size(static_cast<float>(w) / static_cast<float>(h) * static_cast<float>(to_h));
    }
    to_w = std::clamp<long>(to_w, 1, static_cast<long>(w));
    to_h = std::clamp<long>(to_h, 1, static_cast<long>(h));
    if (t >= static_cast<float>(std::max(w, h)) || (to_w >= static_cast<long>(w) && to_h >= static_cast<long>(h)))
        return false;
    *new_w = static_cast<uint32_t>(to_w);
    *new_h = static_cast<uint32_t>(to_h);
    return true;
}

void probe_smoothness(const std::vector<uint8_t>& pixels, file_flags* ff)
{
    const unsigned ch = ff->channels;
    if (ff->pixel_count < kProbePixels || ch < 1 || ch > 4 || pixels.size() / ch < kProbePixels) return;

    // The first 768 x 768 pixels in raster order, whatever the image's width.
    std::vector<uint8_t> work(pixels.begin(), pixels.begin() + static_cast<size_t>(kProbePixels) * ch);
    if (ch == 4)
        for (size_t i = 3; i < work.size(); i += 4) work[i] = 255;
    lanczos_resampler resampler;
    resampler.resample(work.data(), kProbeSide, kProbeSide, 0, work.data(), kThumbSide, kThumbSide, 0,
                       static_cast<int>(ch));

    auto sum = [&work, ch](size_t i) {
        int s = 0;
        for (unsigned c = 0; c < std::min(ch, 3u); ++c) s += work[i * ch + c];
        return s;
    };
    int smooth_pairs = 0;
    for (size_t i = 1; i < size_t{kThumbSide} * kThumbSide; ++i)
        if (std::abs(sum(i) - sum(i - 1)) <= 3) ++smooth_pairs;

    ff->color_count_limit = 150000;
    count_colors(pixels, ff);
    if (ff->color_count <= 149998 && smooth_pairs > 3199) ff->smooth_gradients = 1;
}
