// Output assembly: where kept chunks go back, which ones survive a change of
// colours, when a result replaces the input, and the read-back check.
#include <gtest/gtest.h>

#include <cstring>

#include "../platform/temp_folder.h"
#include "mirtpng.h"
#include "output_assembly.h"
#include "pixel_reference.h"
#include "png_file_fixture.h"
#include "trial_result.h"

namespace {

using oracle::Chunk;
using pngfx::Bytes;

// A bare 8-bit palette stream of w x h pixels (stored blocks), as an encoder
// writes it: IHDR, PLTE, IDAT, IEND.
Bytes bare_palette_stream(unsigned w, unsigned h, const std::vector<uint8_t>& rgb)
{
    mirtpng::State state;
    state.encoder.auto_convert = 0;
    state.encoder.zlibsettings.btype = 0;
    for (MirtPNGColorMode* mode : {&state.info_raw, &state.info_png.color}) {
        mode->colortype = LCT_PALETTE;
        mode->bitdepth = 8;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3)
            EXPECT_EQ(mirtpng_palette_add(mode, rgb[i], rgb[i + 1], rgb[i + 2], 255), 0u);
    }
    std::vector<uint8_t> indices(size_t{w} * h);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i % (rgb.size() / 3));
    Bytes out;
    EXPECT_EQ(mirtpng::encode(out, indices, w, h, state), 0u);
    return out;
}

const std::vector<uint8_t> palette_a = {10, 20, 30, 200, 100, 0, 0, 0, 255};
const std::vector<uint8_t> palette_b = {0, 0, 255, 10, 20, 30, 200, 100, 0};

Chunk text(const std::string& s) { return {"tEXt", Bytes(s.begin(), s.end())}; }
using namespace std::string_literals;

std::vector<std::string> assembled_types(const Bytes& input, Bytes output, const std::vector<std::string>& options,
                                         bool to_srgb = false)
{
    file_flags ff = pngfx::flags_for(options, uint32_t(input.size()));
    ff.to_srgb = to_srgb;
    if (ff.strip_level == 2) ff.keep_icc = 0;
    EXPECT_TRUE(assemble_png_chunks(input, output, &ff));
    return pngfx::types(output);
}

}  // namespace

TEST(OutputAssembly, KeptChunksAndTheirPositions)
{
    using T = std::vector<std::string>;
    const Bytes input = pngfx::with_chunks(
        bare_palette_stream(8, 4, palette_a),
        {{"gAMA", {0, 0, 0xB1, 0x8F}}, {"sBIT", {5, 6, 5}}, text("Title\0a"s), {"cHRM", Bytes(32, 1)}},
        {{"bKGD", {1}}, {"hIST", {0, 1, 0, 2, 0, 3}}, {"npTc", {1, 2, 3}}},
        {text("Comment\0b"s)});
    const Bytes same = bare_palette_stream(8, 4, palette_a);
    const Bytes reordered = bare_palette_stream(8, 4, palette_b);

    // Colour description before PLTE, palette-bound chunks after it, text
    // where it stood; nothing but npTc at the default level.
    EXPECT_EQ(assembled_types(input, same, {"-nostrip"}),
              (T{"IHDR", "gAMA", "sBIT", "tEXt", "cHRM", "PLTE", "bKGD", "hIST", "npTc", "IDAT", "tEXt", "IEND"}));
    // A new palette makes the background index, histogram and significant
    // bits meaningless.
    EXPECT_EQ(assembled_types(input, reordered, {"-nostrip"}),
              (T{"IHDR", "gAMA", "tEXt", "cHRM", "PLTE", "npTc", "IDAT", "tEXt", "IEND"}));
    // Pixels converted to sRGB lose their old colour description.
    EXPECT_EQ(assembled_types(input, same, {"-nostrip", "-srgb"}, true),
              (T{"IHDR", "sBIT", "tEXt", "PLTE", "bKGD", "hIST", "npTc", "IDAT", "tEXt", "IEND"}));
    // The default level walks only when a profile is kept; -strip never.
    EXPECT_EQ(assembled_types(input, same, {}), (T{"IHDR", "PLTE", "npTc", "IDAT", "IEND"}));
    EXPECT_EQ(assembled_types(input, same, {"-strip"}), (T{"IHDR", "PLTE", "IDAT", "IEND"}));
}

TEST(OutputAssembly, ReplacesOnlyWithASmallerCheckedResult)
{
    temp_folder dir;
    const std::string path = dir / "p.png";
    const Bytes bare = bare_palette_stream(8, 4, palette_a);
    const Bytes input = pngfx::with_chunks(bare, {}, {}, {text("Comment\0abcdefgh"s)});
    std::vector<uint8_t> reference;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(pngfx::decode_rgba(bare, reference, w, h));

    struct Case {
        const char* name;
        size_t padding;     // bytes of a private chunk in the result
        bool lossless_ok;   // the reference matches the result
        bool written;
        uint8_t status;
    };
    const size_t text_size = 12 + 16;
    for (const Case& c : std::vector<Case>{{"same size", text_size - 12, true, false, 0},
                                           {"one byte smaller", text_size - 13, true, true, 0},
                                           {"smaller but different pixels", 0, false, false, 1}}) {
        pngfx::write_file(path, input);
        Bytes output = pngfx::with_chunks(bare, {}, {}, {{"prVt", Bytes(c.padding, 7)}});
        file_flags ff = pngfx::flags_for({}, uint32_t(input.size()));
        ff.keep_icc = 0;
        ff.width = w;
        ff.height = h;
        std::vector<uint8_t> wrong = reference;
        wrong[0] ^= 1;
        const rgba_reference good(reference), bad(wrong);
        png_output_sources sources;
        sources.lossless_reference = c.lossless_ok ? &good : &bad;
        EXPECT_EQ(assemble_png_output(path, input, output, sources, &ff), c.status) << c.name;
        EXPECT_EQ(pngfx::read_file(path), c.written ? output : input) << c.name;
    }

    // A kept-chunk walk that breaks off fails the file instead of passing it.
    Bytes broken = input;
    broken[broken.size() - 12 - 28 + 5] = 0;  // a zero byte in the text chunk's type
    pngfx::write_file(path, broken);
    Bytes output = bare;
    file_flags ff = pngfx::flags_for({"-nostrip"}, uint32_t(broken.size()));
    ff.width = w;
    ff.height = h;
    EXPECT_EQ(assemble_png_output(path, broken, output, png_output_sources(), &ff), 1);
    EXPECT_EQ(pngfx::read_file(path), broken);
}

TEST(OutputAssembly, ReadBackCheck)
{
    // Two pixels: opaque red, and a transparent one whose colour is no part
    // of the picture.
    mirtpng::State state;
    state.encoder.zlibsettings.btype = 0;
    state.encoder.auto_convert = 0;
    state.info_png.color.colortype = LCT_RGBA;
    const std::vector<uint8_t> pixels = {255, 0, 0, 255, 9, 9, 9, 0};
    Bytes png;
    ASSERT_EQ(mirtpng::encode(png, pixels, 2, 1, state), 0u);
    file_flags ff = pngfx::flags_for({}, 100);
    ff.width = 2;
    ff.height = 1;
    struct Case {
        std::vector<uint8_t> reference;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{{{255, 0, 0, 255, 1, 2, 3, 0}, true},
                                           {{255, 0, 0, 254, 9, 9, 9, 0}, false},
                                           {{255, 0, 1, 255, 9, 9, 9, 0}, false},
                                           {{255, 0, 0, 255, 9, 9, 9, 1}, false},
                                           {{255, 0, 0, 255}, false}}) {
        const rgba_reference reference(c.reference);
        EXPECT_EQ(check_png_result(png, &reference, &ff, nullptr), c.ok);
    }
    EXPECT_TRUE(check_png_result(png, nullptr, &ff, nullptr));
    ff.height = 2;
    EXPECT_FALSE(check_png_result(png, nullptr, &ff, nullptr));
    ff.height = 1;
    Bytes cut(png.begin(), png.end() - 20);
    EXPECT_FALSE(check_png_result(cut, nullptr, &ff, nullptr));
}

TEST(OutputAssembly, ReadBackCheckInEveryStoredMode)
{
    // Wider than a byte row and longer than one comparison run: the result is
    // compared in its own mode a run of pixels at a time, so a difference in
    // the last pixel or the first of a later run must still be seen.
    const uint32_t w = 131, h = 67;
    std::vector<uint8_t> rgba(size_t{w} * h * 4);
    for (size_t i = 0; i < size_t{w} * h; ++i) {
        const uint8_t v = (i * 7 % 5 == 0) ? 255 : 0;
        rgba[i * 4] = v;
        rgba[i * 4 + 1] = v;
        rgba[i * 4 + 2] = uint8_t(i % 3 == 0 ? v : 255 - v);
        rgba[i * 4 + 3] = (i % 11 == 0) ? 0 : 255;
    }
    struct Case {
        MirtPNGColorType type;
        unsigned depth;  // 0: the encoder's own choice of a palette
    };
    for (const Case& c : std::vector<Case>{{LCT_GREY, 1},
                                           {LCT_GREY, 4},
                                           {LCT_GREY, 16},
                                           {LCT_RGB, 8},
                                           {LCT_GREY_ALPHA, 8},
                                           {LCT_RGBA, 8},
                                           {LCT_RGBA, 16},
                                           {LCT_PALETTE, 0}}) {
        mirtpng::State state;
        state.encoder.zlibsettings.btype = 0;
        if (c.depth != 0) {
            state.encoder.auto_convert = 0;
            state.info_png.color.colortype = c.type;
            state.info_png.color.bitdepth = c.depth;
        }
        Bytes png;
        ASSERT_EQ(mirtpng::encode(png, rgba, w, h, state), 0u);
        std::vector<uint8_t> reference;
        unsigned dw = 0, dh = 0;
        ASSERT_EQ(mirtpng::decode(reference, dw, dh, png), 0u);
        if (c.depth == 0) {
            ASSERT_EQ(png[25], LCT_PALETTE);
        }
        file_flags ff = pngfx::flags_for({}, 100);
        ff.width = w;
        ff.height = h;
        const std::string mode = std::to_string(c.type) + "/" + std::to_string(c.depth);
        const rgba_reference kept(reference);
        EXPECT_TRUE(check_png_result(png, &kept, &ff, nullptr)) << mode;
        EXPECT_TRUE(png_matches_rgba(png, reference, w, h, false)) << mode;
        for (const size_t pixel : {size_t{8192}, size_t{w} * h - 1}) {
            std::vector<uint8_t> wrong = reference;
            wrong[pixel * 4 + 3] ^= 0x80;
            const rgba_reference packed(wrong);
            EXPECT_FALSE(check_png_result(png, &packed, &ff, nullptr)) << mode << " pixel " << pixel;
            EXPECT_FALSE(png_matches_rgba(png, wrong, w, h, true)) << mode << " pixel " << pixel;
        }
    }
}

TEST(OutputAssembly, LargeReferenceIsKeptExactlyInPieces)
{
    // Past the plain limit the reference is held deflated in pieces; a check
    // against it must still see one changed byte in any piece, the last one
    // (shorter than the others) included.
    const uint32_t w = 2100, h = 2100;
    ASSERT_GT(uint64_t{w} * h * 4, rgba_reference::plain_limit);
    std::vector<uint8_t> rgba(size_t{w} * h * 4);
    uint32_t x = 12345;
    for (size_t i = 0; i < rgba.size(); ++i) {
        x = x * 1103515245u + 12345u;
        rgba[i] = (i % 4 == 3) ? 255 : uint8_t((i / 4096) + (x >> 29));
    }
    const rgba_reference reference(rgba);
    std::vector<uint8_t> back;
    ASSERT_TRUE(reference.unpack(back));
    EXPECT_TRUE(back == rgba);
    const uint64_t piece = rgba_reference::piece_bytes;
    EXPECT_EQ(reference.bytes(piece - 4, 8), nullptr);  // a span never crosses pieces
    EXPECT_EQ(reference.bytes(rgba.size() - 4, 8), nullptr);
    ASSERT_NE(reference.bytes(piece, 4), nullptr);
    EXPECT_EQ(std::memcmp(reference.bytes(piece, 4), rgba.data() + piece, 4), 0);

    mirtpng::State state;
    state.encoder.zlibsettings.btype = 0;
    state.encoder.auto_convert = 0;
    state.encoder.filter_strategy = LFS_NONE;
    state.info_png.color.colortype = LCT_RGBA;
    Bytes png;
    ASSERT_EQ(mirtpng::encode(png, rgba, w, h, state), 0u);
    file_flags ff = pngfx::flags_for({}, 100);
    ff.width = w;
    ff.height = h;
    EXPECT_TRUE(check_png_result(png, &reference, &ff, nullptr));
    for (const size_t at : {size_t{0}, size_t(piece) + 1, rgba.size() - 2}) {
        std::vector<uint8_t> changed = rgba;
        changed[at] ^= 1;
        const rgba_reference wrong(changed);
        EXPECT_FALSE(check_png_result(png, &wrong, &ff, nullptr)) << at;
        std::vector<uint8_t> view;
        EXPECT_FALSE(check_png_result(png, &wrong, &ff, &view)) << at;
    }
}
