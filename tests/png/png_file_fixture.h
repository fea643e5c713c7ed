#pragma once
// PNG files for the road's tests: images written by libpng, chunks spliced in
// by hand, records built from command-line options as the driver builds them.

#include <cstdint>
#include <string>
#include <vector>

#include "../mirtpng/png_oracle.h"
#include "driver.h"

namespace pngfx {

using Bytes = std::vector<unsigned char>;

struct chunk {
    std::string type;
    Bytes whole;  // length, type, data and CRC
};

// The chunks of a PNG after the signature; empty when a chunk overruns.
std::vector<chunk> split(const Bytes& png);
std::vector<std::string> types(const Bytes& png);

// The same PNG with extra chunks right after IHDR (at0), right before the
// first IDAT (at1) and right before IEND (at2).
Bytes with_chunks(const Bytes& png, const std::vector<oracle::Chunk>& at0, const std::vector<oracle::Chunk>& at1,
                  const std::vector<oracle::Chunk>& at2);

// The same PNG with its image data in one IDAT of stored DEFLATE blocks, so
// that any real compressor makes it smaller.
Bytes stored_idat(const Bytes& png);

// The record the driver builds for a file of size bytes under these options
// (parsed as the command line is; the option check for PNG files included).
file_flags flags_for(const std::vector<std::string>& options, uint32_t size);

// An iCCP chunk body holding the profile (an lcms2 handle, closed here) under
// the name, deflated.
Bytes iccp_body(void* profile, const std::string& name);
// An iCCP chunk body holding a real sRGB profile.
Bytes iccp_data();
// An iCCP chunk body holding a real gray profile (gamma 2.2).
Bytes gray_iccp_data();

// An eXIf chunk body: a TIFF structure in the given byte order whose IFD0
// holds a Make entry and then the orientation (one SHORT). The orientation's
// value field starts at byte 30.
Bytes exif_tiff(bool big_endian, uint16_t orientation);

// A small repeatable noise source for fixture pictures: the next 16-bit value
// of a linear congruential sequence.
inline uint32_t lcg_next(uint32_t& seed)
{
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
}

// Images by kind, 8 bits unless said otherwise.
oracle::Image photo_rgb(unsigned w, unsigned h);  // smooth colour gradients with noise
oracle::Image rgba_icon(unsigned w, unsigned h);  // shapes with soft alpha edges
oracle::Image gray_levels(unsigned w, unsigned h, unsigned levels);
oracle::Image three_colors(unsigned w, unsigned h);

// Decodes with libpng to 8-bit RGBA; false on failure.
bool decode_rgba(const Bytes& png, Bytes& rgba, unsigned& w, unsigned& h);
// Equal alpha everywhere and equal colour wherever alpha is not 0.
bool same_visible_pixels(const Bytes& a, const Bytes& b);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);

}  // namespace pngfx
