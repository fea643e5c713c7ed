// Preview of a JPEG file: the decoded picture, scaled down to a preview
// size, written as an uncompressed RGBA PNG in the work folder.
#include <new>
#include <vector>

#include "jpeg_pixels.h"
#include "jpg.h"
#include "memory_failures.h"
#include "mirtpng.h"
#include "record.h"
#include "resize.h"
#include "whole_file.h"

namespace {

// Inverted CMYK samples (as the decoder delivers them: 255 is no ink) to
// RGB, without a profile: each colour is its ink's complement times black's.
std::vector<uint8_t> cmyk_to_rgb(const std::vector<uint8_t>& cmyk, size_t n)
{
    std::vector<uint8_t> rgb(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const unsigned k = cmyk[4 * i + 3];
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<uint8_t>((cmyk[4 * i + c] * k + 127) / 255);
    }
    return rgb;
}

uint8_t preview_failed(file_flags* ff)
{
    ff->status = status_failed;
    return ff->status;
}

}  // namespace

uint8_t write_jpeg_preview(const std::string& path, file_flags* ff)
{
    std::vector<uint8_t> bytes;
    if (!read_whole_file(path, &bytes)) return preview_failed(ff);
    uint32_t w = 0, h = 0;
    if (!read_jpeg_frame_size(bytes.data(), bytes.size(), &w, &h)) return preview_failed(ff);
    ff->width = w;
    ff->height = h;
    ff->dct_scale = 1;
    if (ff->resize != 0) choose_dct_scale(ff);

    decoded_jpeg d;
    if (!decode_jpeg_pixels(bytes.data(), bytes.size(), ff->dct_scale, false, &d)) {
        return preview_failed(ff);
    }
    bytes = std::vector<uint8_t>();
    ff->width = d.width;
    ff->height = d.height;
    ff->pixel_count = d.width * d.height;
    if (d.channels == 4) d.pixels = cmyk_to_rgb(d.pixels, ff->pixel_count);
    ff->channels = 3;

    ff->preview_tall = ff->height > 1024;
    ff->preview_wide = ff->width > 1536;
    ff->keep_transparency = 0;
    try {
        resize_image(d.pixels, ff, true);
    } catch (const std::bad_alloc&) {
        return preview_failed(ff);
    }

    const size_t n = ff->pixel_count;
    std::vector<uint8_t> rgba(n * 4);
    for (size_t i = 0; i < n; ++i) {
        rgba[4 * i] = d.pixels[3 * i];
        rgba[4 * i + 1] = d.pixels[3 * i + 1];
        rgba[4 * i + 2] = d.pixels[3 * i + 2];
        rgba[4 * i + 3] = 255;
    }
    d.pixels = std::vector<uint8_t>();

    // Stored blocks: a viewer wants the file now, not small.
    mirtpng::State state;
    state.encoder.zlibsettings.btype = 0;
    state.encoder.auto_convert = 0;
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = 8;
    std::vector<unsigned char> png;
    const unsigned error = mirtpng::encode(png, rgba, ff->width, ff->height, state);
    if (error != 0) {
        // An encoding that failed is not written.
        ff->status = static_cast<uint8_t>(error);
        return ff->status;
    }
    const std::string view = preview_file_path("temp-view.png");
    if (view.empty() || !write_road_result(view, png)) return preview_failed(ff);
    return ff->status;
}
