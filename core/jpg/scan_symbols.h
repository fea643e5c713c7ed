#pragma once
// The symbols a sequential transcode of a stream would code, counted
// without transcoding it. Internal to this folder.
#include <cstddef>
#include <cstdint>

// Symbols by table (0 luma, 1 chroma, as a transcode assigns them: DC size
// categories, AC run and size) and the extra bits that follow them.
struct symbol_counts {
    uint64_t dc[2][16];
    uint64_t ac[2][256];
    uint64_t extra_bits;
};

// Counts the symbols of the stream's coefficients as one sequential scan
// codes them. A stream with one sequential Huffman scan is read symbol by
// symbol, its DC differences taken in the scan's order as a transcode
// takes them; any other is read through the library, its DC differences
// taken row by row. False for a stream that cannot be read cleanly.
[[nodiscard]] bool count_sequential_symbols(const uint8_t* data, size_t size, symbol_counts* n);
