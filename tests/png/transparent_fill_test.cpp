/*
 * Tests four ways of recolouring fully transparent RGBA pixels: black via set_transparent_rgb,
 * copying from neighbours, a running average and a two-way sweep. Each must leave opaque images
 * untouched and must never change an alpha byte or a visible pixel. The three filling methods must
 * turn an all-transparent image black, and small rows and columns pin down each method's exact
 * colours.
 */
#include <gtest/gtest.h>

#include "pixel_fixture.h"
#include "transparent_fill.h"

namespace {

using fixture::Image;
using Fill = void (*)(Image&, const file_flags*);

// Adapts set_transparent_rgb to the Fill signature with black as the colour.
void set_black(Image& img, const file_flags* ff) { set_transparent_rgb(img, 0, 0, 0, ff); }

Image row_of(std::initializer_list<std::array<uint8_t, 4>> pixels)
{
    Image img;
    for (const auto& p : pixels) img.insert(img.end(), p.begin(), p.end());
    return img;
}

TEST(TransparentFill, ImagesWithoutTransparencyAreLeftAloneAndAlphaNeverChanges)
{
    const Fill fills[] = {set_black, fill_transparent_from_neighbors, fill_transparent_average,
                          fill_transparent_sweep};
    const Image opaque = fixture::noise(13, 7, 4, 3);
    Image translucent = fixture::noise(13, 7, 4, 4, true);
    // The alpha byte index i divides by 3 at i = 3, 15, 27, …, so pixels 0, 3, 6, … become
    // transparent.
    for (size_t i = 3; i < translucent.size(); i += 4)
        if (i % 3 == 0) translucent[i] = 0;
    for (Fill fill : fills) {
        file_flags ff = fixture::flags_for(13, 7);
        Image img = opaque;
        fill(img, &ff);
        EXPECT_EQ(img, opaque);
        img = translucent;
        fill(img, &ff);
        for (size_t i = 0; i < img.size(); i += 4) {
            EXPECT_EQ(img[i + 3], translucent[i + 3]);
            if (translucent[i + 3] != 0) {
                EXPECT_TRUE(std::equal(img.begin() + i, img.begin() + i + 4, translucent.begin() + i));
            }
        }
    }
}

TEST(TransparentFill, FullyTransparentImagesTurnBlack)
{
    const Fill fills[] = {fill_transparent_from_neighbors, fill_transparent_average, fill_transparent_sweep};
    for (Fill fill : fills) {
        file_flags ff = fixture::flags_for(5, 4);
        // With no visible pixel to take colour from, every method must end with zeros.
        Image img = fixture::solid(5, 4, 9, 99, 199, 0);
        fill(img, &ff);
        EXPECT_EQ(img, fixture::solid(5, 4, 0, 0, 0, 0));
    }
}

TEST(TransparentFill, RowCopiesAndAverages)
{
    file_flags ff = fixture::flags_for(4, 1);
    Image img = row_of({{{255, 0, 0, 255}}, {{1, 1, 1, 0}}, {{2, 2, 2, 0}}, {{0, 0, 255, 255}}});
    fill_transparent_from_neighbors(img, &ff);
    // Both transparent pixels take the right neighbour's blue, though red lies to their left.
    EXPECT_EQ(img, row_of({{{255, 0, 0, 255}}, {{0, 0, 255, 0}}, {{0, 0, 255, 0}}, {{0, 0, 255, 255}}}));

    ff = fixture::flags_for(3, 1);
    img = row_of({{{255, 0, 0, 255}}, {{1, 1, 1, 0}}, {{2, 2, 2, 0}}});
    fill_transparent_from_neighbors(img, &ff);
    // With no visible pixel to the right, the left neighbour's red is copied instead.
    EXPECT_EQ(img, row_of({{{255, 0, 0, 255}}, {{255, 0, 0, 0}}, {{255, 0, 0, 0}}}));

    img = row_of({{{200, 100, 40, 255}}, {{1, 1, 1, 0}}, {{2, 2, 2, 0}}});
    fill_transparent_average(img, &ff);
    // Each transparent pixel halves the previous colour: 200→100→50, 100→50→25, 40→20→10.
    EXPECT_EQ(img, row_of({{{200, 100, 40, 255}}, {{100, 50, 20, 0}}, {{50, 25, 10, 0}}}));

    // Second row: (above + running) / 2, the running colour starting black.
    ff = fixture::flags_for(2, 2);
    img = row_of({{{200, 100, 40, 255}}, {{9, 9, 9, 0}}, {{9, 9, 9, 0}}, {{60, 60, 60, 255}}});
    fill_transparent_average(img, &ff);
    // Pixel (1,0) is 200/2 from the left; pixel (0,1) is (200 + 0) / 2 = 100 from above and the
    // black start, likewise 50 and 20.
    EXPECT_EQ(img, row_of({{{200, 100, 40, 255}}, {{100, 50, 20, 0}}, {{100, 50, 20, 0}}, {{60, 60, 60, 255}}}));

    // set_transparent_rgb steps by the record's channel count.
    ff = fixture::flags_for(2, 1);
    img = row_of({{{1, 2, 3, 0}}, {{4, 5, 6, 7}}});
    set_transparent_rgb(img, 10, 20, 30, &ff);
    // Only the alpha-0 pixel is recoloured; the pixel with alpha 7 counts as visible and keeps its
    // bytes.
    EXPECT_EQ(img, row_of({{{10, 20, 30, 0}}, {{4, 5, 6, 7}}}));
}

TEST(TransparentFill, SweepBrightensFromAboveAndBelow)
{
    // A column: dark visible, transparent, bright visible: the transparent
    // pixel ends with the bright colour.
    file_flags ff = fixture::flags_for(1, 3);
    Image img = row_of({{{10, 10, 10, 255}}, {{77, 77, 77, 0}}, {{240, 230, 220, 255}}});
    fill_transparent_sweep(img, &ff);
    // The bright pixel below wins over the dark one above.
    EXPECT_EQ(img, row_of({{{10, 10, 10, 255}}, {{240, 230, 220, 0}}, {{240, 230, 220, 255}}}));

    // Horizontally the first sweep copies the running colour from the left,
    // the backward sweep only fills what is still entirely zero.
    ff = fixture::flags_for(4, 1);
    img = row_of({{{0, 0, 0, 0}}, {{50, 60, 70, 255}}, {{5, 5, 5, 0}}, {{0, 0, 0, 0}}});
    fill_transparent_sweep(img, &ff);
    // The forward sweep gives pixels 2 and 3 the colour 50,60,70 from the left; pixel 0 is still
    // all zero after it, so the backward sweep fills it with the same colour.
    EXPECT_EQ(img, row_of({{{50, 60, 70, 0}}, {{50, 60, 70, 255}}, {{50, 60, 70, 0}}, {{50, 60, 70, 0}}}));
}

}  // namespace
