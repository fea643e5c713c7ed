/*
 * Builds the test animations as Anim values in memory for build_apng to encode. make_frame fills a
 * frame's raw samples by calling a per-pixel lambda with canvas coordinates, and canvas sets the
 * size, colour type, depth and a play count of 3 that every animation here starts from. The sample
 * animations vary colour type, depth, transparency, sub-rectangles, dispose and blend ops and
 * interlace; repeated_frames gives frames that are byte-equal wherever its pattern repeats a
 * value.
 */
#include "animations.h"

namespace apngfx {

namespace {

// A frame covering (x, y, w, h) whose pixels come from fn(x, y, out) in
// canvas coordinates; out receives the samples of one pixel.
template <typename Fn>
Frame make_frame(const Anim& a, uint32_t x, uint32_t y, uint32_t w, uint32_t h, Fn fn)
{
    Frame f;
    f.x = x;
    f.y = y;
    f.w = w;
    f.h = h;
    // Bytes per pixel are channels times 2 at depth 16, else times 1, so 2-bit gray still takes
    // one byte per pixel here: RGBA at depth 8 uses 4, RGB at depth 16 uses 6.
    const unsigned n = channels_of(a.color_type) * (a.depth == 16 ? 2 : 1);
    f.raw.resize(size_t(w) * h * n);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c)
            fn(x + c, y + r, &f.raw[(size_t(r) * w + c) * n]);
    return f;
}

Anim canvas(uint32_t w, uint32_t h, uint8_t type, uint8_t depth = 8)
{
    Anim a;
    a.width = w;
    a.height = h;
    a.color_type = type;
    a.depth = depth;
    a.num_plays = 3;
    return a;
}

Anim rgba_partial_alpha()
{
    Anim a = canvas(24, 20, 6);
    for (int k = 0; k < 4; ++k) {
        Frame f = make_frame(a, 0, 0, 24, 20, [k](uint32_t x, uint32_t y, uint8_t* p) {
            // The opaque box is 6 columns by 7 rows and moves 4 columns per frame: k = 0 covers x
            // 3..8, k = 3 covers x 15..20, inside the 24-wide canvas.
            bool inside = x >= uint32_t(3 + 4 * k) && x < uint32_t(9 + 4 * k) && y >= 5 && y < 12;
            p[0] = uint8_t(x * 10);
            p[1] = uint8_t(y * 12);
            p[2] = inside ? 200 : 40;
            // Outside the box alpha varies per pixel and is 0 where (x * 11 + y * 3) % 256 is 0,
            // as at (0, 0), so fully transparent pixels carry nonzero colour.
            p[3] = inside ? 255 : uint8_t((x * 11 + y * 3) % 256);
        });
        // Delays grow with k: 1/20, 2/20, 3/20 and 4/20 seconds.
        f.delay_num = uint16_t(k + 1);
        f.delay_den = 20;
        a.frames.push_back(f);
    }
    // A partly transparent sub-rectangle blended over the last frame.
    Frame over = make_frame(a, 6, 4, 8, 6, [](uint32_t x, uint32_t, uint8_t* p) {
        p[0] = 250;
        p[1] = 10;
        p[2] = 10;
        // Alpha cycles by column through 0, 128 and 255, so OVER meets all three cases of compose:
        // skip, mix and copy.
        p[3] = uint8_t(x % 3 == 0 ? 0 : x % 3 == 1 ? 128 : 255);
    });
    over.blend = 1;
    a.frames.push_back(over);
    return a;
}

Anim opaque_few_colors()
{
    Anim a = canvas(32, 16, 2);
    for (int k = 0; k < 5; ++k)
        a.frames.push_back(make_frame(a, 0, 0, 32, 16, [k](uint32_t x, uint32_t y, uint8_t* p) {
            bool box = x >= uint32_t(2 + 5 * k) && x < uint32_t(8 + 5 * k) && y >= 4 && y < 10;
            // Outside the box red takes 4 values by x / 8 and green 4 by y / 4, with blue fixed,
            // so few distinct colours appear; the red box moves 5 columns per frame.
            p[0] = box ? 255 : uint8_t((x / 8) * 60);
            p[1] = box ? 0 : uint8_t((y / 4) * 50);
            p[2] = box ? 0 : 90;
        }));
    return a;
}

Anim gray_levels()
{
    Anim a = canvas(20, 16, 0);
    for (int k = 0; k < 3; ++k)
        a.frames.push_back(make_frame(a, 0, 0, 20, 16, [k](uint32_t x, uint32_t y, uint8_t* p) {
            // The shift of 40 per frame keeps any two frames different.
            p[0] = uint8_t((x * 7 + y * 13 + k * 40) % 256);
        }));
    return a;
}

Anim gray2_with_key()
{
    Anim a = canvas(16, 12, 0, 2);
    a.trns = {0, 1};  // level 1 of 0..3 is transparent
    for (int k = 0; k < 3; ++k)
        a.frames.push_back(make_frame(a, 0, 0, 16, 12, [k](uint32_t x, uint32_t y, uint8_t* p) {
            // One 2-bit level 0..3 per byte, changing every 4 columns and 3 rows, shifted by the
            // frame index.
            p[0] = uint8_t((x / 4 + y / 3 + k) % 4);
        }));
    return a;
}

Anim palette_with_alpha()
{
    Anim a = canvas(20, 20, 3);
    for (int i = 0; i < 6; ++i) {
        // Six RGB entries make an 18-byte PLTE; tRNS covers only the first three entries, so
        // entries 3..5 stay opaque.
        a.palette.push_back(uint8_t(i * 40));
        a.palette.push_back(uint8_t(255 - i * 40));
        a.palette.push_back(uint8_t(i * 20));
    }
    a.trns = {0, 128, 255};  // entry 0 transparent, entry 1 half
    for (int k = 0; k < 4; ++k)
        a.frames.push_back(make_frame(a, 0, 0, 20, 20, [k](uint32_t x, uint32_t y, uint8_t* p) {
            // Indices 0..5 in 5-pixel blocks, shifted 3 columns per frame.
            p[0] = uint8_t(((x + k * 3) / 5 + y / 5) % 6);
        }));
    return a;
}

Anim hidden_default()
{
    Anim a = canvas(16, 16, 6);
    a.hidden_default = true;
    // The hidden image is full-canvas RGBA with red and alpha 255 and the rest 0; build_apng
    // stores it as the IDAT, so no frame shows it.
    a.default_raw.assign(16 * 16 * 4, 0);
    for (size_t i = 0; i < a.default_raw.size(); i += 4) {
        a.default_raw[i] = 255;
        a.default_raw[i + 3] = 255;
    }
    for (int k = 0; k < 3; ++k)
        a.frames.push_back(make_frame(a, k == 0 ? 0 : 4, k == 0 ? 0 : 4, k == 0 ? 12 : 8, k == 0 ? 12 : 8,
                                      [k](uint32_t x, uint32_t y, uint8_t* p) {
                                          p[0] = uint8_t(k * 80);
                                          p[1] = uint8_t(x * 16);
                                          p[2] = uint8_t(y * 16);
                                          // Only frame 0 reaches the transparent columns 0 and 1,
                                          // since the others start at x = 4.
                                          p[3] = uint8_t(x < 2 ? 0 : 255);
                                      }));
    return a;
}

Anim dispose_ops()
{
    Anim a = canvas(24, 24, 6);
    Frame base = make_frame(a, 0, 0, 24, 24, [](uint32_t x, uint32_t y, uint8_t* p) {
        p[0] = uint8_t(x * 10);
        p[1] = uint8_t(y * 10);
        p[2] = 128;
        p[3] = 255;
    });
    base.dispose = 2;  // the first frame's PREVIOUS counts as BACKGROUND
    a.frames.push_back(base);
    // square(r) yields an opaque solid-colour lambda with red r, giving each sub-rectangle a
    // distinct shade.
    auto square = [](uint8_t r) {
        return [r](uint32_t, uint32_t, uint8_t* p) {
            p[0] = r;
            p[1] = 0;
            p[2] = 0;
            p[3] = 255;
        };
    };
    Frame f1 = make_frame(a, 2, 2, 6, 6, square(250));
    // Dispose 0 keeps this square on the canvas under later frames.
    f1.dispose = 0;
    a.frames.push_back(f1);
    Frame f2 = make_frame(a, 10, 10, 6, 6, square(200));
    f2.dispose = 2;  // PREVIOUS
    a.frames.push_back(f2);
    Frame f3 = make_frame(a, 4, 12, 8, 8, square(150));
    f3.dispose = 1;  // BACKGROUND
    f3.blend = 1;
    a.frames.push_back(f3);
    a.frames.push_back(make_frame(a, 16, 0, 8, 8, square(100)));
    return a;
}

Anim interlaced_rgb()
{
    // 19 x 13 is not a multiple of 8, so several Adam7 passes are partial, and the 9 x 7
    // rectangles at (3, 2) are interlaced on their own.
    Anim a = canvas(19, 13, 2);
    a.interlace = true;
    for (int k = 0; k < 3; ++k)
        a.frames.push_back(make_frame(a, k == 0 ? 0 : 3, k == 0 ? 0 : 2, k == 0 ? 19 : 9, k == 0 ? 13 : 7,
                                      [k](uint32_t x, uint32_t y, uint8_t* p) {
                                          p[0] = uint8_t(x * 13 + k * 30);
                                          p[1] = uint8_t(y * 19);
                                          p[2] = uint8_t((x ^ y) * 8);
                                      }));
    return a;
}

Anim rgb16()
{
    Anim a = canvas(12, 10, 2, 16);
    for (int k = 0; k < 3; ++k)
        a.frames.push_back(make_frame(a, 0, 0, 12, 10, [k](uint32_t x, uint32_t y, uint8_t* p) {
            // x * 5000 reaches 55000 at x = 11 and k * 20000 + 255 reaches 40255, near the top of
            // 16 bits; each sample is written high byte first, as PNG stores 16-bit samples.
            uint16_t v[3] = {uint16_t(x * 5000 + k), uint16_t(y * 6000), uint16_t(k * 20000 + 255)};
            for (int c = 0; c < 3; ++c) {
                p[2 * c] = uint8_t(v[c] >> 8);
                p[2 * c + 1] = uint8_t(v[c]);
            }
        }));
    return a;
}

Anim gray_alpha()
{
    Anim a = canvas(16, 16, 4);
    for (int k = 0; k < 3; ++k)
        a.frames.push_back(make_frame(a, 0, 0, 16, 16, [k](uint32_t x, uint32_t y, uint8_t* p) {
            p[0] = uint8_t(x * 16 + k);
            // Alpha bands: rows 0..3 transparent, 4..7 opaque, 8..15 from y * 16 + k * 8, which
            // can wrap in 8 bits, as at y = 15, k = 2 giving 0.
            p[1] = uint8_t(y < 4 ? 0 : y < 8 ? 255 : (y * 16 + k * 8));
        }));
    return a;
}

// Noisy opaque frames where a corner pixel turns half transparent: blending
// the changes OVER would be smallest but would show the wrong pixel.
Anim over_trap()
{
    Anim a = canvas(24, 24, 6);
    auto noise = [](uint32_t x, uint32_t y, uint8_t* p) {
        uint32_t v = (x * 7919u + y * 104729u) * 2654435761u;
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = 255;
    };
    a.frames.push_back(make_frame(a, 0, 0, 24, 24, noise));
    // make_frame calls this lambda before over_trap returns, so the captured reference to noise is
    // still in scope.
    a.frames.push_back(make_frame(a, 0, 0, 24, 24, [&](uint32_t x, uint32_t y, uint8_t* p) {
        noise(x, y, p);
        if (x == 0 && y == 0)
            p[3] = 128;
        if (x == 23 && y == 23)
            p[0] ^= 0x55;
    }));
    return a;
}

}  // namespace

// Eleven named animations in a fixed order; each builder runs once per call.
std::vector<NamedAnim> sample_animations()
{
    return {
        {"rgba_partial_alpha", rgba_partial_alpha()},
        {"opaque_few_colors", opaque_few_colors()},
        {"gray_levels", gray_levels()},
        {"gray2_with_key", gray2_with_key()},
        {"palette_with_alpha", palette_with_alpha()},
        {"hidden_default", hidden_default()},
        {"dispose_ops", dispose_ops()},
        {"interlaced_rgb", interlaced_rgb()},
        {"rgb16", rgb16()},
        {"gray_alpha", gray_alpha()},
        {"over_trap", over_trap()},
    };
}

Anim repeated_frames(const std::vector<int>& pattern, uint16_t delay_num, uint16_t delay_den)
{
    Anim a = canvas(16, 12, 6);
    for (int k : pattern) {
        // Only green and blue depend on k, so equal pattern values give byte-equal frames.
        Frame f = make_frame(a, 0, 0, 16, 12, [k](uint32_t x, uint32_t y, uint8_t* p) {
            p[0] = uint8_t(x * 16);
            p[1] = uint8_t(y * 20 + k * 60);
            p[2] = uint8_t(k * 90);
            p[3] = 255;
        });
        f.delay_num = delay_num;
        f.delay_den = delay_den;
        a.frames.push_back(f);
    }
    return a;
}

}  // namespace apngfx
