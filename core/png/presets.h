#pragma once
// Selectors and presets. They write the state's callback, filter strategy or
// the order record, and the matching file_flags fields; they never fail.

#include <cstdint>

#include "deflate_levels.h"

struct file_flags;
struct MirtPNGState;
struct MirtPNGPaletteOrder;

// Binds the deflator hook of a level code (1-13 or one of deflate_levels.h;
// any other code binds level 0); deflate_level := code, compressor_kind := deflator.
void select_deflate_level(uint8_t code, MirtPNGState& state, file_flags* ff);
// Filter strategy 3..13 as given, any other code LFS_NONE; filter_strategy := code.
void select_filter_strategy(uint8_t code, MirtPNGState& state, file_flags* ff);
// Fills the fields that the preset code names; the others are kept.
void select_palette_order(uint8_t code, MirtPNGPaletteOrder* order);
// Filter strategy from effort, colour class, size and extra_trial; also
// filter_strategy and best_filter_strategy.
void select_filter_preset(MirtPNGState& state, file_flags* ff);
// Compressor of the posterise and palette roads.
void select_lossy_compressor(MirtPNGState& state, file_flags* ff);
// Compressor of the lossless roads: the quick one for trial encodes (trial
// true) or the strong one for the final encode.
void select_lossless_compressor(bool trial, MirtPNGState& state, file_flags* ff);
// Binds the optimiser at level and iterations, threads = inner_threads.
void select_zopfli_compressor(uint8_t level, uint8_t iterations, MirtPNGState& state, file_flags* ff);
// Palette budget of a resized image on the palette road (png_mode 3 only).
void set_palette_budget(file_flags* ff);
// color_class from the last encode's colour type (from_encoder) or from the
// PNG's own; types other than 0, 2, 3, 4 count as 6.
void color_class_from_state(bool from_encoder, const MirtPNGState& state, file_flags* ff);
// Sets parallel_trials: a single input, at least 2 inner threads, 16,385 to
// 16,777,216 pixels, not gray, not a palette class below 90,000 pixels.
void decide_parallel_trials(file_flags* ff);
