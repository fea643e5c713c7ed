// The automatic mode's lossy encodings compete with the lossless encoding of
// the picture that -lossless writes: losing quality must buy size. One quick
// lossless encode is the first rival; the lossless encoding at the file's
// effort runs only where the lossy result does not clearly beat it.
#include <algorithm>

#include "encode_steps.h"
#include "lossy_or_lossless.h"
#include "palette_encode.h"
#include "pixel_reference.h"
#include "posterize.h"
#include "presets.h"
#include "profile_fit.h"
#include "trial_result.h"

namespace {

// A lossy result below 1/2 of the quick lossless size (and smaller than the
// input) wins without the lossless encoding at the file's effort. The
// strongest lossless encodings reach about 1/3 of the quick size on clip art
// and screenshots, but there the lossy result lies far lower still (the
// closest seen: lossless 1.6 times the lossy size); 3/4 let a smaller
// lossless encoding go unseen. Pictures of at most small_picture pixels are
// always compared in full: their lossless trials cost little.
constexpr uint64_t clear_win_numerator = 1;
constexpr uint64_t clear_win_denominator = 2;
constexpr uint32_t small_picture = 65536;
// A lossy result stands at 9/10 of the lossless size or below.
constexpr uint64_t lossy_margin_numerator = 9;
constexpr uint64_t lossy_margin_denominator = 10;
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

// True when the lossy result may stand without the lossless encoding at the
// file's effort. A quick size that could not be had (the quick encode failed)
// proves nothing.
bool clear_win(uint32_t lossy_size, uint64_t quick_size, uint64_t input_size, uint64_t pixel_count)
{
    if (quick_size == png_no_size || lossy_size == png_no_size) return false;
    return pixel_count > small_picture && lossy_size < input_size &&
           uint64_t{lossy_size} * clear_win_denominator < quick_size * clear_win_numerator;
}

}  // namespace

bool lossy_result_stands(uint64_t lossy_size, uint64_t lossless_size)
{
    if (lossy_size == png_no_size) return false;
    return lossless_size == png_no_size || lossy_size * lossy_margin_denominator <= lossless_size * lossy_margin_numerator;
}

void encode_lossy_mode(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, file_flags* ff)
{
    if (ff->png_mode == png_mode::posterize) (void)encode_posterized(out, pixels, ff);
    else (void)encode_palette(out, pixels, ff);
}

uint8_t encode_lossy_or_lossless(std::vector<uint8_t>& output, std::vector<uint8_t>& pixels,
                                 const rgba_reference& reference, uint64_t input_size, bool* lossless,
                                 const lossless_rival& rival, file_flags* ff)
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
             encode_lossy_mode(lossy, pixels, &lossy_ff);
         },
         [&] { quick_size = quick_lossless_size(reference, chosen); }},
        true, ff);
    if (!whole) lossy.clear();
    std::vector<uint8_t>().swap(pixels);
    uint32_t lossy_size = result_size(lossy, lossy_ff);
    // A colour type the kept profile does not fit would cost the profile.
    if (lossy_size != png_no_size && !profile_allows(&chosen, lossy[25])) lossy_size = png_no_size;

    file_flags lossless_ff = chosen;
    uint32_t lossless_size = png_no_size;
    output.clear();
    if (!clear_win(lossy_size, quick_size, input_size, chosen.pixel_count)) {
        rival(output, &lossless_ff);
        lossless_size = result_size(output, lossless_ff);
    }

    if (lossy_result_stands(lossy_size, lossless_size)) {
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
