// libpng compresses through our deflate: the IDAT data it writes equal our
// deflate of the same filtered rows with libpng's parameters, and the process
// resolves zlib's deflate names to ours.

#include "helpers.h"

#include <gtest/gtest.h>
#include <png.h>

#include <dlfcn.h>

#include <csetjmp>
#include <cstring>
#include <string>

using namespace zdtest;

namespace {

void write_to_vector(png_structp png, png_bytep data, png_size_t len)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

void no_flush(png_structp) {}

struct PngSettings {
    int level, mem_level, window_bits, strategy;
    int png_filter;   // PNG_FILTER_NONE, _SUB or _UP
    uint8_t type;     // the matching filter type byte
};

// Writes an 8-bit RGB image with libpng; false on a libpng error. Plain data
// only between setjmp and the jump.
bool write_png(const uint8_t* pixels, unsigned w, unsigned h, const PngSettings& s, Bytes* out)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, write_to_vector, no_flush);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, s.png_filter);
    png_set_compression_level(png, s.level);
    png_set_compression_mem_level(png, s.mem_level);
    png_set_compression_window_bits(png, s.window_bits);
    png_set_compression_strategy(png, s.strategy);
    png_write_info(png, info);
    for (unsigned y = 0; y < h; y++) png_write_row(png, const_cast<uint8_t*>(pixels + static_cast<size_t>(y) * w * 3));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

uint32_t be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Concatenated IDAT payloads of a PNG file.
Bytes idat_data(const Bytes& file)
{
    Bytes out;
    size_t pos = 8;
    while (pos + 12 <= file.size()) {
        const uint32_t len = be32(&file[pos]);
        if (pos + 12 + len > file.size()) break;
        if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0)
            out.insert(out.end(), file.begin() + static_cast<long>(pos + 8),
                       file.begin() + static_cast<long>(pos + 8 + len));
        pos += 12 + len;
    }
    return out;
}

Bytes filter_rows(const Bytes& pixels, unsigned w, unsigned h, uint8_t type)
{
    const size_t stride = static_cast<size_t>(w) * 3;
    Bytes out;
    for (unsigned y = 0; y < h; y++) {
        out.push_back(type);
        for (size_t i = 0; i < stride; i++) {
            const uint8_t cur = pixels[y * stride + i];
            uint8_t pred = 0;
            if (type == 1 && i >= 3) pred = pixels[y * stride + i - 3];
            if (type == 2 && y > 0) pred = pixels[(y - 1) * stride + i];
            out.push_back(static_cast<uint8_t>(cur - pred));
        }
    }
    return out;
}

TEST(ZdeflateLibpng, IdatEqualsOurDeflateOfTheFilteredRows)
{
    // Over 16 KiB of image data, so libpng keeps the window it is given; the
    // larger picture slides a 32 KiB window.
    const unsigned w = 300;
    const unsigned h = 100;
    Bytes pixels = filtered_rows(w, h, 3, 17);  // any bytes with some structure
    pixels.resize(static_cast<size_t>(w) * h * 3);
    const PngSettings cases[] = {
        {1, 8, 15, Z_RLE, PNG_FILTER_SUB, 1},  // our level 1 parses lazily, unlike zlib's
        {9, 9, 15, Z_FILTERED, PNG_FILTER_UP, 2},
        {6, 8, 12, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, 0},
        {0, 8, 15, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, 0},
    };
    for (const auto& s : cases) {
        SCOPED_TRACE("level " + std::to_string(s.level) + " filter type " + std::to_string(s.type));
        Bytes file;
        ASSERT_TRUE(write_png(pixels.data(), w, h, s, &file));
        const Bytes idat = idat_data(file);
        const Bytes rows = filter_rows(pixels, w, h, s.type);
        const Bytes ours = compress(rows, Params{s.level, s.window_bits, s.mem_level, s.strategy});
        EXPECT_EQ(idat, ours);
        bool ok = false;
        EXPECT_EQ(inflate_all(idat, false, &ok), rows);
        EXPECT_TRUE(ok);
    }
}

TEST(ZdeflateLibpng, ProcessResolvesDeflateNamesToOurs)
{
    struct Case {
        const char* name;
        void* ours;
    } cases[] = {
        {"deflate", reinterpret_cast<void*>(&deflate)},
        {"deflateInit2_", reinterpret_cast<void*>(&deflateInit2_)},
        {"deflateInit_", reinterpret_cast<void*>(&deflateInit_)},
        {"deflateEnd", reinterpret_cast<void*>(&deflateEnd)},
        {"deflateReset", reinterpret_cast<void*>(&deflateReset)},
        {"deflateParams", reinterpret_cast<void*>(&deflateParams)},
        {"deflateCount", reinterpret_cast<void*>(&deflateCount)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dlsym(RTLD_DEFAULT, c.name), c.ours);
    }
    // Inflate stays the system zlib's.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "inflate"), nullptr);
}

// libz's own one-call compressor reaches our deflate too (its internal calls
// go through the process's symbol lookup), and its output inflates.
TEST(ZdeflateLibpng, ZlibCompressCallGoesThroughOurDeflate)
{
    const Bytes data = text_bytes(20000, 6);
    uLongf len = compressBound(data.size());
    Bytes out(len);
    ASSERT_EQ(compress2(out.data(), &len, data.data(), data.size(), 1), Z_OK);
    out.resize(len);
    EXPECT_EQ(out, compress(data, Params{1, 15, 8, 0}));
}

}  // namespace
