#pragma once
// Trial results: how encodes are sized and compared.

#include <cstdint>
#include <vector>

// The size of an encode as trials compare it: its byte count when the codec
// result is 0 and the bytes are a whole PNG (signature, IHDR first, an IDAT,
// IEND last, every chunk inside the buffer); otherwise png_no_size, which
// loses every comparison.
constexpr uint32_t png_no_size = UINT32_MAX;
uint32_t png_trial_size(const std::vector<uint8_t>& png, unsigned codec_result);
// Signature, IHDR first, at least one IDAT, IEND last, chunks inside the buffer.
bool is_whole_png(const std::vector<uint8_t>& png);
// True when png decodes to width x height pixels equal to rgba (8-bit RGBA);
// with ignore_transparent_rgb the colour of pixels whose alpha is 0 on both
// sides may differ.
bool png_matches_rgba(const std::vector<uint8_t>& png, const std::vector<uint8_t>& rgba, uint32_t width,
                      uint32_t height, bool ignore_transparent_rgb);
