#pragma once
// PNG optimiser: the road of one PNG or animated PNG file, and the pixel
// operations that the other roads borrow.

#include <cstdint>
#include <string>

struct file_flags;

// Runs the road of one PNG file described by *ff and returns its status byte
// (also left in ff->status).
uint8_t optimize_png_file(const std::string& path, file_flags* ff);
