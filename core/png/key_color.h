#pragma once
// Key colour of fully transparent pixels.

#include <vector>
#include <cstdint>

struct file_flags;

// Gives every fully transparent pixel one RGB colour that no opaque pixel
// has (black for a gray image). The random phase draws from a generator that
// restarts with every call, so the choice depends only on the image.
// Changes nothing where transparent colours are kept.
void choose_key_color(std::vector<uint8_t>& pixels, const file_flags* ff);
