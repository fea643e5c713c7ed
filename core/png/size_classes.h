#pragma once
// Pixel counts at which the presets and trials of the encodings change course
// (internal header). Each meaning has its own name, even where two values
// happen to meet.
#include <cstdint>

// Up to this many pixels the lossless compressor presets afford their
// strongest deflator levels.
constexpr uint32_t compressor_small_image = 147455;
// Up to this many pixels the palette trials take the orders made for small
// images (codes 10 to 13) and the palette-class stage its small-image steps.
constexpr uint32_t palette_order_small_image = 65536;
// Above this many pixels the compressor presets turn to cheaper levels and
// the photographic road keeps the row filters of its quick trial.
constexpr uint32_t large_image = 10061584;
