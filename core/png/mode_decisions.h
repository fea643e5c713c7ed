#pragma once
// Mode and colour decisions, called in this order around the statistics.

#include <cstdint>
#include <vector>

struct file_flags;
namespace mirtpng {
class State;
}

// Sets plte_size (from the decoded state's palette), color_class,
// color_count_limit, count_colors_ignore_alpha and color_count.
void decide_color_class(const std::vector<uint8_t>& pixels, const mirtpng::State& state, file_flags* ff);
void decide_keep_transparency(file_flags* ff);
// Clears the colour-management and alpha options that no longer apply.
void adjust_color_options(file_flags* ff);
// Only when png_mode is automatic: sets png_mode to 1, 2 or 3 and mode_score.
void choose_png_mode(const std::vector<uint8_t>& pixels, file_flags* ff);
