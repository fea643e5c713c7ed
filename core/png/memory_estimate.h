#pragma once
// The PNG road's memory estimate: what the road of one still picture or
// animation holds at most, from the inspected file, for the memory budget.

#include <cstddef>
#include <cstdint>

#include "memory_budget.h"

struct file_flags;
namespace mirtpng {
class State;
}

// What the road of one PNG or animation takes at most, measured per road,
// effort and colour type (bench/memory_peaks.sh holds it against the peak),
// from the inspected file: its dimensions, frames, colour type and size.
[[nodiscard]] memory_need png_memory_need(const file_flags* ff, const mirtpng::State& state, size_t file_bytes);

// What the lossless encoding holds without its optimiser's working memory,
// where that grows with what the optimiser finds it needs; 0 where the
// encoding grows to the whole need at once.
[[nodiscard]] uint64_t png_lossless_base(const file_flags* ff, const mirtpng::State& state, size_t file_bytes);
