#pragma once
// JPEG road: optimises one JPEG file in place.

#include <cstdint>
#include <string>

struct file_flags;

// Runs the road of one JPEG file described by *ff and returns its status byte.
uint8_t optimize_jpeg_file(const std::string& path, file_flags* ff);
