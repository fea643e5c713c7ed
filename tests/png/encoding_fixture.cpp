/*
 * Builds deterministic RGBA test pictures and the helpers that judge encoder output against
 * libpng. Every generator starts from blank, which fills all four channels with 255, and then
 * overwrites the colour channels; icon and poster also write alpha, so the other pictures stay
 * fully opaque. Grain comes from a fixed-seed xorshift generator, so each call with the same size
 * yields the same bytes. analysed runs the analysis steps on a fresh record, and libpng_rgba with
 * same_visible check a decoded file against the source pixels.
 */
#include "encoding_fixture.h"

#include <cmath>

#include "../mirtpng/png_oracle.h"
#include "image_stats.h"
#include "mirtpng.h"
#include "mode_decisions.h"
#include "pixel_fixture.h"

namespace encoding_fixture {

namespace {

// 32-bit xorshift with shifts 13, 17 and 5, updated in place; a zero state would stay zero, so
// every seed used here is nonzero.
uint32_t next_random(uint32_t* x)
{
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

Picture blank(const char* name, uint32_t w, uint32_t h)
{
    Picture p;
    p.name = name;
    p.w = w;
    p.h = h;
    // The size is computed in size_t so w * h * 4 cannot wrap in 32 bits; filling with 255 makes
    // alpha opaque unless a generator overwrites it.
    p.rgba.assign(size_t{w} * h * 4, 255);
    return p;
}

}  // namespace

Picture photo(uint32_t w, uint32_t h)
{
    Picture p = blank("photo", w, h);
    uint32_t seed = 7;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p.rgba[(size_t{y} * w + x) * 4];
            const double fx = double(x) / w, fy = double(y) / h;
            // Each channel is a smooth wave plus 0..8 of grain; with these amplitudes the sums
            // stay between 20 and 228, so the uint8_t cast never wraps.
            px[0] = uint8_t(std::lround(120 + 100 * std::sin(fx * 5 + fy * 2)) + next_random(&seed) % 9);
            px[1] = uint8_t(std::lround(110 + 90 * std::cos(fy * 4)) + next_random(&seed) % 9);
            px[2] = uint8_t(std::lround(100 + 80 * std::sin(fx * fy * 9)) + next_random(&seed) % 9);
        }
    return p;
}

Picture screenshot(uint32_t w, uint32_t h)
{
    Picture p = blank("screenshot", w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p.rgba[(size_t{y} * w + x) * 4];
            if (y < 12) {  // title bar
                px[0] = 40, px[1] = 60, px[2] = 120;
            } else if (x < w / 5) {  // side panel
                px[0] = px[1] = px[2] = 230;
            } else if ((y / 9) % 2 == 0 && ((x * 7 + y * 3) % 11 < 4)) {  // text-like marks
                px[0] = px[1] = px[2] = 20;
            } else {
                // Blue varies 240..242 with x % 3, so the background is not perfectly flat.
                px[0] = 250, px[1] = 250, px[2] = uint8_t(240 + (x % 3));
            }
        }
    return p;
}

Picture clip_art(uint32_t w, uint32_t h)
{
    static const uint8_t colors[12][3] = {{255, 0, 0},   {0, 128, 0},   {0, 0, 255},   {255, 255, 0},
                                          {0, 255, 255}, {255, 0, 255}, {128, 64, 0},  {255, 255, 255},
                                          {0, 0, 0},     {64, 64, 64},  {200, 100, 50}, {90, 180, 210}};
    Picture p = blank("clip art", w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int dx = int(x) - int(w / 2), dy = int(y) - int(h / 2);
            // Distance from the centre in 6-pixel bands, shifted by one step every 16 columns; the
            // modulo picks one of the 12 table colours, so the picture never has more than 12
            // colours.
            const unsigned ring = unsigned(std::sqrt(double(dx * dx + dy * dy))) / 6;
            const uint8_t* c = colors[(ring + (x / 16)) % 12];
            uint8_t* px = &p.rgba[(size_t{y} * w + x) * 4];
            px[0] = c[0], px[1] = c[1], px[2] = c[2];
        }
    return p;
}

Picture icon(uint32_t w, uint32_t h)
{
    Picture p = blank("icon", w, h);
    uint32_t seed = 99;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p.rgba[(size_t{y} * w + x) * 4];
            const double dx = (x + 0.5) / w - 0.5, dy = (y + 0.5) / h - 0.5;
            const double r = std::sqrt(dx * dx + dy * dy);
            px[0] = uint8_t(60 + 150 * (x / double(w)));
            px[1] = uint8_t(200 - 120 * (y / double(h)));
            px[2] = uint8_t(90 + (next_random(&seed) % 5));
            // Opaque up to r = 0.4, a linear fade to 0 up to 0.45, and transparent beyond; for
            // example, r = 0.425 gives 0.025 / 0.05 * 255 = 127.5, which the cast truncates to
            // 127.
            px[3] = r > 0.45 ? 0 : r > 0.4 ? uint8_t((0.45 - r) / 0.05 * 255) : 255;
            // The colour under alpha 0 varies from pixel to pixel, and same_visible ignores it.
            if (px[3] == 0) px[0] = uint8_t(next_random(&seed)), px[1] = 7, px[2] = 9;  // junk under transparency
        }
    return p;
}

Picture gray_ramp(uint32_t w, uint32_t h)
{
    Picture p = blank("gray", w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p.rgba[(size_t{y} * w + x) * 4];
            // R = G = B, so the picture is gray; the & 255 makes the ramp wrap instead of
            // saturating.
            px[0] = px[1] = px[2] = uint8_t((x * 3 + y * 5 + ((x * y) % 7)) & 255);
        }
    return p;
}

Picture sprite_strip(uint32_t w, uint32_t h)
{
    Picture p = blank("sprite strip", w, h);
    Picture one = icon(w, w);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p.rgba[(size_t{y} * w + x) * 4];
            // The square icon repeats every w rows through y % w; y / w is the frame number, and
            // only visible pixels get the red shift, which wraps mod 256.
            const uint8_t* src = &one.rgba[(size_t{y % w} * w + x) * 4];
            for (int c = 0; c < 4; ++c) px[c] = src[c];
            if (px[3]) px[0] = uint8_t(px[0] + (y / w) * 5);  // each frame a little different
        }
    return p;
}

Picture poster(uint32_t w, uint32_t h)
{
    Picture p = blank("poster", w, h);
    uint8_t palette[200][4];
    uint32_t seed = 5;
    for (auto& c : palette) {
        for (int k = 0; k < 3; ++k) c[k] = uint8_t(next_random(&seed));
        // Roughly one palette entry in ten, when the draw is divisible by 10, gets an alpha below
        // 200; the rest are opaque.
        c[3] = (next_random(&seed) % 10 == 0) ? uint8_t(next_random(&seed) % 200) : 255;
    }
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const unsigned k = (unsigned(std::lround(40 * std::sin(x / 23.0) + 40 * std::cos(y / 17.0))) + x / 9 +
                                (next_random(&seed) % 3)) % 200;
            uint8_t* px = &p.rgba[(size_t{y} * w + x) * 4];
            for (int c = 0; c < 4; ++c) px[c] = palette[k][c];
        }
    return p;
}

// The State is local and discarded, so only the flags carry the analysis results; the record comes
// sized for the picture's dimensions.
file_flags analysed(const Picture& p, uint8_t png_level)
{
    file_flags ff = fixture::flags_for(p.w, p.h);
    ff.png_level = png_level;
    mirtpng::State state;
    analyze_alpha(p.rgba, &ff);
    detect_gray(p.rgba, &ff);
    decide_color_class(p.rgba, state, &ff);
    analyze_colors(p.rgba, &ff);
    decide_keep_transparency(&ff);
    adjust_color_options(&ff);
    ff.png_mode = png_mode::lossless;
    return ff;
}

bool libpng_rgba(const Bytes& png, Bytes* rgba, uint32_t* w, uint32_t* h)
{
    unsigned uw = 0, uh = 0;
    // libpng is asked for 8-bit output; w and h are written only after a successful read.
    if (!oracle::read_rgba(png, 8, *rgba, uw, uh)) return false;
    *w = uw;
    *h = uh;
    return true;
}

// Compares four bytes at a time: alpha must match exactly, and colour only where alpha is nonzero,
// so (1,2,3,0) equals (9,9,9,0) but (1,2,3,1) does not equal (9,9,9,1).
bool same_visible(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i += 4) {
        if (a[i + 3] != b[i + 3]) return false;
        if (a[i + 3] != 0 && (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2])) return false;
    }
    return true;
}

}  // namespace encoding_fixture
