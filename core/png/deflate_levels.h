#pragma once
// Level codes of the fast compressor beyond its ordinary levels 0-13 (0-7
// hash-chain parses, 8-13 near-optimal ones, stronger as the number grows).
// A near-optimal parse ends a match search at a match of its nice length or
// after its count of candidates; these three make 2 passes, as 8 and 9 do.

#include <cstdint>

// No match search: every byte a Huffman-coded literal. It wins on noisy
// photographs, where a match seldom pays for its length and distance.
constexpr uint8_t deflate_level_literals = 77;
// Near-optimal, nice length 13, 8 candidates: quicker than level 8 (20, 10).
constexpr uint8_t deflate_level_short_search = 80;
// Near-optimal, nice length 26, 16 candidates: between levels 8 and 9 (50, 30).
constexpr uint8_t deflate_level_medium_search = 88;
// Near-optimal, nice length 34, 28 candidates: just below level 9.
constexpr uint8_t deflate_level_long_search = 89;
