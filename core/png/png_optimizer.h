#pragma once
// PNG optimiser: the road of one PNG or animated PNG file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "memory_budget.h"

struct file_flags;
namespace mirtpng {
class State;
}

// What the road of one PNG or animation takes at most, measured per road,
// effort and colour type (bench/memory_peaks.sh holds it against the peak),
// from the inspected file: its dimensions, frames, colour type and size.
[[nodiscard]] memory_need png_memory_need(const file_flags* ff, const mirtpng::State& state, size_t file_bytes);

// Runs the road of one PNG file described by *ff and returns its status byte
// (also left in ff->status).
uint8_t optimize_png_file(const std::string& path, file_flags* ff);

// Makes every lcms2 profile and transform of the process (PNG and JPEG alike)
// take its memory through the noting allocator. Called once at start-up,
// before any thread uses lcms2.
void install_lcms_memory_handler();
