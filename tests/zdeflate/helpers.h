#pragma once
// Shared fixtures of the deflate tests: generated inputs, a driver that feeds
// our deflate in different ways, and the system zlib's inflate as the judge.

#include "zdeflate.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zdtest {

using Bytes = std::vector<uint8_t>;

struct Input {
    std::string name;
    Bytes data;
};

// Empty, tiny, long runs, random, text and filtered image rows; the larger
// ones exceed twice the largest window so the window slides.
std::vector<Input> make_inputs();

Bytes random_bytes(size_t n, uint32_t seed);
Bytes text_bytes(size_t n, uint32_t seed);
Bytes filtered_rows(unsigned width, unsigned height, unsigned channels, uint32_t seed);

struct Params {
    int level = 6;
    int window_bits = 15;
    int mem_level = 8;
    int strategy = Z_DEFAULT_STRATEGY;
};

enum class Feed { OneShot, ByteIn, ByteOut };

// Compresses data with our deflate; fails the current test on any unexpected
// return code. The result holds the whole stream.
Bytes compress(const Bytes& data, const Params& p, Feed feed = Feed::OneShot);

// Decompresses with the system zlib; raw selects a stream without wrapper.
// ok is false when inflate reports an error or the stream is incomplete.
Bytes inflate_all(const Bytes& stream, bool raw, bool* ok);

// Starts one of our streams or fails the test.
void init_stream(z_stream* zs, const Params& p);

}  // namespace zdtest
