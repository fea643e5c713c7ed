// Measurements of a decoded RGBA image that steer the PNG and APNG roads:
// grayness, alpha use, distinct colours, quantised colours and neighbour
// statistics. None of them changes a pixel.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "color_table.h"
#include "image_stats.h"
#include "quantizer.h"
#include "record.h"
#include "transparent_fill.h"

namespace {

// Whole pixels of bpp bytes that both the record and the buffer hold.
uint64_t pixels_in(const std::vector<uint8_t>& pixels, const file_flags* ff, unsigned bpp)
{
    // A zero bpp would divide by zero, so it yields no pixels; otherwise the count is capped by
    // both the record and the buffer, e.g. pixel_count 100 with a 360-byte buffer at 4 bytes gives
    // 90.
    if (bpp == 0) return 0;
    return std::min<uint64_t>(ff->pixel_count, pixels.size() / bpp);
}

// Pins a signed percentage into 0..100, so -5 becomes 0 and 130 becomes 100.
uint64_t clamp_pct(int64_t v) { return static_cast<uint64_t>(std::min<int64_t>(std::max<int64_t>(v, 0), 100)); }

}  // namespace

// Only ever clears is_gray, so the flag must already be 1 for a gray result to survive.
void detect_gray(const std::vector<uint8_t>& pixels, file_flags* ff)
{
    const uint64_t n = pixels_in(pixels, ff, 4);
    const uint8_t* p = pixels.data();
    for (uint64_t i = 0; i < n; ++i, p += 4) {
        // With no_alpha set, the alpha byte is ignored and every pixel is checked.
        if (!ff->no_alpha && p[3] == 0) continue;
        if (p[0] != p[1] || p[1] != p[2]) {
            ff->is_gray = 0;
            return;
        }
    }
}

// The counters are incremented, not reset here, and nearly_opaque is only ever cleared.
void analyze_alpha(const std::vector<uint8_t>& pixels, file_flags* ff)
{
    const uint64_t n = pixels_in(pixels, ff, 4);
    const uint8_t* p = pixels.data();
    bool seen = false;
    bool single = true;
    uint8_t first_alpha = 0;
    for (uint64_t i = 0; i < n; ++i, p += 4) {
        const uint8_t a = p[3];
        if (a == 255) continue;
        ++ff->non_opaque_count;
        if (a == 0) ++ff->transparent_count;
        // Any alpha from 0 to 250 clears nearly_opaque; alphas 251..254 leave it set.
        if (a <= 250) ff->nearly_opaque = 0;
        if (!seen) {
            seen = true;
            first_alpha = a;
        } else if (a != first_alpha) {
            single = false;
        }
    }
    // A fully opaque image gives 0, because it needs at least one non-opaque pixel, all sharing
    // one alpha.
    ff->single_alpha_value = seen && single ? 1 : 0;
}

void count_colors(const std::vector<uint8_t>& pixels, file_flags* ff)
{
    const unsigned stride = ff->channels ? ff->channels : 4;
    const uint64_t n = pixels_in(pixels, ff, stride);
    const uint64_t limit = ff->color_count_limit;
    try {
        // Room for limit + 1 entries plus one, but no more than the pixels can fill: limit 256
        // with 10000 pixels gives 258, and 5 pixels gives 6.
        color_table set(static_cast<size_t>(std::min<uint64_t>(limit + 1, n) + 1));
        const uint8_t* p = pixels.data();
        for (uint64_t i = 0; i < n; ++i, p += stride) {
            // Pixels without an alpha byte count as opaque.
            const uint8_t a = stride >= 4 ? p[3] : 255;
            const uint8_t r = p[0];
            const uint8_t g = stride >= 2 ? p[1] : 0;
            const uint8_t b = stride >= 3 ? p[2] : 0;
            if (ff->count_colors_ignore_alpha) {
                // Ignoring alpha skips only all-zero RGBA; otherwise every fully transparent pixel
                // is skipped whatever its RGB.
                if ((r | g | b | a) == 0) continue;
            } else if (a == 0) {
                continue;
            }
            const uint32_t value = uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16 | uint32_t{a} << 24;
            bool inserted = false;
            set.find_or_insert(value, 0, &inserted);
            // Stops at the first insertion past the limit, so color_count becomes limit + 1,
            // meaning more than the limit.
            if (inserted && set.size() > limit) break;
        }
        ff->color_count = static_cast<uint32_t>(std::min<uint64_t>(set.size(), 0xFFFFFFFFu));
    } catch (const std::bad_alloc&) {
        // An allocation failure reports 0 colours instead of propagating.
        ff->color_count = 0;
    }
}

uint16_t count_quantized_colors(const std::vector<uint8_t>& pixels, const file_flags* ff)
{
    const uint64_t whole = uint64_t{ff->width} * ff->height;
    // Needs all width x height RGBA pixels in the buffer; a short buffer or an empty image gives
    // 0.
    if (whole == 0 || pixels.size() / 4 < whole) return 0;
    return quantize_colors(pixels.data(), nullptr, nullptr, ff->width, ff->height, 256, 90, ff->channel_dominance,
                           ff->is_apng, true, transparent_colors_kept(ff));
}

void analyze_colors(const std::vector<uint8_t>& pixels, file_flags* ff)
{
    const uint64_t n = pixels_in(pixels, ff, 4);
    const uint64_t width = ff->width;
    const bool automatic = ff->png_mode == png_mode::automatic;
    // Reads transparent_count from analyze_alpha; the row average runs only when no pixel was
    // counted fully transparent.
    const bool row_average = ff->transparent_count == 0;
    const uint8_t* px = pixels.data();

    int64_t smooth = 0, tint_a = 0, tint_b = 0, extreme = 0, black_white = 0, changed = 0, flat = 0;
    int64_t row_sum = 0;
    uint64_t row_pixels = 0;

    // Walks consecutive pairs (i-1, i); fewer than two pixels leaves every counter at zero.
    for (uint64_t i = 1; i < n; ++i) {
        const uint8_t* p = px + 4 * (i - 1);
        const uint8_t* q = px + 4 * i;
        const int r0 = p[0], g0 = p[1], b0 = p[2], a0 = p[3];
        const int r1 = q[0], g1 = q[1], b1 = q[2], a1 = q[3];
        const int s0 = r0 + g0 + b0, s1 = r1 + g1 + b1;
        const bool same = r0 == r1 && g0 == g1 && b0 == b1;
        int d = same ? 0 : std::abs(s0 - s1);
        // Differing RGB with equal sums is forced to 1 so it still counts as changed, e.g.
        // (10,20,30) then (30,20,10): both sums 60, d = 1.
        if (!same && d == 0) d = 1;
        const bool near = std::abs(r1 - r0) <= 8 && std::abs(g1 - g0) <= 8 && std::abs(b1 - b0) <= 8 && d <= 7;

        // 1. Saturated pixels.
        if (r0 == 255 || g0 == 255 || b0 == 255) {
            const bool all_differ = r0 != g0 && g0 != b0 && r0 != b0;
            if (!same && a0 == 255 &&
                (((r0 == 255 || g0 == 255) && all_differ) || (r0 != 255 && g0 != 255 && b0 == 255 && r0 != g0)))
                ++smooth;
            if ((r0 == 255 || g0 == 255) && r0 < b0 && b0 < g0) ++tint_a;
            if (g0 < r0 && g0 < b0) ++tint_a;
            if (r0 < g0 && g0 < b0) ++tint_b;
            if (b0 < g0 && g0 < r0) ++tint_b;
        }
        // 2. Near neighbours.
        if (!same && a0 == a1 && a0 != 0 && near) ++smooth;
        // 3. A transparent first pixel only feeds the row average.
        if (a0 != 0) {
            // 4. Equal brightness counts as unchanged in the automatic mode.
            if (automatic && !same && a0 == a1 && s0 / 3 == s1 / 3) d = 0;
            // 5. Extremes.
            if (a0 == 255 && (s0 < 31 || s0 > 734)) ++extreme;
            // Near-black or near-white sums excluding pure 0 and 765; unlike extreme, alpha need
            // not be 255.
            if ((s0 >= 1 && s0 <= 14) || (s0 >= 751 && s0 <= 764)) ++black_white;
            // 6. Changed and flat pairs.
            if (a1 != 0) {
                if (d != 0)
                    ++changed;
                else
                    ++flat;
            }
        }
        // 7. Row average.
        if (row_average && width > 0) {
            row_sum += s0;
            if (++row_pixels == width) {
                row_sum /= static_cast<int64_t>(width);
                row_pixels = 0;
                // After width pixels, row_sum becomes their average (the quotient stays in row_sum
                // for the next row); if the row's last sum is within 10 of it, the whole width is
                // added to smooth.
                if (std::abs(row_sum - s0) < 10) smooth += static_cast<int64_t>(width);
            }
        }
        // Vertical terms.
        const uint64_t pi = i - 1;
        // Compares pixel pi with the one directly below; the first row plus one pixel is skipped,
        // and the last row has no pixel below.
        if (width > 0 && pi >= width + 1 && pi + width < n) {
            const uint8_t* b = px + 4 * (pi + width);
            const int rb = b[0], gb = b[1], bb = b[2], ab = b[3];
            const bool differ = rb != r0 || gb != g0 || bb != b0;
            if (differ && a0 != 0 && a0 == ab && std::abs(rb - r0) <= 8 && std::abs(gb - g0) <= 8 &&
                std::abs(bb - b0) <= 8 && std::abs(s0 - (rb + gb + bb)) <= 7)
                ++smooth;
            if ((rb == 255 || gb == 255 || bb == 255) && differ && ab == 255 && rb != gb && gb != bb && rb != bb)
                ++smooth;
        }
    }

    int64_t m = ff->no_alpha ? static_cast<int64_t>(n) : static_cast<int64_t>(n) -
                                                             static_cast<int64_t>(ff->transparent_count);
    // Percentages are of visible pixels, at least 1: 1000 pixels with 200 transparent gives m =
    // 800, so 400 changed pairs make 50.
    if (m <= 0) m = 1;
    auto pct = [m](int64_t counter) { return 100 * counter / m; };
    ff->stat_changed_pct = clamp_pct(pct(changed));
    ff->stat_flat_pct = clamp_pct(pct(flat));
    ff->stat_extreme_pct = clamp_pct(pct(extreme));
    ff->stat_black_white_pct = clamp_pct(pct(black_white));
    ff->stat_tint_a_pct = clamp_pct(pct(tint_a));
    ff->stat_tint_b_pct = clamp_pct(pct(tint_b));
    const int64_t w = static_cast<int64_t>(clamp_pct(pct(smooth) - pct(black_white) - pct(extreme)));
    const int64_t smooth_pct = w - static_cast<int64_t>(ff->stat_changed_pct);
    // Smooth loses black-white and extreme shares, is clamped, then loses the changed share,
    // floored at 0: 70 - 5 - 10 = 55, minus 20 changed gives 35.
    ff->stat_smooth_pct = smooth_pct < 0 ? 0 : static_cast<uint64_t>(smooth_pct);
    const uint64_t whole = ff->pixel_count ? ff->pixel_count : 1;
    uint64_t alpha = std::min<uint64_t>(100 * ff->non_opaque_count / whole, 100);
    // Uses pixel_count rather than m; any non-opaque pixel makes at least 1, e.g. 3 of 1000 rounds
    // to 0 and is raised to 1.
    if (alpha == 0 && ff->non_opaque_count > 0) alpha = 1;
    ff->alpha_pct = static_cast<uint8_t>(alpha);

    // Decisions.
    const uint64_t r = ff->no_alpha ? 40 : 60;
    // Images without alpha get lower bars: 40 and 60 instead of 60 and 80.
    const uint64_t o = ff->no_alpha ? 60 : 80;
    if (ff->stat_smooth_pct > r) {
        // The larger tint keeps the difference and the smaller is zeroed; equal tints take the
        // else branch and both end at 0.
        if (ff->stat_tint_b_pct < ff->stat_tint_a_pct) {
            ff->stat_tint_a_pct -= ff->stat_tint_b_pct;
            ff->stat_tint_b_pct = 0;
            if (ff->stat_tint_a_pct > o) ff->channel_dominance = 2;
        } else {
            ff->stat_tint_b_pct -= ff->stat_tint_a_pct;
            ff->stat_tint_a_pct = 0;
            if (ff->stat_tint_b_pct > o) ff->channel_dominance = 1;
        }
    }
    // Needs color_count from count_colors; a failed count of 0 also lands here.
    if (ff->color_count <= 16) {
        ff->photographic = 0;
        ff->few_colors = ff->stat_smooth_pct <= 97 ? 1 : 0;
    }
    uint32_t color_threshold = 256;
    // Outside gray images changed_pct_threshold keeps whatever value it already holds.
    if (ff->is_gray) {
        color_threshold = 96;
        ff->changed_pct_threshold = 59;
    }
    if (ff->color_count > color_threshold && ff->stat_flat_pct < ff->stat_changed_pct &&
        ff->stat_changed_pct > ff->changed_pct_threshold) {
        ff->few_colors = 0;
        ff->photographic = ff->color_count >= ff->color_count_limit ? 1 : 0;
        // Photographic requires color_count to have reached the limit; with at most 4 percent
        // alpha, the return skips the alpha_dominant check.
        if (ff->alpha_pct <= 4) return;
        ff->photographic = ff->nearly_opaque;
    }
    // Smooth must beat both changed and flat, with over 90 percent of pixels non-opaque; the flag
    // is never cleared here.
    if (ff->stat_changed_pct < ff->stat_smooth_pct && ff->stat_flat_pct < ff->stat_smooth_pct && ff->alpha_pct > 90)
        ff->alpha_dominant = 1;
}
