#pragma once
// Small animations built in the tests, one per colour type and feature.

#include <string>
#include <vector>

#include "apng_fixture.h"

namespace apngfx {

struct NamedAnim {
    std::string name;
    Anim anim;
};

// Partial alpha, opaque few colours, gray, 2-bit gray with a key, palette
// with alpha, hidden default image, dispose PREVIOUS and BACKGROUND with
// sub-rectangles, interlaced, 16-bit RGB, gray with alpha.
std::vector<NamedAnim> sample_animations();

// Opaque 16 x 12 frames: pattern[i] selects the picture of frame i, so equal
// values give equal frames.
Anim repeated_frames(const std::vector<int>& pattern, uint16_t delay_num, uint16_t delay_den);

}  // namespace apngfx
