// Every deflate hook writes raw DEFLATE that zlib's inflate turns back into
// the input; the codec frames it into a PNG that libpng reads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "deflate_hooks.h"
#include "deflator.h"
#include "encoding_fixture.h"
#include "mirtpng.h"
#include "presets.h"
#include "zopfli.h"

using namespace encoding_fixture;

namespace {

Bytes inflate_raw(const unsigned char* data, size_t size, size_t expected)
{
    Bytes out(expected + 16);
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return {};
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : Bytes{};
}

}  // namespace

TEST(DeflateHooks, EveryHookInflatesBackToItsInput)
{
    std::vector<MirtPNGDeflateCallback> hooks;
    for (uint8_t level : png_deflate_levels) hooks.push_back(png_deflate_hook(level));
    hooks.push_back(png_deflate_zopfli);
    Bytes input = photo(90, 40).rgba;
    input.insert(input.end(), 3000, 7);  // a long run too
    MirtPNGCompressSettings settings;
    settings.optimizer.level = 5;
    settings.optimizer.iterations = 2;
    settings.optimizer.threads = 2;
    for (size_t i = 0; i < hooks.size(); ++i) {
        for (size_t size : {size_t{0}, size_t{1}, input.size()}) {
            unsigned char* out = nullptr;
            size_t out_size = 0;
            ASSERT_EQ(hooks[i](&out, &out_size, input.data(), size, &settings), 0u) << i;
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(inflate_raw(out, out_size, size), Bytes(input.begin(), input.begin() + size)) << i;
            std::free(out);
        }
    }
}

TEST(DeflateHooks, ALevelCodesHookWritesThatLevelsStream)
{
    // Each code's hook is the fast compressor at that level; a code the
    // compressor does not know gets level 0's hook.
    const Bytes input = photo(120, 50).rgba;
    auto direct = [&input](int level) {
        deflator* d = deflator_alloc(level);
        Bytes out(deflator_bound(d, input.size()));
        out.resize(deflator_compress(d, input.data(), input.size(), out.data(), out.size()));
        deflator_free(d);
        return out;
    };
    for (uint8_t level : png_deflate_levels) {
        unsigned char* out = nullptr;
        size_t out_size = 0;
        ASSERT_EQ(png_deflate_hook(level)(&out, &out_size, input.data(), input.size(), nullptr), 0u);
        EXPECT_EQ(Bytes(out, out + out_size), direct(level)) << int(level);
        std::free(out);
    }
    for (int code : {14, 50, 76, 90, 255})
        EXPECT_EQ(png_deflate_hook(static_cast<uint8_t>(code)), png_deflate_hook(0)) << code;
}

TEST(DeflateHooks, OptimiserParametersTravelInTheSettings)
{
    // The hook's stream is the optimiser's own for the parameters in the
    // settings record, and a state copy carries them along.
    const Bytes input = photo(60, 30).rgba;
    struct Case {
        MirtPNGOptimizerSettings params;
    };
    std::vector<Bytes> streams;
    for (const Case& c : std::vector<Case>{{{2, 1, 1, 0}}, {{5, 3, 2, 0}}, {{5, 3, 2, 1}}}) {
        mirtpng::State source, copy;
        source.encoder.zlibsettings.optimizer = c.params;
        copy.encoder = source.encoder;
        unsigned char* out = nullptr;
        size_t out_size = 0;
        ASSERT_EQ(png_deflate_zopfli(&out, &out_size, input.data(), input.size(), &copy.encoder.zlibsettings), 0u);
        const Bytes hooked(out, out + out_size);
        std::free(out);
        Zopflioptions options;
        ZopfliInitOptions(&options, c.params.level, c.params.threads, 1, c.params.iterations, c.params.no_seed);
        unsigned char* direct = nullptr;
        size_t direct_size = 0;
        unsigned char bit = 0;
        ASSERT_EQ(ZopfliDeflate(&options, 1, input.data(), input.size(), &bit, &direct, &direct_size), ZOPFLI_OK);
        EXPECT_EQ(hooked, Bytes(direct, direct + direct_size));
        std::free(direct);
        EXPECT_EQ(inflate_raw(hooked.data(), hooked.size(), input.size()), input);
        streams.push_back(hooked);
    }
    EXPECT_NE(streams[0], streams[1]);  // the parameters reach the optimiser
    // A state with the optimiser bound encodes a PNG that libpng reads.
    const Picture p = icon(40, 30);
    mirtpng::State s;
    file_flags ff = analysed(p, 4);
    select_zopfli_compressor(5, 3, s, &ff);
    Bytes png;
    ASSERT_EQ(mirtpng::encode(png, p.rgba, p.w, p.h, s), 0u);
    Bytes decoded;
    uint32_t w, h;
    ASSERT_TRUE(libpng_rgba(png, &decoded, &w, &h));
    EXPECT_TRUE(same_visible(decoded, p.rgba));
}
