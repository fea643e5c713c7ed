#pragma once
// Helpers for the optimiser's tests: raw inflate through zlib, inputs, one-call compression.
#include <cstdint>
#include <string>
#include <vector>

#include "zopfli.h"

namespace zopfli_test {

using Bytes = std::vector<unsigned char>;

// Raw inflate of data; false when zlib rejects it or the stream does not end.
bool inflate_raw(const Bytes& data, Bytes* out);

struct Compressed {
  int status;
  Bytes bytes;
  unsigned char bp;
};
// Compresses in with the given options, starting after `prefix` bits already in the buffer.
Compressed compress(const Zopflioptions& o, const Bytes& in, int final = 1, unsigned prefix_bits = 0);
Zopflioptions options(uint32_t level, uint32_t threads, int iterations = -1, int tuning = 1, int no_seed = 0);

Bytes random_bytes(size_t n, uint32_t seed);
Bytes text_bytes(size_t n, uint32_t seed);
// Filtered PNG-like rows: a smooth picture with filter bytes and up/sub deltas.
Bytes filtered_rows(size_t width, size_t height, uint32_t seed);

}  // namespace zopfli_test
