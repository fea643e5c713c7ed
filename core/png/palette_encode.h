#pragma once
// Palette encoding of the PNG road (and the APNG road's palette PNG).

#include <cstdint>
#include <vector>

struct file_flags;

// Palette road: encode_palette_png with compressed blocks.
[[nodiscard]] uint8_t encode_palette(std::vector<uint8_t>& output, std::vector<uint8_t>& image, file_flags* ff);
// Quantises to at most palette_budget colours and writes the quantiser's
// palette and indices as an 8-bit palette PNG (stored DEFLATE blocks when
// uncompressed); falls back to a lossless RGBA encode (png_level := 1) when the
// quantiser kept at most 48 of more than 7,168 colours.
uint8_t encode_palette_png(std::vector<uint8_t>& output, std::vector<uint8_t>& image, bool uncompressed,
                           file_flags* ff);
// Quantises the image as the palette road does and rewrites every pixel with
// its palette colour (RGB 0 where that colour is fully transparent). False,
// image unchanged, when the palette came out too coarse (the road's lossless
// fallback) or no palette came out. Throws std::bad_alloc.
bool quantize_in_place(std::vector<uint8_t>& image, const file_flags* ff);
// The same on an opaque copy (fully transparent pixels black): pixels take
// their palette colour and keep their own alpha.
bool quantize_opaque_in_place(std::vector<uint8_t>& image, const file_flags* ff);
