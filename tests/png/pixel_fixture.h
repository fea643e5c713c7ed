#pragma once
// Small helpers shared by the pixel tests: records and images.

#include <cstdint>
#include <vector>

#include "driver.h"

namespace fixture {

using Image = std::vector<uint8_t>;

// A record as the driver builds it for a file, with the image's size set.
file_flags flags_for(uint32_t width, uint32_t height, uint8_t channels = 4);

// width x height RGBA pixels of one colour.
Image solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

// Deterministic noise: every byte from a fixed generator; alpha 255 unless
// keep_alpha.
Image noise(uint32_t width, uint32_t height, uint8_t channels, uint32_t seed, bool keep_alpha = false);

}  // namespace fixture
