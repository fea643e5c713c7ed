// Shrinking to the resize or preview target, and the probe that tells smooth
// gradients from other large images by a 64 x 64 thumbnail.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "driver.h"
#include "png_optimizer.h"

namespace {

// Sizes are computed in 32-bit float; halves round away from zero.
long round_size(float v) { return std::lround(v); }

constexpr uint32_t kProbeSide = 768;
constexpr uint32_t kProbePixels = kProbeSide * kProbeSide;
constexpr int kThumbSide = 64;

}  // namespace

void resize_image(std::vector<uint8_t>& pixels, file_flags* ff, bool thin_sides_kept)
{
    const uint32_t w = ff->width, h = ff->height, f = ff->frame_count;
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
        width_based = h < w && f <= 1;
    } else {
        target = ff->resize;
        width_based = h < w && f <= 1;
    }
    long new_w, new_h;
    if (width_based) {
        new_w = round_size(target);
        new_h = round_size(static_cast<float>(h) / static_cast<float>(w) * target);
    } else {
        new_h = round_size(target * static_cast<float>(std::max<uint32_t>(f, 1)));
        new_w = round_size(static_cast<float>(w) / static_cast<float>(h) * static_cast<float>(new_h));
    }
    if (thin_sides_kept) {
        // The target side is below the longer side (tested next), so only
        // the other side can fail to shrink.
        new_w = std::clamp<long>(new_w, 1, static_cast<long>(std::min<uint32_t>(w, INT_MAX)));
        new_h = std::clamp<long>(new_h, 1, static_cast<long>(std::min<uint32_t>(h, INT_MAX)));
    }
    const float longer = static_cast<float>(h > w ? h : w);
    const bool fits = w > 0 && h > 0 && w <= INT_MAX && h <= INT_MAX && ch >= 1 && ch <= 4 &&
                      pixels.size() / ch / w >= h;
    // Unless thin sides are kept, a side that would not shrink or would
    // round to 0 leaves the image as it is.
    const bool both_shrink = new_w < static_cast<long>(w) && new_h < static_cast<long>(h);
    if (!fits || target >= longer || target < 24 || target > 4096 || new_w <= 0 || new_h <= 0 ||
        (!both_shrink && !thin_sides_kept)) {
        ff->resize = 0;
        return;
    }
    if (ff->keep_transparency && ch == 4) fill_transparent_sweep(pixels, ff);

    lanczos_resampler resampler;
    resampler.resample(pixels.data(), static_cast<int>(w), static_cast<int>(h), 0, pixels.data(),
                       static_cast<int>(new_w), static_cast<int>(new_h), 0, static_cast<int>(ch));
    ff->width = static_cast<uint32_t>(new_w);
    ff->height = static_cast<uint32_t>(new_h);
    ff->pixel_count = ff->width * ff->height;
    pixels.resize(static_cast<size_t>(ff->pixel_count) * ch);

    if (ff->keep_transparency && ch == 4)
        for (size_t i = 3; i < pixels.size(); i += 4)
            if (pixels[i] <= 5) pixels[i] = 0;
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
