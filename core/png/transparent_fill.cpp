// Colours for fully transparent pixels. They are invisible, so the choice only
// decides how well rows filter and compress, and how resampling blends at the
// edges of transparent areas. Alpha is never changed.
#include <algorithm>

#include "mirtpng.h"
#include "record.h"
#include "transparent_fill.h"

namespace {

// Rows of 4-byte pixels that both the record and the buffer hold.
bool rgba_geometry(const std::vector<uint8_t>& image, const file_flags* ff, size_t* width, size_t* height)
{
    *width = ff->width;
    *height = ff->height;
    // A zero side means no rows to walk, so every filler that relies on this check returns without
    // touching the buffer.
    if (*width == 0 || *height == 0) return false;
    *height = std::min<size_t>(*height, image.size() / 4 / *width);
    return *height > 0;
}

void set_rgb(uint8_t* p, const uint8_t rgb[3])
{
    p[0] = rgb[0];
    p[1] = rgb[1];
    p[2] = rgb[2];
}

void take_rgb(uint8_t rgb[3], const uint8_t* p)
{
    rgb[0] = p[0];
    rgb[1] = p[1];
    rgb[2] = p[2];
}

}  // namespace

// When no_alpha is set, every filler here returns at once and the encoder is told not to predict
// colours.
bool transparent_colors_kept(const file_flags* ff) { return ff->no_alpha != 0; }

void keep_transparent_colors(mirtpng::State& state, const file_flags* ff)
{
    // This only ever switches prediction off; the round trip and other callers never switch it
    // back on here.
    if (transparent_colors_kept(ff)) state.encoder.predict_transparent = 0;
}

void set_transparent_rgb(std::vector<uint8_t>& image, uint8_t r, uint8_t g, uint8_t b, const file_flags* ff)
{
    // A channel count of 0 is treated as 4.
    const size_t stride = ff->channels ? ff->channels : 4;
    if (stride < 4 || transparent_colors_kept(ff)) return;  // no alpha byte: nothing is transparent
    const size_t n = std::min<size_t>(ff->pixel_count, image.size() / stride);
    uint8_t* p = image.data();
    for (size_t i = 0; i < n; ++i, p += stride) {
        // Only alpha exactly 0 counts; a pixel with alpha 1 keeps its colour.
        if (p[3] != 0) continue;
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
}

void fill_transparent_from_neighbors(std::vector<uint8_t>& image, const file_flags* ff)
{
    size_t w, h;
    if (transparent_colors_kept(ff) || !rgba_geometry(image, ff, &w, &h)) return;
    // Not reset per row: a row's leading transparent pixels first take the colour carried from the
    // row above, then the backward pass replaces it if the row has any visible pixel.
    uint8_t running[3] = {0, 0, 0};
    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = image.data() + y * w * 4;
        for (size_t x = 0; x < w; ++x) {
            uint8_t* p = row + 4 * x;
            if (p[3] != 0)
                take_rgb(running, p);
            else
                set_rgb(p, running);
        }
        if (w < 2) continue;
        // Starts at w - 2, so the last pixel keeps its forward value; afterwards gaps hold the
        // nearest visible colour to their right.
        for (size_t x = w - 1; x-- > 0;) {
            uint8_t* p = row + 4 * x;
            if (p[3] != 0)
                take_rgb(running, p);
            else
                set_rgb(p, running);
        }
    }
}

void fill_transparent_average(std::vector<uint8_t>& image, const file_flags* ff)
{
    size_t w, h;
    if (transparent_colors_kept(ff) || !rgba_geometry(image, ff, &w, &h)) return;
    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = image.data() + y * w * 4;
        // The row above has already been filled, since rows are processed top down.
        const uint8_t* above = y > 0 ? row - w * 4 : nullptr;
        uint8_t running[3] = {0, 0, 0};
        for (size_t x = 0; x < w; ++x) {
            uint8_t* p = row + 4 * x;
            if (p[3] != 0) {
                take_rgb(running, p);
                continue;
            }
            // For example, running 200 and above 100 give 150; on the first row the colour halves
            // at each step, 200, 100, 50.
            for (int c = 0; c < 3; ++c)
                running[c] = above ? static_cast<uint8_t>((above[4 * x + c] + running[c]) >> 1)
                                   : static_cast<uint8_t>(running[c] >> 1);
            set_rgb(p, running);
        }
    }
}

void fill_transparent_sweep(std::vector<uint8_t>& image, const file_flags* ff)
{
    size_t w, h;
    if (transparent_colors_kept(ff) || !rgba_geometry(image, ff, &w, &h)) return;
    uint8_t* px = image.data();
    const size_t n = w * h;
    // Zeroing first makes the all-zero test below pick out exactly the transparent pixels, because
    // visible pixels have nonzero alpha.
    for (size_t i = 0; i < n; ++i)
        if (px[4 * i + 3] == 0) px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = 0;

    // Horizontal: a pixel still entirely zero takes the running colour; every
    // pixel then becomes the running colour.
    uint8_t running[3] = {0, 0, 0};
    auto visit = [&running](uint8_t* p) {
        if ((p[0] | p[1] | p[2] | p[3]) == 0) set_rgb(p, running);
        take_rgb(running, p);
    };
    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = px + y * w * 4;
        for (size_t x = 0; x < w; ++x) visit(row + 4 * x);
        if (w < 2) continue;
        // Only pixels still all zero are filled here, those the forward pass reached while the
        // running colour was black.
        for (size_t x = w - 1; x-- > 0;) visit(row + 4 * x);
    }

    // Vertical: transparent pixels brighten from the neighbour above, then
    // from the neighbour below.
    if (h < 2) return;
    // The sum is at most 765, so it fits in an int.
    auto sum = [](const uint8_t* p) { return p[0] + p[1] + p[2]; };
    for (size_t x = 0; x < w; ++x) {
        for (size_t y = 1; y < h; ++y) {
            uint8_t* p = px + (y * w + x) * 4;
            const uint8_t* q = p - w * 4;
            // A transparent pixel takes its neighbour's colour when that colour is at least as
            // bright, ties included.
            if (p[3] == 0 && sum(p) <= sum(q)) set_rgb(p, q);
        }
        for (size_t y = h - 1; y-- > 0;) {
            uint8_t* p = px + (y * w + x) * 4;
            const uint8_t* q = p + w * 4;
            if (p[3] == 0 && sum(p) <= sum(q)) set_rgb(p, q);
        }
    }
}
