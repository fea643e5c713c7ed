#pragma once
// How far a lossless transcode can shrink a stream, known before any
// transcode: from its segments (the coded data of its scans, its restart
// markers, whether its Huffman tables are the standard ones, the application
// segments the strip level drops), and closer from the symbols of its
// coefficients. Internal to this folder.
#include <cstddef>
#include <cstdint>

struct file_flags;

// What the segment walk tells of a stream's coding.
struct jpeg_coding_facts {
    bool known = false;            // a Huffman-coded frame whose walk reached its end
    bool progressive = false;
    bool standard_tables = false;  // every Huffman table it defines is a standard one
    uint8_t components = 0;
    uint64_t picture_bytes = 0;    // SOI to EOI of the first picture
    uint64_t entropy_bytes = 0;    // coded data of every scan, RST markers included
    uint64_t table_bytes = 0;      // DHT segments
    uint64_t scan_header_bytes = 0;  // SOS segments
    uint64_t restart_markers = 0;
    uint64_t blocks = 0;           // 8x8 blocks of every component
    uint64_t dropped_bytes = 0;    // application segments and comments `plan` drops
};

// Reads the facts of the stream; `plan` is the record whose strip level
// decides which segments a transcode keeps.
jpeg_coding_facts read_jpeg_coding_facts(const uint8_t* data, size_t size, const file_flags& plan);

// Bytes no lossless result under `plan` (the transcode at the plan's effort,
// or the input with only the kept segments) falls below; 0 when the facts
// cannot tell (an arithmetic-coded or unreadable stream, a picture the
// transcode turns or reduces to gray).
uint64_t jpeg_transcode_floor(const jpeg_coding_facts& facts, const file_flags& plan);

// A closer least for the lossless road's result at effort 1 or 0 (a
// sequential transcode, or the file's own coding with only the kept
// segments): the stream's coefficients read and their symbols counted, the
// entropy of each table's symbols with their extra bits, beside the bytes
// the facts say stay around the coded data. 0 when it cannot tell (a
// stream the facts do not know, a plan above effort 1, a damaged stream).
uint64_t jpeg_sequential_transcode_floor(const uint8_t* data, size_t size, const jpeg_coding_facts& facts,
                                         const file_flags& plan);

// Whether a progressive transcode of a stream with these facts may come out
// larger than its sequential one with optimised tables.
bool progressive_may_lose(const jpeg_coding_facts& facts);
