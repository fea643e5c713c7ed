#pragma once
// Filter types of an encoded PNG: 0 success, 1 any failure (nothing appended).

#include <cstdint>
#include <vector>

// One list per Adam7 pass (seven) or one for a non-interlaced image: the
// filter type byte of every scanline, top to bottom.
[[nodiscard]] uint8_t read_pass_filter_types(std::vector<std::vector<uint8_t>>* passes,
                                             const std::vector<uint8_t>& png);
// Appends one filter type per image row (row_count rows). An interlaced image
// takes even rows from pass 6 and odd rows from pass 7; one whose pass 6 is
// shorter than that needs (one pixel wide) fails.
[[nodiscard]] uint8_t read_row_filter_types(std::vector<uint8_t>* rows, const std::vector<uint8_t>& png,
                                            uint32_t row_count);
