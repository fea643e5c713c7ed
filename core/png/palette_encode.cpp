// Palette road: the quantiser's palette and indices written as they are into
// an 8-bit palette PNG, or a lossless encode when the palette came out too
// coarse for a many-coloured image.
#include <algorithm>
#include <cstring>

#include "encode_steps.h"
#include "palette_encode.h"
#include "presets.h"
#include "quantizer.h"
#include "transparent_fill.h"

namespace {

// A quantisation to at most this many palette bytes (48 colours) of an image
// with more distinct colours than the limit below is judged too coarse.
constexpr unsigned coarse_palette_bytes = 192;
constexpr uint32_t coarse_color_limit = 7168;

// The whole picture's pixel count, or 0 when the buffer is shorter than its
// size says.
size_t whole_image_pixels(const std::vector<uint8_t>& image, const file_flags* ff)
{
    const uint64_t pixels = uint64_t{ff->width} * ff->height;
    return pixels == 0 || image.size() < pixels * 4 ? 0 : static_cast<size_t>(pixels);
}

// The palette road's quantisation of rgba into index and palette (1,024
// bytes): the palette's byte count, 0 when none came out (memory).
unsigned quantize_image(const uint8_t* rgba, std::vector<uint8_t>& index, uint8_t* palette, const file_flags* ff)
{
    const uint16_t budget = static_cast<uint16_t>(std::clamp<unsigned>(ff->palette_budget, 1, 256));
    return quantize_colors(rgba, &index, palette, ff->width, ff->height, budget, ff->quality, ff->channel_dominance,
                           ff->is_apng, false, transparent_colors_kept(ff), ff->resampled != 0);
}

bool too_coarse(unsigned palette_bytes, const file_flags* ff)
{
    return palette_bytes <= coarse_palette_bytes && ff->color_count > coarse_color_limit;
}

// Each index's palette entry, 4 bytes a pixel.
void expand_indices(const std::vector<uint8_t>& index, const uint8_t* palette, uint8_t* rgba)
{
    for (size_t i = 0; i < index.size(); ++i) std::memcpy(rgba + i * 4, palette + index[i] * 4, 4);
}

uint8_t encode_lossless_fallback(std::vector<uint8_t>& output, std::vector<uint8_t>& image, mirtpng::State& state,
                                 file_flags* ff)
{
    ff->png_level = 1;
    select_lossless_compressor(false, state, ff);
    const size_t bytes = std::min<size_t>(image.size(), size_t{ff->pixel_count} * 4);
    for (size_t i = 0; i + 3 < bytes && !transparent_colors_kept(ff); i += 4) {
        if (image[i + 3] == 0) image[i] = image[i + 1] = image[i + 2] = 0;
    }
    state.encoder.filter_strategy = LFS_ENTROPY;
    state.encoder.auto_convert = 1;
    state.encoder.zlibsettings.btype = 2;
    const MirtPNGPaletteOrder keep;
    finish_encode(output, encode_image(output, image, ff->width, ff->height, state, keep, ff), ff);
    return verify_result(output, image, ff);
}

uint8_t palette_road(std::vector<uint8_t>& output, std::vector<uint8_t>& image, bool uncompressed, file_flags* ff)
{
    output.clear();
    set_palette_budget(ff);
    const size_t pixels = whole_image_pixels(image, ff);
    if (pixels == 0) return ff->status = 1;

    std::vector<uint8_t> index(pixels, 0);
    uint8_t palette[1024] = {};
    const unsigned n = quantize_image(image.data(), index, palette, ff);
    if (n == 0) return ff->status = 1;  // no palette came out (memory)

    mirtpng::State state;
    if (too_coarse(n, ff)) return encode_lossless_fallback(output, image, state, ff);

    state.encoder.filter_strategy = LFS_NONE;
    state.encoder.auto_convert = 0;
    state.info_raw.colortype = LCT_PALETTE;
    state.info_raw.bitdepth = 8;
    state.info_png.color.colortype = LCT_PALETTE;
    state.info_png.color.bitdepth = 8;
    state.encoder.zlibsettings.btype = uncompressed ? 0 : 2;
    for (unsigned i = 0; i < n / 4; ++i) {
        uint8_t* e = palette + i * 4;
        if (e[3] == 0 && !transparent_colors_kept(ff)) e[0] = e[1] = e[2] = 0;
        if (mirtpng_palette_add(&state.info_png.color, e[0], e[1], e[2], e[3]) != 0 ||
            mirtpng_palette_add(&state.info_raw, e[0], e[1], e[2], e[3]) != 0)
            return ff->status = 1;
    }
    select_lossy_compressor(state, ff);
    const MirtPNGPaletteOrder keep;
    if (finish_encode(output, encode_image(output, index, ff->width, ff->height, state, keep, ff), ff) != 0)
        return ff->status;
    // The file must hold exactly the quantiser's colours.
    std::vector<uint8_t> expected(index.size() * 4);
    expand_indices(index, palette, expected.data());
    return verify_result(output, expected, ff);
}

}  // namespace

uint8_t encode_palette_png(std::vector<uint8_t>& output, std::vector<uint8_t>& image, bool uncompressed,
                           file_flags* ff)
{
    return guarded_encoding(output, ff, [&] { return palette_road(output, image, uncompressed, ff); });
}

uint8_t encode_palette(std::vector<uint8_t>& output, std::vector<uint8_t>& image, file_flags* ff)
{
    return encode_palette_png(output, image, false, ff);
}

namespace {

// As the palette road quantises; false when no palette came out or the road
// would fall back.
bool quantize_for_rewrite(const uint8_t* rgba, std::vector<uint8_t>& index, uint8_t* palette, const file_flags* ff)
{
    const unsigned n = quantize_image(rgba, index, palette, ff);
    return n != 0 && !too_coarse(n, ff);
}

}  // namespace

bool quantize_in_place(std::vector<uint8_t>& image, const file_flags* ff)
{
    const size_t pixels = whole_image_pixels(image, ff);
    if (pixels == 0) return false;
    std::vector<uint8_t> index(pixels, 0);
    uint8_t palette[1024] = {};
    if (!quantize_for_rewrite(image.data(), index, palette, ff)) return false;
    // Colours under fully transparent entries are black, as the road writes them.
    for (uint8_t* e = palette; e < palette + sizeof palette; e += 4)
        if (e[3] == 0 && !transparent_colors_kept(ff)) e[0] = e[1] = e[2] = 0;
    expand_indices(index, palette, image.data());
    return true;
}

bool quantize_opaque_in_place(std::vector<uint8_t>& image, const file_flags* ff)
{
    const size_t pixels = whole_image_pixels(image, ff);
    if (pixels == 0) return false;
    // The image itself keeps its alpha: only an opaque copy is quantised, so a
    // refused quantisation leaves every pixel as it was.
    std::vector<uint8_t> opaque(image.begin(), image.begin() + pixels * 4);
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t* p = opaque.data() + i * 4;
        if (p[3] == 0 && !transparent_colors_kept(ff)) p[0] = p[1] = p[2] = 0;
        p[3] = 255;
    }
    std::vector<uint8_t> index(pixels, 0);
    uint8_t palette[1024] = {};
    if (!quantize_for_rewrite(opaque.data(), index, palette, ff)) return false;
    for (size_t i = 0; i < pixels; ++i) std::memcpy(image.data() + i * 4, palette + index[i] * 4, 3);
    return true;
}
