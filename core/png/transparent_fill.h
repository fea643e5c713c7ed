#pragma once
// Transparent-pixel colour fills: only R, G, B of pixels with alpha 0 change.
// With no_alpha those colours are part of the picture: every fill (and the
// key colour) leaves them alone, and no encoder may predict over them.

#include <cstdint>
#include <vector>

struct file_flags;
namespace mirtpng {
class State;
}

// True when the colours under fully transparent pixels must be kept (no_alpha).
bool transparent_colors_kept(const file_flags* ff);
// Turns off the encoder's recolouring of transparent pixels where they are kept.
void keep_transparent_colors(mirtpng::State& state, const file_flags* ff);

// Every transparent pixel (stride channels) gets (r, g, b).
void set_transparent_rgb(std::vector<uint8_t>& image, uint8_t r, uint8_t g, uint8_t b, const file_flags* ff);
// The colour of the nearest visible pixel in the row (right first, then left).
void fill_transparent_from_neighbors(std::vector<uint8_t>& image, const file_flags* ff);
// Colours decaying from the left and averaged with the row above.
void fill_transparent_average(std::vector<uint8_t>& image, const file_flags* ff);
// Black, then horizontal copies, then brightening from above and below; used
// before resampling so transparent edges do not darken.
void fill_transparent_sweep(std::vector<uint8_t>& image, const file_flags* ff);
