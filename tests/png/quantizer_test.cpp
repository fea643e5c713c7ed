/*
 * Exercises quantize_colors, which maps an RGBA image onto a palette of at most max_colors
 * entries, writes one byte index per pixel and returns the palette length in bytes, or 0 when it
 * refuses. With null outputs and its tenth argument true, it instead returns the entry count, and
 * each test checks that count against the writing pass. Images come from mixed(), a seeded
 * pseudo-random spread of colours with distinct reds, some translucent or fully transparent. The
 * tests check that entries come from the image, that indices stay in range, that fitting colours
 * map exactly, how transparent pixels are merged or kept apart, that results match across threads,
 * which inputs are refused, and what quantizer_step returns.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pixel_fixture.h"
#include "quantizer.h"

namespace {

using fixture::Image;

// Packs pixel or palette entry i as 0xRRGGBBAA, so alpha is the low byte and two colours compare
// as one integer. For example, 10, 20, 30, 255 gives 0x0A141EFF.
uint32_t rgba_at(const Image& img, size_t i)
{
    return uint32_t{img[4 * i]} << 24 | uint32_t{img[4 * i + 1]} << 16 | uint32_t{img[4 * i + 2]} << 8 |
           img[4 * i + 3];
}

// An image of `colors` distinct colours spread over w x h pixels, some of
// them translucent and some fully transparent with varying RGB.
Image mixed(uint32_t w, uint32_t h, uint32_t colors, uint32_t seed)
{
    // The noise's alpha is kept except that every fifth colour is made opaque, so each image holds
    // opaque colours alongside the translucent or transparent ones the noise gives.
    Image palette = fixture::noise(colors, 1, 4, seed, true);
    for (uint32_t c = 0; c < colors; ++c) {
        palette[4 * c] = static_cast<uint8_t>(c);  // distinct whatever the noise
        if (c % 5 == 0) palette[4 * c + 3] = 255;
    }
    Image img(size_t{w} * h * 4);
    // A fixed linear congruential sequence seeded with seed + 1 picks each pixel's colour from
    // bits 8 and up, so the same arguments always give the same image. A colour may never be
    // drawn, which is why tests collect the colours actually present.
    uint32_t x = seed + 1;
    for (size_t i = 0; i < size_t{w} * h; ++i) {
        x = x * 1103515245u + 12345u;
        const uint32_t c = (x >> 8) % colors;
        for (int k = 0; k < 4; ++k) img[4 * i + k] = palette[4 * c + k];
    }
    return img;
}

// Each palette entry must be an RGBA value some pixel has, the entry count must not exceed
// max_colors, every index must point below that count, and the counting call must agree.
TEST(Quantizer, PaletteIsBoundedMadeOfImageColoursAndIndicesAreValid)
{
    struct Case {
        uint32_t w, h, colors;
        uint16_t max_colors;
        uint8_t quality, weighting, animated;
    };
    const Case cases[] = {
        {64, 64, 200, 256, 90, 0, 0},  {64, 64, 200, 16, 90, 0, 0},   {96, 80, 250, 2, 50, 1, 0},
        {80, 80, 256, 1, 100, 0, 0},   {120, 90, 4000, 256, 100, 0, 0}, {120, 90, 4000, 64, 70, 2, 1},
        {120, 90, 4000, 256, 30, 1, 1}, {7, 3, 21, 256, 95, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " colours " << c.colors << " max " << c.max_colors
                                        << " q " << int(c.quality) << " weighting " << int(c.weighting));
        const Image img = mixed(c.w, c.h, c.colors, c.w + c.colors);
        std::set<uint32_t> present;
        // Tracks the first fully transparent pixel's RGBA. Any transparent palette entry must
        // equal it, so transparent pixels with differing RGB collapse onto the first one seen.
        uint32_t first_transparent = 0;
        bool seen_transparent = false;
        for (size_t i = 0; i < size_t{c.w} * c.h; ++i) {
            present.insert(rgba_at(img, i));
            if (img[4 * i + 3] == 0 && !seen_transparent) {
                seen_transparent = true;
                first_transparent = rgba_at(img, i);
            }
        }
        std::vector<uint8_t> index(size_t{c.w} * c.h, 0xEE);
        std::vector<uint8_t> palette(4 * c.max_colors);
        // The return is in bytes, four per entry. It is asserted positive first because 0 means
        // refusal.
        const uint16_t bytes = quantize_colors(img.data(), &index, palette.data(), c.w, c.h, c.max_colors, c.quality,
                                               c.weighting, c.animated, false);
        ASSERT_GT(bytes, 0);
        ASSERT_EQ(bytes % 4, 0);
        const size_t entries = bytes / 4u;
        EXPECT_LE(entries, c.max_colors);
        for (size_t j = 0; j < entries; ++j) {
            const uint32_t v = rgba_at(palette, j);
            EXPECT_TRUE(present.count(v)) << "entry " << j;
            if ((v & 0xFF) == 0) {
                EXPECT_EQ(v, first_transparent);
            }
        }
        for (uint8_t i : index) ASSERT_LT(i, entries);
        // The counting call must return the same number of entries as the writing pass.
        EXPECT_EQ(quantize_colors(img.data(), nullptr, nullptr, c.w, c.h, c.max_colors, c.quality, c.weighting,
                                  c.animated, true),
                  entries);
    }
}

// A picture whose colours fit is its own palette at any quality, so a
// quantised picture comes through the quantiser again unchanged.
TEST(Quantizer, AtMostNColoursMapExactlyAtAnyQuality)
{
    // 1, 17 and 256 colours all fit in 256 entries, so every visible pixel must map back to its
    // exact RGBA, at quality 30 as much as at 100.
    for (uint8_t quality : {30, 70, 90, 95, 100}) {
        for (uint32_t colors : {1u, 17u, 256u}) {
            const Image img = mixed(50, 40, colors, colors);
            std::vector<uint8_t> index(50 * 40);
            std::vector<uint8_t> palette(4 * 256);
            const uint16_t bytes =
                quantize_colors(img.data(), &index, palette.data(), 50, 40, 256, quality, 0, 0, false);
            ASSERT_GT(bytes, 0);
            for (size_t i = 0; i < index.size(); ++i) {
                const uint32_t want = rgba_at(img, i);
                const uint32_t got = rgba_at(palette, index[i]);
                // Every fully transparent pixel is the one transparent colour.
                if ((want & 0xFF) == 0) {
                    EXPECT_EQ(got & 0xFF, 0u);
                } else {
                    ASSERT_EQ(got, want) << "pixel " << i << " quality " << int(quality) << " colours " << colors;
                }
            }
        }
    }
}

// A 9 x 9 image of 10, 20, 30 yields a single opaque entry 0x0A141EFF, 4 bytes long, and every
// index is 0.
TEST(Quantizer, OneColourAndTransparentPixelsShareOneEntry)
{
    Image img = fixture::solid(9, 9, 10, 20, 30);
    std::vector<uint8_t> index(81, 7);
    std::vector<uint8_t> palette(4 * 256);
    EXPECT_EQ(quantize_colors(img.data(), &index, palette.data(), 9, 9, 256, 90, 0, 0, false), 4);
    for (uint8_t i : index) EXPECT_EQ(i, 0);
    EXPECT_EQ(rgba_at(palette, 0), 0x0A141EFFu);

    // Fully transparent pixels of different RGB: one colour, the first one's RGB.
    img = fixture::solid(4, 1, 0, 0, 0, 0);
    // Red 200 on pixel 0, red 1 on pixel 1 and green 99 on pixel 2 give three different
    // transparent RGBs. The one entry is pixel 0's, 0xC8000000, since 200 is 0xC8.
    img[0] = 200;
    img[4] = 1;
    img[9] = 99;
    EXPECT_EQ(quantize_colors(img.data(), &index, palette.data(), 4, 1, 256, 90, 0, 0, false), 4);
    EXPECT_EQ(rgba_at(palette, 0), 0xC8000000u);
}

// The same image with every colour whose red is a multiple of 3 fully
// transparent (mixed() gives each colour a red of its own).
Image with_hidden_thirds(Image img)
{
    // Steps over pixels; each pixel whose red byte is divisible by 3 gets alpha 0 and keeps its
    // RGB.
    for (size_t i = 0; i < img.size(); i += 4)
        if (img[i] % 3 == 0) img[i + 3] = 0;
    return img;
}

// With the colours under transparent pixels kept, those pixels are quantised
// as colours of their own: only ever onto fully transparent entries of their
// own colours, never shared with visible pixels.
TEST(Quantizer, KeptTransparentColoursAreColoursOfTheirOwn)
{
    struct Case {
        uint32_t w, h, colors;
        uint16_t max_colors;
        uint8_t quality;
    };
    const Case cases[] = {{64, 64, 200, 256, 100}, {64, 64, 200, 16, 90}, {96, 80, 4000, 2, 50},
                          {120, 90, 4000, 64, 70}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "colours " << c.colors << " max " << c.max_colors);
        const Image img = with_hidden_thirds(mixed(c.w, c.h, c.colors, c.colors + 7));
        const size_t n = size_t{c.w} * c.h;
        std::set<uint32_t> present;
        for (size_t i = 0; i < n; ++i) present.insert(rgba_at(img, i));
        std::vector<uint8_t> index(n, 0), palette(4 * 256, 0);
        const uint16_t bytes =
            quantize_colors(img.data(), &index, palette.data(), c.w, c.h, c.max_colors, c.quality, 0, 0, false, true);
        ASSERT_GT(bytes, 0);
        ASSERT_LE(bytes, 4 * c.max_colors);
        EXPECT_EQ(quantize_colors(img.data(), nullptr, nullptr, c.w, c.h, c.max_colors, c.quality, 0, 0, true, true),
                  bytes / 4);
        std::set<uint32_t> hidden_entries;
        for (size_t e = 0; e < bytes / 4u; ++e) {
            EXPECT_TRUE(present.count(rgba_at(palette, e))) << "entry " << e;
            if (palette[4 * e + 3] == 0) hidden_entries.insert(rgba_at(palette, e));
        }
        for (size_t i = 0; i < n; ++i) {
            ASSERT_LT(index[i], bytes / 4u);
            // An entry's alpha is 0 exactly when the pixel's is, so no visible pixel lands on a
            // hidden entry and no hidden pixel lands on a visible one.
            EXPECT_EQ(palette[4 * index[i] + 3] == 0, img[4 * i + 3] == 0) << "pixel " << i;
            // With at most 256 colours at quality 100, the mapping is exact, hidden RGB included.
            if (c.colors <= 256 && c.quality == 100) {
                EXPECT_EQ(rgba_at(palette, index[i]), rgba_at(img, i));
            }
        }
        // With 16 or more entries, more than one hidden colour must survive, so transparent pixels
        // are not merged into a single entry.
        if (c.max_colors >= 16) {
            EXPECT_GT(hidden_entries.size(), 1u);
        }
    }
    // One entry cannot serve both kinds.
    const Image img = with_hidden_thirds(mixed(16, 16, 40, 1));
    std::vector<uint8_t> index(256), palette(4 * 256);
    // A one-entry budget cannot hold both a visible and a hidden colour, so the call returns 0.
    EXPECT_EQ(quantize_colors(img.data(), &index, palette.data(), 16, 16, 1, 90, 0, 0, false, true), 0);
}

// Runs once on this thread, then four concurrent calls on the same image. Each must match the
// first result byte for byte, index and palette alike.
TEST(Quantizer, SameInputGivesSamePaletteOnAnyThread)
{
    const Image img = mixed(160, 120, 5000, 3);
    auto run = [&img](std::vector<uint8_t>* index, std::vector<uint8_t>* palette) {
        index->assign(160 * 120, 0);
        palette->assign(4 * 256, 0);
        quantize_colors(img.data(), index, palette->data(), 160, 120, 256, 80, 0, 0, false);
    };
    std::vector<uint8_t> index0, palette0;
    run(&index0, &palette0);
    std::vector<uint8_t> index[4], palette[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(run, &index[t], &palette[t]);
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(index[t], index0);
        EXPECT_EQ(palette[t], palette0);
    }
}

TEST(Quantizer, RefusesWhatItCannotDo)
{
    const Image img = fixture::solid(2, 2, 1, 2, 3);
    std::vector<uint8_t> index(4);
    std::vector<uint8_t> short_index(3);
    std::vector<uint8_t> palette(4 * 256);
    // Zero width, a zero budget and a 3-byte index buffer for 4 pixels are each refused with 0.
    // Counting the solid 2 x 2 image gives 1 entry.
    EXPECT_EQ(quantize_colors(img.data(), &index, palette.data(), 0, 2, 256, 90, 0, 0, false), 0);
    EXPECT_EQ(quantize_colors(img.data(), &index, palette.data(), 2, 2, 0, 90, 0, 0, false), 0);
    EXPECT_EQ(quantize_colors(img.data(), &short_index, palette.data(), 2, 2, 256, 90, 0, 0, false), 0);
    EXPECT_EQ(quantize_colors(img.data(), nullptr, nullptr, 2, 2, 256, 90, 0, 0, true), 1);
}

}  // namespace

// The step is the largest s with (s + 1) x value within 1024, capped at 1023
// for values up to 1 and 0 beyond 1024.
TEST(Quantizer, StepFunction)
{
    const struct {
        int value, step;
    } cases[] = {{-7, 1023}, {0, 1023}, {1, 1023}, {2, 511}, {3, 340}, {4, 255},
                 {513, 0},   {1024, 0}, {1025, 0}, {2147483647, 0}};
    // For example, at 3: 341 x 3 = 1023 fits but 342 x 3 = 1026 does not, so the step is 340. At
    // 513, 2 x 513 = 1026 is already past 1024, so the step is 0.
    for (const auto& c : cases) EXPECT_EQ(quantizer_step(c.value), c.step) << c.value;
    // Checks that the step is maximal for every value from 2 to 1024: s + 1 copies fit within 1024
    // and s + 2 do not.
    for (int v = 2; v <= 1024; ++v) {
        const int s = quantizer_step(v);
        EXPECT_LE((s + 1) * v, 1024) << v;
        EXPECT_GT((s + 2) * v, 1024) << v;
    }
}
