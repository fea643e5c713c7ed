// What makes an encode usable as a trial result: a codec success that is a
// whole PNG. A failed trial has no size, so it can never be the smallest.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "chunk_walk.h"
#include "encode_steps.h"
#include "mirtpng.h"
#include "pixel_reference.h"
#include "trial_result.h"

namespace {
const unsigned char png_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
}

bool is_whole_png(const std::vector<uint8_t>& png)
{
    const size_t size = png.size();
    if (size < 8 + 25 + 12 + 12 || std::memcmp(png.data(), png_signature, 8) != 0) return false;
    bool idat = false, sound = true;
    const chunk_walk_result r = walk_png_chunks(png.data(), size, [&](const MirtPNGChunkRef& c) {
        const bool header_first = c.offset != 8 || (mirtpng_chunk_type_equals(c.chunk, "IHDR") && c.length == 13);
        if (c.length > 0x7FFFFFFFu || !header_first) return sound = false;
        if (mirtpng_chunk_type_equals(c.chunk, "IDAT")) idat = true;
        return true;
    });
    return sound && idat && r.end == chunk_walk_end::iend && r.next == size;
}

uint32_t png_trial_size(const std::vector<uint8_t>& png, unsigned codec_result)
{
    if (codec_result != 0 || png.size() >= png_no_size || !is_whole_png(png)) return png_no_size;
    return static_cast<uint32_t>(png.size());
}

bool png_decodes_to(const std::vector<uint8_t>& png, const rgba_source* expected_rgba, uint32_t width,
                    uint32_t height, bool ignore_transparent_rgb)
{
    // Decoded in the file's own colour mode and compared a run of pixels at a
    // time: a check never holds a second whole RGBA image beside the one it
    // compares with.
    mirtpng::State state;
    unsigned char* raw = nullptr;
    unsigned w = 0, h = 0;
    mirtpng_decode_generic(&raw, &w, &h, &state, png.data(), png.size());
    std::unique_ptr<unsigned char, decltype(&std::free)> own(raw, &std::free);
    if (state.error != 0 || w != width || h != height) return false;
    if (!expected_rgba) return true;

    MirtPNGColorMode rgba8;
    rgba8.colortype = LCT_RGBA;
    rgba8.bitdepth = 8;
    const MirtPNGColorMode& mode = state.info_png.color;
    const unsigned bpp = mirtpng_get_bpp(&mode);
    // A multiple of 8 pixels, so every run starts on a whole byte.
    constexpr uint64_t run = 8192;
    static_assert(run * 4 == 32768 && rgba_reference::piece_bytes % (run * 4) == 0,
                  "a run is one of the 32 KiB blocks an rgba_source is asked for, inside one reference piece");
    std::vector<uint8_t> converted(run * 4);
    const uint64_t pixels = uint64_t{width} * height;
    for (uint64_t start = 0; start < pixels; start += run) {
        const uint64_t n = std::min(run, pixels - start);
        const unsigned char* from = own.get() + start * bpp / 8;
        if (mirtpng_convert(converted.data(), from, &rgba8, &mode, static_cast<unsigned>(n), 1) != 0) return false;
        const uint8_t* expected = (*expected_rgba)(start * 4, n * 4);
        if (!expected) return false;
        if (!same_pixels(converted.data(), expected, n * 4, ignore_transparent_rgb)) return false;
    }
    return true;
}

bool png_matches_rgba(const std::vector<uint8_t>& png, const std::vector<uint8_t>& rgba, uint32_t width,
                      uint32_t height, bool ignore_transparent_rgb)
{
    if (rgba.size() < uint64_t{width} * height * 4) return false;
    const rgba_source source = [&rgba](uint64_t offset, uint64_t) { return rgba.data() + offset; };
    return png_decodes_to(png, &source, width, height, ignore_transparent_rgb);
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

bool same_pixels(const uint8_t* a, const uint8_t* b, uint64_t bytes, bool ignore_transparent_rgb)
{
    return ignore_transparent_rgb ? same_visible_pixels(a, b, bytes) : std::memcmp(a, b, bytes) == 0;
}
