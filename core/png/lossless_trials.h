#pragma once
// Lossless encoding trials at efforts above 0.

#include <cstdint>
#include <vector>

struct file_flags;

// Lossless trials at efforts above 0 (png_mode 1). The image may come back
// with the colours of fully transparent pixels changed, or replaced by the
// decode of a trial (same visible pixels, width and height updated). On
// failure (status 1) the output is empty and the image keeps its visible
// pixels.
[[nodiscard]] uint8_t encode_lossless(std::vector<uint8_t>& output, std::vector<uint8_t>& image, file_flags* ff);
