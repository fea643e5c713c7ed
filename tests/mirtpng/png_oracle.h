#pragma once
// libpng as an independent writer and reader of test images, and a small
// hand-made chunk builder for damaged files.
#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<unsigned char>;

struct Image {
    unsigned w = 0, h = 0;
    int color_type = 0; // PNG colour type
    int bit_depth = 8;
    int interlace = 0;
    Bytes rows;          // h rows of ceil(w * bpp / 8) bytes, as libpng takes them
    Bytes palette;       // RGB triples
    Bytes trns;          // palette alphas
    bool key = false;    // grey or RGB colour key
    uint16_t key_r = 0, key_g = 0, key_b = 0;
};

size_t row_bytes(const Image& img);
// Writes the image with libpng; empty on failure.
Bytes write_png(const Image& img);
// Reads with libpng into 8-bit (or 16-bit) RGBA; false on a libpng error.
bool read_rgba(const Bytes& file, int depth, Bytes& out, unsigned& w, unsigned& h);
// Reads the rows without any transform; rows padded to whole bytes.
bool read_raw(const Bytes& file, Bytes& rows, unsigned& w, unsigned& h, int& color_type, int& bit_depth);

// Hand-made files: a chunk with a correct CRC unless told otherwise.
struct Chunk {
    std::string type;
    Bytes data;
    bool bad_crc = false;
    int64_t length_override = -1; // written in place of the real length when >= 0
};
Bytes ihdr_data(uint32_t w, uint32_t h, uint8_t depth, uint8_t color_type, uint8_t interlace = 0);
Bytes serialize(const std::vector<Chunk>& chunks);
// A zlib stream of stored blocks (no compressor involved) with its Adler-32.
Bytes zlib_stored(const Bytes& data, size_t block = 65535);

} // namespace oracle
