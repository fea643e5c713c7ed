// fuzz-libs: mirtpng
// Decodes arbitrary bytes as a PNG: into 8-bit RGBA, into the file's own mode
// with ancillary chunks kept, and into a target mode picked from the input.
// The last two skip the checksums, so mutated files reach the pixel code.
#include "mirtpng.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        // Valid images of many megapixels only test the fuzzer's memory limit.
        mirtpng::State probe;
        unsigned w = 0, h = 0;
        if (mirtpng_inspect(&w, &h, &probe, data, size) == 0 && uint64_t(w) * h > (uint64_t(1) << 22)) return 0;
    }
    std::vector<unsigned char> out;
    unsigned w = 0, h = 0;
    {
        mirtpng::State state;
        (void)mirtpng::decode(out, w, h, state, data, size);
    }
    {
        mirtpng::State state;
        state.decoder.color_convert = 0;
        state.decoder.remember_unknown_chunks = 1;
        state.decoder.ignore_crc = 1;
        std::vector<unsigned char> raw;
        if (mirtpng::decode(raw, w, h, state, data, size) == 0) {
            MirtPNGBuffer kept;
            for (int i = 0; i < 3; ++i)
                (void)mirtpng_append_chunks(&kept, state.info_png.unknown_chunks_data[i],
                                            size_t(state.info_png.unknown_chunks_size[i]));
            mirtpng_buffer_cleanup(&kept);
        }
    }
    if (size > 0) {
        static const struct {
            MirtPNGColorType type;
            unsigned depth;
        } targets[] = {{LCT_RGBA, 16}, {LCT_RGB, 8}, {LCT_GREY, 8}, {LCT_GREY_ALPHA, 8}, {LCT_PALETTE, 8}};
        const auto& t = targets[data[size - 1] % 5];
        mirtpng::State state;
        state.info_raw.colortype = t.type;
        state.info_raw.bitdepth = t.depth;
        state.decoder.ignore_crc = 1;
        state.decoder.zlibsettings.ignore_adler32 = 1;
        std::vector<unsigned char> conv;
        (void)mirtpng::decode(conv, w, h, state, data, size);
    }
    return 0;
}
