#pragma once
// Image statistics of an 8-bit RGBA picture (counts from *ff: width,
// height, pixel_count, channels). None of them changes a pixel.

#include <cstdint>
#include <vector>

struct file_flags;

// Clears is_gray at the first (visible, unless no_alpha) pixel with R, G, B
// not all equal.
void detect_gray(const std::vector<uint8_t>& pixels, file_flags* ff);
// Adds to non_opaque_count and transparent_count; sets nearly_opaque and
// single_alpha_value.
void analyze_alpha(const std::vector<uint8_t>& pixels, file_flags* ff);
// Distinct RGBA values at a stride of channels bytes, stopping above
// color_count_limit (the count is then limit + 1). 0 when memory runs out.
void count_colors(const std::vector<uint8_t>& pixels, file_flags* ff);
// Colours that a 256-colour quantisation at quality 90 would keep; 0 when
// memory runs out.
uint16_t count_quantized_colors(const std::vector<uint8_t>& pixels, const file_flags* ff);
// Neighbour statistics, percentages and the few-colour, photographic,
// alpha-dominant and channel-dominance decisions. Needs color_count set.
void analyze_colors(const std::vector<uint8_t>& pixels, file_flags* ff);
