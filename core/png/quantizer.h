#pragma once
// Colour quantiser.

#include <cstdint>
#include <vector>

// Picks at most max_colors (1..256) palette entries among the colours of the
// width x height RGBA image and maps every pixel to the nearest one.
// Count only: returns the number of entries and writes nothing (index and
// palette may be null). Otherwise index must hold width x height bytes and
// palette 4 x max_colors bytes; returns 4 x the number of entries.
// Returns 0 (never a valid result) for an empty image, max_colors 0, a short
// index buffer or when memory runs out. Deterministic for a given input.
// Fully transparent pixels are one colour, unless keep_transparent: then their
// colours are quantised like visible ones, only ever onto fully transparent
// entries, and visible colours never onto those (0 when max_colors cannot
// hold both kinds).
// An image whose colours all fit max_colors keeps every one of them (it is its
// own palette) unless reduce_fitting: then, as in count-only mode, the
// quality's error target decides how many stay.
uint16_t quantize_colors(const uint8_t* rgba, std::vector<uint8_t>* index, uint8_t* palette, uint32_t width,
                         uint32_t height, uint16_t max_colors, uint8_t quality, uint8_t channel_weighting,
                         uint8_t animated, bool count_only, bool keep_transparent = false,
                         bool reduce_fitting = false);
// Step for a value: 1023 up to 1, 1024 / value - 1 (integer division) up to
// 1024, 0 above.
int quantizer_step(int value);
