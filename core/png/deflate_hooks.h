#pragma once
// Deflate hooks of the PNG encoder: MirtPNGDeflateCallback members that write
// raw DEFLATE into a malloc'd buffer the codec frees. Nonzero (83) when memory
// runs out or the compressor fails.
#include <array>
#include <cstddef>
#include <cstdint>

#include "deflate_levels.h"
#include "mirtpng.h"

// The fast compressor's levels that a hook exists for.
constexpr std::array<uint8_t, 18> png_deflate_levels = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
    deflate_level_literals, deflate_level_short_search, deflate_level_medium_search, deflate_level_long_search};

// The hook of a fast-compressor level code; a code outside png_deflate_levels
// gets level 0's. It ignores its settings argument.
MirtPNGDeflateCallback png_deflate_hook(uint8_t level_code);

// The exhaustive optimiser with the parameters that the compressor presets
// stored in settings->optimizer.
unsigned png_deflate_zopfli(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                            const MirtPNGCompressSettings* settings);
