// Frame merging and exact colour-type reduction.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "apng.h"
#include "apng_fixture.h"

namespace {

// Builds a w x h frame of colour type 6 with four bytes per pixel; fn gets each pixel's index i
// and a pointer to that pixel's four bytes to fill.
apng_frame rgba_frame(uint32_t w, uint32_t h, const std::function<void(uint32_t, uint8_t*)>& fn)
{
    apng_frame f;
    f.width = w;
    f.height = h;
    f.bytes_per_pixel = 4;
    f.color_type = 6;
    f.pixels.resize(size_t(w) * h * 4);
    for (uint32_t i = 0; i < w * h; ++i)
        fn(i, &f.pixels[size_t(i) * 4]);
    return f;
}

// What a viewer shows for pixel i of a frame in the list's colour description.
uint32_t shown(const apng_frame& head, const apng_frame& f, size_t i)
{
    // Every frame is read with the head's pixel size and colour description, so the whole list is
    // taken to share one description, as after a reduction.
    const uint8_t* p = f.pixels.data() + i * head.bytes_per_pixel;
    uint8_t r, g, b, a;
    // Keys are compared on the low byte of each two-byte tRNS sample: trns[1] for gray, trns[1],
    // trns[3] and trns[5] for RGB. A palette index at or past trns_count is opaque.
    switch (head.color_type) {
    case 0:
        r = g = b = p[0];
        a = head.trns_count && p[0] == head.trns[1] ? 0 : 255;
        break;
    case 2:
        r = p[0], g = p[1], b = p[2];
        a = head.trns_count && r == head.trns[1] && g == head.trns[3] && b == head.trns[5] ? 0 : 255;
        break;
    case 3:
        EXPECT_LT(p[0], head.palette_count);
        r = head.palette[p[0]][0], g = head.palette[p[0]][1], b = head.palette[p[0]][2];
        a = p[0] < head.trns_count ? head.trns[p[0]] : 255;
        break;
    case 4: r = g = b = p[0], a = p[1]; break;
    default: r = p[0], g = p[1], b = p[2], a = p[3]; break;
    }
    // Every fully transparent pixel maps to 0 whatever its colour, so (10, 20, 30, 0) and (0, 0,
    // 0, 0) compare equal. A reduction may recolour hidden pixels but nothing visible.
    return a == 0 ? 0 : (uint32_t(r) << 24 | uint32_t(g) << 16 | uint32_t(b) << 8 | a);
}

// One vector of shown values per frame, all decoded through frames[0]. Comparing the result before
// and after a conversion checks only what a viewer would see.
std::vector<std::vector<uint32_t>> playback(const std::vector<apng_frame>& frames)
{
    std::vector<std::vector<uint32_t>> out;
    for (const apng_frame& f : frames) {
        std::vector<uint32_t> px;
        for (size_t i = 0; i < size_t(f.width) * f.height; ++i)
            px.push_back(shown(frames[0], f, i));
        out.push_back(px);
    }
    return out;
}

}  // namespace

// Worked sums: 1/10 + 1/15 = 5/30 = 1/6. A zero denominator counts as 100, so 5/0 + 1/10 = 1/20 +
// 2/20 = 3/20. 65000 + 1000 exceeds the 16-bit fcTL numerator. 1/65521 + 1/65519 has a reduced
// denominator far above 16 bits, so those frames stay apart.
TEST(MergeFrames, SumsDelaysOfEqualNeighbours)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> delays;  // of equal frames
        std::vector<std::pair<uint32_t, uint32_t>> merged;
    } cases[] = {
        {"equal denominators", {{1, 10}, {1, 10}, {1, 10}}, {{3, 10}}},
        {"reduced by the divisor", {{1, 10}, {1, 15}}, {{1, 6}}},
        {"0/0 and 0/0", {{0, 0}, {0, 0}}, {{0, 0}}},
        {"denominator 0 is hundredths", {{5, 0}, {1, 10}}, {{3, 20}}},
        {"sum too large for fcTL: kept apart", {{65000, 1}, {1000, 1}}, {{65000, 1}, {1000, 1}}},
        {"denominator too large: kept apart", {{1, 65521}, {1, 65519}}, {{1, 65521}, {1, 65519}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<apng_frame> frames;
        for (auto d : c.delays) {
            frames.push_back(rgba_frame(2, 2, [](uint32_t, uint8_t* p) { p[0] = p[1] = p[2] = p[3] = 7; }));
            frames.back().delay_num = d.first;
            frames.back().delay_den = d.second;
        }
        // With 0, every frame may merge; the next test passes 1 and keeps the first frame apart.
        merge_identical_frames(frames, 0);
        ASSERT_EQ(frames.size(), c.merged.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].delay_num, c.merged[i].first);
            EXPECT_EQ(frames[i].delay_den, c.merged[i].second);
        }
    }
}

TEST(MergeFrames, NeverMergesTheHiddenDefaultImage)
{
    std::vector<apng_frame> frames;
    for (int i = 0; i < 3; ++i)
        frames.push_back(rgba_frame(2, 2, [](uint32_t, uint8_t* p) { p[0] = p[1] = p[2] = p[3] = 9; }));
    // Three equal frames, the first of them the hidden default image: only the two animation
    // frames merge, leaving two.
    merge_identical_frames(frames, 1);
    EXPECT_EQ(frames.size(), 2u);
}

// A hostile file may hold tens of thousands of equal frames; merging them
// must stay linear in the frame count.
TEST(MergeFrames, LongRunsMergeInOnePass)
{
    // 20000 equal frames with delays 1, 0, 0, 1, 0, 0 … over 100. The 1s fall at i = 0, 3, 6 …, so
    // their sum is (20000 + 2) / 3 = 6667.
    const uint32_t run = 20000;
    std::vector<apng_frame> frames;
    auto add = [&](uint8_t v, uint32_t num) {
        frames.push_back(rgba_frame(1, 1, [v](uint32_t, uint8_t* p) { p[0] = p[1] = p[2] = v, p[3] = 255; }));
        frames.back().delay_num = num;
        frames.back().delay_den = 100;
    };
    for (uint32_t i = 0; i < run; ++i)
        add(1, i % 3 == 0 ? 1 : 0);
    // The differing frame separates the run from the last two equal frames, so those two merge
    // into 2 + 3 = 5 over 100 and not into the long run.
    add(2, 5);
    add(1, 2);
    add(1, 3);
    const auto begin = std::chrono::steady_clock::now();
    merge_identical_frames(frames, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // A coarse bound: a merge that rescans the run for each frame would take quadratic time over
    // 20000 frames.
    EXPECT_LT(seconds, 5.0);
    ASSERT_EQ(frames.size(), 3u);
    const uint32_t expected[3][2] = {{(run + 2) / 3, 100}, {5, 100}, {5, 100}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].pixels[0], i == 1 ? 2 : 1);
        EXPECT_EQ(frames[i].delay_num, expected[i][0]);
        EXPECT_EQ(frames[i].delay_den, expected[i][1]);
    }
}

// Each case fills two identical 20 x 20 frames of 400 pixels. trns_count is 2 for a gray key, 6
// for an RGB key and one byte per palette entry for type 3.
TEST(ReduceColorType, ChoosesTheSmallestExactType)
{
    struct Case {
        const char* name;
        std::function<void(uint32_t, uint8_t*)> pixel;  // over 20 x 20 pixels, two frames alike
        uint32_t color_type;
        int32_t trns_count;
    } cases[] = {
        {"300 grays, any alpha: gray with alpha",
         [](uint32_t i, uint8_t* p) { p[0] = p[1] = p[2] = uint8_t(i); p[3] = uint8_t(i / 2 + 1); }, 4, 0},
        {"200 opaque grays and transparent pixels: gray with a key",
         [](uint32_t i, uint8_t* p) {
             // Maps i % 200 to 0, 1, 2, 4 … 200, so level 3 is never used and stays available as
             // the key.
             uint8_t v = uint8_t(i % 200 + (i % 200 >= 3 ? 1 : 0));  // level 3 stays free
             p[0] = p[1] = p[2] = v;
             p[3] = i % 7 == 0 ? 0 : 255;
             if (p[3] == 0) p[0] = p[1] = p[2] = 0;
         },
         0, 2},
        {"100 opaque grays and transparent pixels: palette",
         [](uint32_t i, uint8_t* p) { p[0] = p[1] = p[2] = uint8_t(i % 100); p[3] = i % 9 == 0 ? 0 : 255; if (!p[3]) p[0] = p[1] = p[2] = 0; },
         3, 1},
        {"300 colours, binary alpha: RGB with a key",
         [](uint32_t i, uint8_t* p) { p[0] = uint8_t(i); p[1] = uint8_t(i >> 8); p[2] = 3; p[3] = i % 5 ? 255 : 0; }, 2, 6},
        {"300 colours, partial alpha: unchanged",
         [](uint32_t i, uint8_t* p) { p[0] = uint8_t(i); p[1] = uint8_t(i >> 8); p[2] = 3; p[3] = uint8_t(i | 1); }, 6, 0},
        {"opaque few colours: palette with a transparent entry first",
         [](uint32_t i, uint8_t* p) { p[0] = uint8_t(i % 5 * 40); p[1] = 7; p[2] = 9; p[3] = 255; }, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<apng_frame> frames = {rgba_frame(20, 20, c.pixel), rgba_frame(20, 20, c.pixel)};
        auto before = playback(frames);
        // Both frames must end with the same type, and playback must be unchanged, so the
        // reduction is exact.
        reduce_frame_color_type(frames);
        EXPECT_EQ(frames[0].color_type, c.color_type);
        EXPECT_EQ(frames[1].color_type, c.color_type);
        EXPECT_EQ(frames[0].trns_count, c.trns_count);
        EXPECT_EQ(playback(frames), before);
        // The single tRNS entry must be entry 0, and it is fully transparent.
        if (c.color_type == 3 && c.trns_count == 1) {
            EXPECT_EQ(frames[0].trns[0], 0);
        }
    }
}

// Only the gray entries 0 and 1 are used, so the palette becomes gray. Entry 2 is not gray, but no
// pixel uses it.
TEST(ReduceColorType, PaletteOfOpaqueGraysBecomesGrayWithKey)
{
    apng_frame f;
    f.width = 4;
    f.height = 1;
    f.bytes_per_pixel = 1;
    f.color_type = 3;
    f.palette_count = 3;
    uint8_t pal[3][3] = {{0, 0, 0}, {10, 10, 10}, {50, 60, 70}};  // entry 2 unused
    memcpy(f.palette, pal, sizeof pal);
    f.pixels = {0, 1, 1, 0};
    std::vector<apng_frame> frames = {f};
    auto before = playback(frames);
    reduce_frame_color_type(frames);
    EXPECT_EQ(frames[0].color_type, 0u);
    EXPECT_EQ(frames[0].palette_count, 0);
    ASSERT_EQ(frames[0].trns_count, 2);
    // Levels 0 and 10 are used, so 1 is the lowest level free for the key.
    EXPECT_EQ(frames[0].trns[1], 1);  // first unused level
    EXPECT_EQ(playback(frames), before);
}

TEST(TransparentKey, OpaqueGrayAndRgbGetAnUnusedColour)
{
    apng_frame g;
    g.width = 3;
    g.height = 1;
    g.bytes_per_pixel = 1;
    g.color_type = 0;
    g.pixels = {0, 1, 3};
    std::vector<apng_frame> grays = {g};
    choose_transparent_key(grays);
    ASSERT_EQ(grays[0].trns_count, 2);
    // Levels 0, 1 and 3 are taken, so 2 is the free level.
    EXPECT_EQ(grays[0].trns[1], 2);

    apng_frame c;
    c.width = 2;
    c.height = 1;
    c.bytes_per_pixel = 3;
    c.color_type = 2;
    c.pixels = {0, 0, 0, 0, 0, 16};
    std::vector<apng_frame> rgb = {c};
    choose_transparent_key(rgb);
    ASSERT_EQ(rgb[0].trns_count, 6);
    EXPECT_EQ(rgb[0].trns[5], 32);  // (0, 0, 0) and (0, 0, 16) are taken
}

namespace {

// The frames as libpng shows them: written as an animation by the test-side
// writer and played back by the test-side renderer (SOURCE, full canvas).
std::vector<std::vector<uint8_t>> libpng_rgba(const std::vector<apng_frame>& frames)
{
    // The head supplies the palette and tRNS for the whole animation. Each frame's raw bytes go in
    // unchanged at its own size, and the renderer returns one RGBA buffer per frame.
    const apng_frame& head = frames[0];
    apngfx::Anim a;
    a.width = head.width;
    a.height = head.height;
    a.color_type = uint8_t(head.color_type);
    for (int i = 0; i < head.palette_count; ++i)
        a.palette.insert(a.palette.end(), head.palette[i], head.palette[i] + 3);
    a.trns.assign(head.trns, head.trns + head.trns_count);
    for (const apng_frame& f : frames) {
        apngfx::Frame fr;
        fr.w = f.width;
        fr.h = f.height;
        fr.raw = f.pixels;
        a.frames.push_back(fr);
    }
    apngfx::Rendered r = apngfx::render(apngfx::build_apng(a));
    EXPECT_TRUE(r.ok) << r.error;
    return r.frames;
}

}  // namespace

// Every up-conversion against libpng's reading of the frames before and after:
// the same pixels, colours under transparent ones included. A source type a
// conversion does not take, or a palette index without an entry, changes
// nothing.
TEST(ColorTypeReduction, UpConversionsKeepEveryPixel)
{
    // When converts is false, the case also expects type and tRNS count to stay as given and the
    // pixels to be left untouched.
    enum conversion { to_rgb, to_gray_alpha, to_rgba };
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> trns;
        uint32_t palette_count;
        conversion to;
        bool converts;
        uint32_t want_type;
        int want_trns_count;
    };
    const Case cases[] = {
        {"gray to RGB", 0, {}, 0, to_rgb, true, 2, 0},
        {"keyed gray to RGB", 0, {0, 40}, 0, to_rgb, true, 2, 6},
        {"gray to gray+alpha", 0, {}, 0, to_gray_alpha, true, 4, 0},
        {"keyed gray to gray+alpha", 0, {0, 40}, 0, to_gray_alpha, true, 4, 0},
        {"keyed gray to RGBA", 0, {0, 40}, 0, to_rgba, true, 6, 0},
        {"gray to RGBA", 0, {}, 0, to_rgba, true, 6, 0},
        {"keyed RGB to RGBA", 2, {0, 37, 0, 40, 0, 43}, 0, to_rgba, true, 6, 0},
        {"RGB to RGBA", 2, {}, 0, to_rgba, true, 6, 0},
        {"palette with alphas to RGBA", 3, {0, 128, 7}, 12, to_rgba, true, 6, 0},
        {"gray+alpha to RGBA", 4, {}, 0, to_rgba, true, 6, 0},
        {"RGB is no gray", 2, {}, 0, to_gray_alpha, false, 2, 0},
        {"palette index without entry", 3, {}, 11, to_rgba, false, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t w = 4, h = 3;
        // Bytes per pixel: 3 for RGB, 2 for gray with alpha, 1 for gray and palette.
        const uint32_t bpp = c.type == 2 ? 3 : c.type == 4 ? 2 : 1;
        std::vector<apng_frame> frames(2);
        for (uint32_t k = 0; k < frames.size(); ++k) {
            apng_frame& f = frames[k];
            f.width = w, f.height = h, f.bytes_per_pixel = bpp, f.color_type = c.type;
            f.palette_count = int32_t(c.palette_count);
            f.trns_count = int32_t(c.trns.size());
            std::copy(c.trns.begin(), c.trns.end(), f.trns);
            // All 12 entries are filled, but only palette_count of them are valid. With 11, index
            // 11 has no entry.
            for (uint32_t i = 0; i < 12; ++i)
                f.palette[i][0] = uint8_t(20 * i), f.palette[i][1] = uint8_t(255 - 9 * i), f.palette[i][2] = uint8_t(i);
            // Palette frames cycle through indices 0 to 11. Other types use bytes 37 to 43. RGB
            // pixel j starts at byte 9j, so for j = 0 and k = 0 it reads (37, 40, 43) and meets
            // the RGB key, and gray byte 40 meets the gray key.
            for (uint32_t i = 0; i < w * h * bpp; ++i)
                f.pixels.push_back(uint8_t(c.type == 3 ? (i + k) % 12 : 37 + (i * 3 + k) % 7));
        }
        const std::vector<std::vector<uint8_t>> before = libpng_rgba(frames);
        // The key or the translucent palette entries are met.
        if (!c.trns.empty()) {
            // Opaque pixels are counted in the first rendered frame. Fewer than w * h proves the
            // key or a translucent entry actually takes effect, so a conversion that drops it
            // would show.
            uint32_t opaque = 0;
            for (size_t i = 3; i < before[0].size(); i += 4)
                opaque += before[0][i] == 255;
            EXPECT_LT(opaque, w * h) << "no transparent pixel";
        }
        // Kept so that a refused conversion can be checked to leave every frame's pixels as they
        // were.
        const std::vector<apng_frame> original = frames;
        const bool converted = c.to == to_rgb          ? convert_gray_to_rgb(frames)
                               : c.to == to_gray_alpha ? convert_gray_to_gray_alpha(frames)
                                                       : convert_to_rgba(frames);
        ASSERT_EQ(converted, c.converts);
        for (const apng_frame& f : frames) {
            EXPECT_EQ(f.color_type, c.want_type);
            EXPECT_EQ(f.trns_count, c.want_trns_count);
        }
        if (!c.converts) {
            for (size_t k = 0; k < frames.size(); ++k)
                EXPECT_EQ(frames[k].pixels, original[k].pixels);
            continue;
        }
        // The renderer returns raw RGBA bytes, so colours under transparent pixels must match too,
        // not only visible ones.
        EXPECT_EQ(libpng_rgba(frames), before);
    }
}

// The colour type shared by all frames, and the whole-frame comparison.
TEST(ColorTypeReduction, CommonTypeAndFrameComparison)
{
    auto frame = [](uint32_t w, uint32_t h, uint32_t bpp, uint32_t type, std::vector<uint8_t> px) {
        apng_frame f;
        f.width = w, f.height = h, f.bytes_per_pixel = bpp, f.color_type = type, f.pixels = std::move(px);
        return f;
    };
    const apng_frame a = frame(3, 2, 1, 0, {1, 2, 3, 4, 5, 6});
    // An empty list has no common type. Frames of different types, here gray and palette, also
    // give -1.
    EXPECT_EQ(common_color_type({}), -1);
    EXPECT_EQ(common_color_type({a, a}), 0);
    EXPECT_EQ(common_color_type({frame(1, 1, 4, 6, {}), frame(1, 1, 4, 6, {})}), 6);
    EXPECT_EQ(common_color_type({a, frame(3, 2, 1, 3, {1, 2, 3, 4, 5, 6})}), -1);

    // Each case differs from a in one respect only. The byte order of the pixels alone must not
    // make two frames equal when shape, pixel size or buffer length differ.
    struct Case {
        const char* name;
        apng_frame b;
        bool same;
    } cases[] = {
        {"equal", a, true},
        {"last byte", frame(3, 2, 1, 0, {1, 2, 3, 4, 5, 7}), false},
        {"first byte", frame(3, 2, 1, 0, {0, 2, 3, 4, 5, 6}), false},
        {"other shape, same bytes", frame(2, 3, 1, 0, {1, 2, 3, 4, 5, 6}), false},
        {"other pixel size", frame(3, 1, 2, 4, {1, 2, 3, 4, 5, 6}), false},
        {"short buffer", frame(3, 2, 1, 0, {1, 2, 3, 4, 5}), false},
    };
    // Both argument orders are checked, so the comparison must be symmetric, including the
    // short-buffer case.
    for (const Case& c : cases) {
        EXPECT_EQ(same_frame_pixels(a, c.b), c.same) << c.name;
        EXPECT_EQ(same_frame_pixels(c.b, a), c.same) << c.name;
    }
}
