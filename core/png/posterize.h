#pragma once
// Reduced-precision RGBA encoding.

#include <cstdint>
#include <vector>

struct file_flags;

// Moves every channel onto a grid of the quality's step around a local
// prediction, with error diffusion; values 0 and 255 never change. In place.
void posterize_rgba(std::vector<uint8_t>& image, const file_flags* ff);
// True when image already lies on the grid posterize_rgba would move it to
// (nearly every visible channel that differs from its prediction by a whole
// number of steps): a picture this program posterised, which posterising
// again keeps and a palette would change.
bool on_posterize_grid(const std::vector<uint8_t>& image, const file_flags* ff);
// posterize_rgba, then one entropy-filtered encode with the lossy compressor.
[[nodiscard]] uint8_t encode_posterized(std::vector<uint8_t>& output, std::vector<uint8_t>& image, file_flags* ff);
