// What makes an encode usable as a trial result: a codec success that is a
// whole PNG. A failed trial has no size, so it can never be the smallest.
#include <cstring>

#include "encode_steps.h"
#include "mirtpng.h"
#include "png_optimizer.h"

namespace {
const unsigned char png_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
}

bool is_whole_png(const std::vector<uint8_t>& png)
{
    const size_t size = png.size();
    if (size < 8 + 25 + 12 + 12 || std::memcmp(png.data(), png_signature, 8) != 0) return false;
    size_t pos = 8;
    bool first = true, idat = false;
    while (pos + 12 <= size) {
        const unsigned char* chunk = png.data() + pos;
        const uint64_t length = mirtpng_chunk_length(chunk);
        if (length > 0x7FFFFFFFu || pos + length + 12 > size) return false;
        if (first && (!mirtpng_chunk_type_equals(chunk, "IHDR") || length != 13)) return false;
        first = false;
        if (mirtpng_chunk_type_equals(chunk, "IDAT")) idat = true;
        pos += static_cast<size_t>(length) + 12;
        if (mirtpng_chunk_type_equals(chunk, "IEND")) return idat && pos == size;
    }
    return false;
}

uint32_t png_trial_size(const std::vector<uint8_t>& png, unsigned codec_result)
{
    if (codec_result != 0 || png.size() >= png_no_size || !is_whole_png(png)) return png_no_size;
    return static_cast<uint32_t>(png.size());
}

bool png_matches_rgba(const std::vector<uint8_t>& png, const std::vector<uint8_t>& rgba, uint32_t width,
                      uint32_t height, bool ignore_transparent_rgb)
{
    std::vector<unsigned char> decoded;
    unsigned w = 0, h = 0;
    if (mirtpng::decode(decoded, w, h, png, LCT_RGBA, 8) != 0) return false;
    const uint64_t bytes = uint64_t{width} * height * 4;
    if (w != width || h != height || decoded.size() != bytes || rgba.size() < bytes) return false;
    if (!ignore_transparent_rgb) return std::memcmp(decoded.data(), rgba.data(), bytes) == 0;
    return same_visible_pixels(decoded.data(), rgba.data(), bytes);
}

bool same_visible_pixels(const uint8_t* a, const uint8_t* b, uint64_t bytes)
{
    for (uint64_t i = 0; i < bytes; i += 4) {
        if (a[i + 3] != b[i + 3]) return false;
        // The colour of a fully transparent pixel is not part of the picture.
        if (a[i + 3] != 0 && std::memcmp(a + i, b + i, 3) != 0) return false;
    }
    return true;
}
