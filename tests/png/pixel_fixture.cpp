/*
 * Builds the records and pixel buffers the pixel tests share: flags_for takes the driver's default
 * record, then sets size and channel count; solid repeats one RGBA colour; noise fills every byte
 * from an xorshift generator, forcing each fourth byte to 255 in four-channel images unless
 * keep_alpha.
 */
#include "pixel_fixture.h"

namespace fixture {

file_flags flags_for(uint32_t width, uint32_t height, uint8_t channels)
{
    default_flags df;
    init_default_flags(&df);
    file_flags ff;
    init_file_flags(&ff, df, 1000);
    ff.width = width;
    ff.height = height;
    ff.pixel_count = width * height;
    ff.channels = channels;
    return ff;
}

Image solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    Image img(size_t{width} * height * 4);
    for (size_t i = 0; i < img.size(); i += 4) {
        img[i] = r;
        img[i + 1] = g;
        img[i + 2] = b;
        img[i + 3] = a;
    }
    return img;
}

Image noise(uint32_t width, uint32_t height, uint8_t channels, uint32_t seed, bool keep_alpha)
{
    Image img(size_t{width} * height * channels);
    // The added 12345 keeps the start state nonzero even for seed 0, and xorshift never leaves a
    // nonzero state.
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < img.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img[i] = static_cast<uint8_t>(x >> 7);
        // Only four-channel images have an alpha byte (index 3, 7, ...) to force.
        if (channels == 4 && i % 4 == 3 && !keep_alpha) img[i] = 255;
    }
    return img;
}

}  // namespace fixture
