#pragma once
// The Huffman code an optimising JPEG encoder builds for counted symbols.
// Internal to this folder.
#include <cstdint>

// A Huffman table as a DHT segment gives it.
struct huffman_code {
    uint8_t bits[17];      // bits[n]: codes of n bits (1..16); bits[0] is 0
    uint8_t symbols[256];  // the coded symbols, shortest codes first
    uint16_t count;        // symbols coded: the sum of bits
};

// The table for symbols 0..255 with these counts, as the JPEG standard's
// procedure builds it: code sizes by joining the two least frequent entries
// (the larger symbol on a tie), a reserved entry of count 1 among them so
// that no code is all ones; sizes over 16 bits shortened by the standard's
// adjustment and the reserved code dropped; symbols ordered by code size,
// then by value. Symbols never counted get no code (none at all: count 0).
void build_optimal_huffman_code(const uint64_t* counts, huffman_code* code);
