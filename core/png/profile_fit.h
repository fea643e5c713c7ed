#pragma once
// The colour types a result may take so that a kept profile still fits it.

#include <cstdint>

struct file_flags;

// The colour types (bit 1 << type; 0 any) a result may take so that the
// profile it will carry still fits it: an RGB profile RGB, RGBA or palette, a
// gray profile (of a gray image) gray or gray with alpha.
uint32_t profile_color_types(const file_flags* ff);
// True when PNG colour type t is among profile_color_types(ff).
bool profile_allows(const file_flags* ff, unsigned t);
