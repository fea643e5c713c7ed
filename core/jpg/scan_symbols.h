#pragma once
// The symbols a sequential transcode of a stream would code, counted
// without transcoding it. Internal to this folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
}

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

// Counts the symbols of coefficient arrays held by `owner` (whose memory
// manager reaches them), described by `components`, row by row in each
// component (a scan takes DC differences in its own order).
void count_coefficient_symbols(jpeg_decompress_struct* owner, const jpeg_component_info* components, int count,
                               jvirt_barray_ptr* arrays, symbol_counts* n);

// Bytes below which no sequential scan with optimised tables codes these
// symbols: each table's entropy and at least a bit a symbol, the extra bits,
// two parts in a hundred left for a DC order other than the scan's.
[[nodiscard]] uint64_t least_coded_bytes(const symbol_counts& n);

// The symbols of one sequential scan by table number (DC size categories,
// AC run and size). The caller holds it: the count reads coefficients
// through the library, which may jump out of it.
struct sequential_scan_tally {
    uint64_t dc[NUM_HUFF_TBLS][256];
    uint64_t ac[NUM_HUFF_TBLS][256];
};

// Bytes a single sequential scan with optimised tables of these
// coefficients takes at the least, written as `target` describes them (one
// interleaved scan of every component, no restart markers, the library's
// table for each component): its tables, its scan header and its coded data
// but for the zero bytes stuffed after 0xFF. The arrays are held by `owner`
// (whose memory manager reaches them); the symbols are counted in `tally`.
// 0 when it cannot tell. Call it inside the owner's trap.
uint64_t sequential_scan_least_bytes(const jpeg_compress_struct* target, jpeg_decompress_struct* owner,
                                     jvirt_barray_ptr* arrays, sequential_scan_tally* tally);
