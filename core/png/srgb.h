#pragma once
// ICC-to-sRGB conversion of a PNG's pixels.

#include <cstdint>
#include <string>
#include <vector>

struct file_flags;

// Converts the pixels to sRGB through the ICC profile embedded in the PNG at
// path and clears keep_icc. Gray images (is_gray) stay gray. False, with the
// pixels and keep_icc unchanged, when the file, its profile or the transform
// cannot be read or made: the caller fails the file, since its colour
// description is dropped with "-srgb".
[[nodiscard]] bool convert_png_to_srgb(const std::string& path, std::vector<uint8_t>& pixels, file_flags* ff);
