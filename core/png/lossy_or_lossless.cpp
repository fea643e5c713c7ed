// The automatic mode's lossy encodings compete with the lossless encoding of
// the same pixels: losing quality must buy size. One quick lossless encode is
// the first rival; the lossless encoding at the file's effort runs only where
// the lossy result does not clearly beat it.
#include <algorithm>

#include "encode_steps.h"

namespace {

// A lossy result at most 3/4 of the quick lossless size (and smaller than the
// input) wins without the lossless encoding at the file's effort: that seldom
// gains so much over the quick one. Pictures of at most small_picture pixels
// are always compared in full: their lossless trials cost little, and the
// quick size overrates them by the most.
constexpr uint64_t clear_win_numerator = 3;
constexpr uint64_t clear_win_denominator = 4;
constexpr uint32_t small_picture = 65536;
// The quick lossless encode that first measures the lossy result: one
// entropy-filtered pass with a greedy deflator level.
constexpr uint8_t quick_deflate_level = 4;

uint32_t result_size(const std::vector<uint8_t>& png, const file_flags& f)
{
    return f.status == status_done ? png_trial_size(png, 0) : png_no_size;
}

// The size of one quick lossless encode of the picture: a rough, cheap
// upper estimate of what the lossless encodings reach.
uint64_t quick_lossless_size(const rgba_reference& reference, const file_flags& f)
{
    std::vector<uint8_t> rgba;
    if (!reference.unpack(rgba)) return png_no_size;
    file_flags g = f;
    mirtpng::State state;
    select_deflate_level(quick_deflate_level, state, &g);
    select_filter_strategy(LFS_ENTROPY, state, &g);
    const MirtPNGPaletteOrder keep;
    std::vector<uint8_t> png;
    return png_trial_size(png, encode_image(png, rgba, g.width, g.height, state, keep, &g));
}

}  // namespace

uint8_t encode_lossy_or_lossless(std::vector<uint8_t>& output, std::vector<uint8_t>& pixels,
                                 const rgba_reference& reference, mirtpng::State& state, uint64_t input_size,
                                 bool* lossless, file_flags* ff)
{
    // Every encoding starts from the record as the mode choice left it; the
    // winner's record goes on to the output step.
    const file_flags chosen = *ff;
    *lossless = false;
    file_flags lossy_ff = chosen;
    std::vector<uint8_t> lossy;
    uint64_t quick_size = png_no_size;
    // The lossy encoding and the quick lossless measure, each on its own
    // pixels, side by side where compute slots are free.
    const bool whole = run_sections(
        {[&] {
             if (chosen.png_mode == png_mode::posterize) (void)encode_posterized(lossy, pixels, &lossy_ff);
             else (void)encode_palette(lossy, pixels, &lossy_ff);
         },
         [&] { quick_size = quick_lossless_size(reference, chosen); }},
        true, ff);
    if (!whole) lossy.clear();
    uint32_t lossy_size = result_size(lossy, lossy_ff);
    // A colour type the kept profile does not fit would cost the profile.
    if (lossy_size != png_no_size && !profile_allows(&chosen, lossy[25])) lossy_size = png_no_size;

    const bool clear_win = chosen.pixel_count > small_picture && lossy_size < input_size &&
                           uint64_t{lossy_size} * clear_win_denominator < quick_size * clear_win_numerator;
    file_flags lossless_ff = chosen;
    uint32_t lossless_size = png_no_size;
    output.clear();
    if (!clear_win && reference.unpack(pixels)) {
        if (chosen.png_level == 0) (void)encode_lossless_fast(output, pixels, state, &lossless_ff);
        else (void)encode_lossless(output, pixels, &lossless_ff);
        lossless_size = result_size(output, lossless_ff);
    }
    std::vector<uint8_t>().swap(pixels);

    if (lossy_size < lossless_size) {
        output.swap(lossy);
        *ff = lossy_ff;
    } else if (lossless_size != png_no_size) {
        *ff = lossless_ff;
        *lossless = true;
    } else {
        output.clear();
        *ff = lossy_ff;
        ff->status = status_failed;
    }
    return ff->status;
}
