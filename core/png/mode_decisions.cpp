// Turns the image statistics and chunk facts into the settings the encodings
// follow: the colour type aimed at, whether transparency stays, which colour
// options still apply and, when no mode was given, the level of change.
#include "image_stats.h"
#include "mirtpng.h"
#include "mode_decisions.h"
#include "posterize.h"
#include "record.h"

void decide_color_class(const std::vector<uint8_t>& pixels, const mirtpng::State& state, file_flags* ff)
{
    if (ff->plte_size >= 3) {
        // A palette in a file that is not palette-coded is only a suggestion.
        if (state.info_png.color.colortype != LCT_PALETTE)
            ff->plte_size = 0;
        else
            ff->plte_size = static_cast<uint16_t>(state.info_png.color.palettesize);
    }
    const bool some_transparency = ff->non_opaque_count > 0;
    uint32_t limit;
    if (ff->is_gray && some_transparency) {
        ff->color_class = ff->single_alpha_value ? color_class::gray : color_class::gray_alpha;
        limit = 257;
    } else if (ff->is_gray) {
        ff->color_class = color_class::gray;
        limit = 96;
    } else if (ff->plte_size != 0) {
        ff->color_class = color_class::palette;
        limit = 256;
    } else {
        ff->color_class = !some_transparency || ff->single_alpha_value ? color_class::rgb : color_class::rgba;
        limit = 8192;
    }
    ff->color_count_limit = limit;
    ff->count_colors_ignore_alpha = ff->no_alpha;
    count_colors(pixels, ff);
    if (ff->color_count >= 1 && ff->color_count <= 256 &&
        (ff->color_class == color_class::rgb || ff->color_class == color_class::gray_alpha ||
         ff->color_class == color_class::rgba))
        ff->color_class = color_class::palette;
}

void decide_keep_transparency(file_flags* ff)
{
    if (ff->non_opaque_count == 0) {
        ff->keep_transparency = ff->trns_size != 0 && ff->no_alpha == 0 ? 1 : 0;
    } else if (ff->no_alpha) {
        ff->keep_transparency = 0;
    } else {
        if (ff->alpha_dominant) ff->keep_transparency = 0;
        if (ff->trns_size != 0) ff->keep_transparency = 1;
    }
}

void adjust_color_options(file_flags* ff)
{
    if (!ff->has_icc) {
        ff->to_srgb = 0;
        ff->keep_icc = 0;
    } else if (ff->to_srgb) {
        // The pixels are converted instead.
        ff->keep_icc = 0;
    }
    if (ff->strip_level == 2) ff->keep_icc = 0;
    if (ff->is_gray) {
        // A gray image with a profile and "-srgb" is still converted (it
        // stays gray); only the other colour options go.
        ff->gray_mode = 0;
        ff->has_icc = 0;
    }
    if (ff->non_opaque_count == 0) {
        ff->flatten_to_white = 0;
        ff->single_alpha_value = 0;
    }
}

void choose_png_mode(const std::vector<uint8_t>& pixels, file_flags* ff)
{
    if (ff->png_mode != png_mode::automatic) return;
    const uint64_t F = ff->stat_flat_pct, C = ff->stat_changed_pct, X = ff->stat_extreme_pct;
    const uint64_t M = ff->stat_smooth_pct, B = ff->stat_black_white_pct, A = ff->alpha_pct;
    const uint64_t k = ff->color_count, n = ff->pixel_count;
    const bool gray = ff->is_gray != 0;
    uint8_t s = ff->mode_score;  // counts modulo 256

    // Palette class and colour count.
    if (ff->color_class == color_class::palette) s += 1;
    if (k <= 256) {
        s += 1;
        if (!gray) s += 1;
    } else if (k < (ff->is_apng ? 5120u : 4096u) && !gray) {
        s += 1;
    }

    // Flat, changed and extreme percentages, and the smoothness bonus.
    enum class next { e, balance, smooth_bonus };
    next go;
    if (F >= 40 && C <= 8) {
        s += 1;
        if (F >= 60) s += 1;
        if (X < 40) {
            go = next::smooth_bonus;
        } else {
            s += 1;
            go = next::e;
        }
    } else if (F >= 60 && C >= 9 && C <= 15) {
        s += 1;
        if (X < 40) {
            go = next::smooth_bonus;
        } else {
            s += 1;
            go = next::e;
        }
    } else if (F >= 40) {
        if (X < 40) {
            go = next::balance;
        } else {
            s += 1;
            go = next::e;
        }
    } else {
        go = next::e;
    }
    if (go == next::e) {
        if (X >= 60) {
            if (C < X) s += 1;
            if (C / 2 < F) s += 1;
        }
        go = next::balance;
    }
    if (go == next::balance) {
        if (2 * C < F) go = next::smooth_bonus;
    }
    if (go == next::smooth_bonus) {
        if (M <= 18) {
            s += 1;
            if (M <= 7) s += 1;
        }
        if (F >= 60 && s <= 1) s += 1;
    }

    // Balance of flat and changed pairs, then black and white pixels, which
    // a flat picture with more extremes than changes has already weighed.
    bool weigh_black_white = true;
    if (F < C) {
        if (!(C - F >= 20 || M > 38) && ff->transparent_count == 0) s += F >= 40 ? 2 : 1;
    } else if (C < F && C < X) {
        if (F + X - C >= 90) s += 1;
        if (B >= 25 && B < 70)
            s += 1;
        else if (B >= 70)
            s += 2;
        weigh_black_white = false;
    }
    if (weigh_black_white) {
        if (X < C && C <= X + 16) {
            if (B >= 50 && B < 70)
                s += 2;
            else if (B >= 70)
                s += 3;
            else if (B >= 25 && B <= 49)
                s += 1;
        } else {
            if (B >= 25 && B < 70)
                s += 1;
            else if (B >= 70)
                s += 2;
        }
    }
    // Mostly transparent flat pictures, small pictures and animations.
    if (A >= 80 && F >= 70) s += 1;
    if (n <= 36864) {
        s += 1;
        if (n <= 16384) s += 1;
    }
    if (ff->is_apng) {
        if (k < 8192) s += 1;
        if (gray) s -= 1;
    }

    // The mode. A low score for a flat picture of up to 7168 colours rises
    // where it is flat enough or quantises to a palette.
    bool have_q = false;
    uint16_t q = 0;
    auto quantized = [&]() {
        if (!have_q) {
            q = count_quantized_colors(pixels, ff);
            have_q = true;
        }
        return q;
    };
    if (k > 257 && !gray && s <= 1 && k <= 7168 && C < F) {
        const uint64_t g = F - C;
        bool test = false;
        if (g >= 90) {
            s += 2;
        } else if (g >= 80) {
            s += 1;
            test = s == 1;
        } else {
            test = true;
        }
        if (test && quantized() <= 255) s += 2;
    }
    // Smooth colour gradients score as palette candidates. Posterisation for
    // a low score, a perfectly smooth opaque picture or one posterised
    // before; a palette otherwise.
    if (ff->smooth_gradients && !gray) s = 2;
    if (s <= 1) {
        ff->png_mode = png_mode::posterize;
    } else if (M == 100 && ff->transparent_count == 0) {
        s = 0;
        ff->png_mode = png_mode::posterize;
    } else if (on_posterize_grid(pixels, ff)) {
        // Posterised before: posterising keeps its pixels, a palette would not.
        ff->png_mode = png_mode::posterize;
    } else {
        ff->png_mode = png_mode::palette;
    }
    // Lossless where no resize was asked: for few colours, a mostly
    // transparent picture, or a palette picture or one of at most 256 colours
    // that quantising would not reduce (an animation always); and for a gray
    // picture of at most 256 levels in every case.
    if (ff->resize == 0) {
        if (ff->few_colors || ff->alpha_dominant) {
            ff->png_mode = png_mode::lossless;
        } else if (ff->color_class == color_class::palette || k <= 256) {
            if (ff->is_apng || quantized() >= k) ff->png_mode = png_mode::lossless;
        }
    }
    if (gray && k <= 256) ff->png_mode = png_mode::lossless;
    ff->mode_score = s;
}
