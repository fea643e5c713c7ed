#pragma once
// PNG road: optimises one PNG or animated PNG file in place.

#include <cstdint>
#include <string>

struct file_flags;

// Runs the road of one PNG file described by *ff and returns its status byte
// (also left in ff->status).
uint8_t optimize_png_file(const std::string& path, file_flags* ff);
