#pragma once
// Images and records for the encoding tests, and libpng as the judge.
#include <cstdint>
#include <string>
#include <vector>

#include "driver.h"

namespace encoding_fixture {

using Bytes = std::vector<uint8_t>;

struct Picture {
    std::string name;
    uint32_t w = 0, h = 0;
    Bytes rgba;
};

// Smooth gradients with grain (photo-like), flat areas with sharp edges
// (screenshot), a dozen flat colours (clip art), an icon with soft and fully
// transparent areas, a gray ramp, and a tall strip of repeated sprites.
Picture photo(uint32_t w, uint32_t h);
Picture screenshot(uint32_t w, uint32_t h);
Picture clip_art(uint32_t w, uint32_t h);
Picture icon(uint32_t w, uint32_t h);
Picture gray_ramp(uint32_t w, uint32_t h);
Picture sprite_strip(uint32_t w, uint32_t h);
// 200 colours in soft blobs, some of them translucent: a palette image with
// too many colours for the few-colour road.
Picture poster(uint32_t w, uint32_t h);

// The record after the PNG road's analysis of the picture (png_mode lossless,
// the given effort).
file_flags analysed(const Picture& p, uint8_t png_level);

// Decodes with libpng to 8-bit RGBA; false on any libpng error.
bool libpng_rgba(const Bytes& png, Bytes* rgba, uint32_t* w, uint32_t* h);
// Equal pixels; where both alphas are 0 the colour may differ.
bool same_visible(const Bytes& a, const Bytes& b);

}  // namespace encoding_fixture
