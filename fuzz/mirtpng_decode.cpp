// fuzz-libs: mirtpng
// Decodes arbitrary bytes as a PNG: into 8-bit RGBA, into the file's own mode
// with ancillary chunks kept, and into a target mode picked from the input.
// The last two skip the checksums, so mutated files reach the pixel code.
// Every RGBA decode that succeeds is encoded again and must decode back to
// the same picture (the colour of fully transparent pixels aside); the
// target aborts otherwise, in every build.
#include "mirtpng.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
        if (mirtpng::decode(out, w, h, state, data, size) == 0 && uint64_t(w) * h <= (uint64_t(1) << 18)) {
            if (out.size() != size_t{4} * w * h) std::abort();
            std::vector<unsigned char> png, back;
            mirtpng::State encoder;
            encoder.encoder.zlibsettings.btype = 0;  // stored blocks: the codec needs no compressor
            const unsigned error = mirtpng::encode(png, out, w, h, encoder);
            unsigned bw = 0, bh = 0;
            if (error != 0 || mirtpng::decode(back, bw, bh, png, LCT_RGBA, 8) != 0 || bw != w || bh != h ||
                back.size() != out.size()) {
                std::fprintf(stderr, "decoded %ux%u picture does not encode and decode back (%u)\n", w, h, error);
                std::abort();
            }
            for (size_t i = 0; i < size_t{w} * h; ++i) {
                const unsigned char* a = &back[4 * i];
                const unsigned char* b = &out[4 * i];
                if (b[3] == 0 ? a[3] != 0 : std::memcmp(a, b, 4) != 0) {
                    std::fprintf(stderr, "pixel %zu differs after the round trip\n", i);
                    std::abort();
                }
            }
        }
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
