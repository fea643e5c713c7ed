// Reduced-precision RGBA: every channel moves onto a grid of step s around
// the mean of its left and upper neighbours, with Sierra error diffusion over
// three rows, so the entropy filter finds longer repetitions.
#include <algorithm>
#include <array>

#include "encode_steps.h"
#include "key_color.h"
#include "posterize.h"
#include "presets.h"
#include "transparent_fill.h"

namespace {

int posterize_step(const file_flags* ff)
{
    if (ff->quality_auto) return 4;
    const unsigned q = ff->quality;
    if (q >= 100) return 2;
    if (q >= 95) return 3;
    if (q >= 90) return 4;
    if (q >= 85) return 5;
    if (q >= 80) return 6;
    if (q >= 75) return 7;
    return 8;
}

using error_row = std::vector<std::array<int32_t, 4>>;

// The level of t (a residual plus half a step) on a grid of step m:
// truncated toward zero, and a level below the prediction one step further
// down. Each level then lies among the residuals that round to it, so a value
// already on its level stays and a picture posterised once comes through
// again unchanged; the dead zone around the prediction stays as it was. The
// level -m is never taken.
int32_t grid_level(int32_t t, int32_t m)
{
    const int32_t q = t - t % m;
    return q < 0 ? q - m : q;
}

}  // namespace

void posterize_rgba(std::vector<uint8_t>& image, const file_flags* ff)
{
    const size_t w = ff->width;
    if (w == 0) return;
    const size_t h = std::min<size_t>(ff->height, image.size() / 4 / w);
    const size_t pixels = std::min<size_t>(ff->pixel_count, image.size() / 4);
    const int s = posterize_step(ff);

    if (s >= 5) {
        for (size_t i = 0; i < pixels * 4; ++i) {
            if ((i & 3) != 3 && image[i] != 0 && image[i] != 255) --image[i];
        }
    }
    if (ff->keep_transparency) fill_transparent_average(image, ff);

    // Transparent pixels take their fill colour as the diffusion reaches
    // them, from the finished pixels to the left and above, exactly as the
    // fill after it gives them: the visible pixels around them are then
    // predicted from the colours the file will hold, as a later run sees them.
    const bool fill_inline = ff->keep_transparency && !ff->single_alpha_value;

    // Entry k + 2 belongs to pixel k; two zero margins on each side.
    error_row rows[3] = {error_row(w + 4), error_row(w + 4), error_row(w + 4)};
    error_row* current = &rows[0];
    error_row* above = &rows[1];
    error_row* two_above = &rows[2];
    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = image.data() + y * w * 4;
        const uint8_t* up_row = y ? row - w * 4 : nullptr;
        uint8_t running[3] = {0, 0, 0};  // the fill colour to the left
        for (size_t x = 0; x < w; ++x) {
            const size_t k = x + 2;
            uint8_t* px = row + x * 4;
            if (fill_inline && px[3] == 0) {
                for (int c = 0; c < 3; ++c) {
                    running[c] = up_row ? static_cast<uint8_t>((up_row[x * 4 + c] + running[c]) >> 1)
                                        : static_cast<uint8_t>(running[c] >> 1);
                    px[c] = running[c];
                }
                (*current)[k] = {0, 0, 0, 0};
                continue;
            }
            for (int c = 0; c < 4; ++c) {
                const int32_t gathered = 5 * (*current)[k - 1][c] + 3 * (*current)[k - 2][c] +
                                         2 * (*above)[k - 2][c] + 4 * (*above)[k - 1][c] + 5 * (*above)[k][c] +
                                         4 * (*above)[k + 1][c] + 2 * (*above)[k + 2][c] +
                                         2 * (*two_above)[k - 1][c] + 3 * (*two_above)[k][c] +
                                         2 * (*two_above)[k + 1][c];
                const int32_t e = (gathered >= 0 ? gathered + 16 : gathered - 16) / 8192;
                const int32_t v = px[c];
                int32_t stored = 0;
                if (v != 0 && v != 255) {
                    const int32_t up = up_row ? up_row[x * 4 + c] : 0;
                    const int32_t left = x ? px[c - 4] : 0;
                    const int32_t p = (up + left) >> 1;
                    const int32_t step = c < 3 ? s : 2;
                    // A visible pixel stays visible.
                    const int32_t lowest = c < 3 ? 0 : 1;
                    int32_t n = grid_level(v + e - p + step / 2, step) + p;
                    // Out of range with the diffused error: the level the
                    // value takes without it, which is where a later run,
                    // diffusing nothing, leaves it; out of range even so:
                    // the value stays.
                    if (n < lowest || n > 255) n = grid_level(v - p + step / 2, step) + p;
                    if (n >= lowest && n <= 255) {
                        px[c] = static_cast<uint8_t>(n);
                        stored = (v - n) * 256;
                    }
                }
                (*current)[k][c] = stored;
            }
            if (fill_inline) {
                running[0] = px[0];
                running[1] = px[1];
                running[2] = px[2];
            }
        }
        error_row* reused = two_above;
        two_above = above;
        above = current;
        current = reused;
    }

    if (ff->single_alpha_value) choose_key_color(image, ff);
    else if (ff->keep_transparency) fill_transparent_average(image, ff);
}

bool on_posterize_grid(const std::vector<uint8_t>& image, const file_flags* ff)
{
    const size_t w = ff->width;
    if (w == 0) return false;
    const size_t h = std::min<size_t>(ff->height, image.size() / 4 / w);
    const int32_t s = posterize_step(ff);
    uint64_t moved = 0, on_grid = 0;
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* row = image.data() + y * w * 4;
        const uint8_t* up_row = y ? row - w * 4 : nullptr;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* px = row + x * 4;
            // Transparent pixels, and the predictions they take part in, get
            // their colours from the fill after the diffusion.
            if (px[3] == 0 || (x && px[3 - 4] == 0) || (up_row && up_row[x * 4 + 3] == 0)) continue;
            for (int c = 0; c < 4; ++c) {
                const int32_t v = px[c];
                if (v == 0 || v == 255) continue;
                const int32_t p = ((up_row ? up_row[x * 4 + c] : 0) + (x ? px[c - 4] : 0)) >> 1;
                if (v == p) continue;
                ++moved;
                if ((v - p) % (c < 3 ? s : 2) == 0) ++on_grid;
            }
        }
    }
    // A natural picture has about one residual in s on the grid.
    return moved >= 256 && on_grid * 16 >= moved * 15;
}

uint8_t encode_posterized(std::vector<uint8_t>& output, std::vector<uint8_t>& image, file_flags* ff)
{
    return guarded_encoding(output, ff, [&] {
        mirtpng::State state;
        state.encoder.filter_strategy = LFS_ENTROPY;
        posterize_rgba(image, ff);
        select_lossy_compressor(state, ff);
        const MirtPNGPaletteOrder keep;
        finish_encode(output, encode_image(output, image, ff->width, ff->height, state, keep, ff), ff);
        return verify_result(output, image, ff);
    });
}
