// Passes the pixels through the PNG encoder and back, so that whatever the
// encoder does to them on the way (the colour it predicts for fully
// transparent pixels) stays in the buffer for the encodings that follow.
#include <new>

#include "encode_steps.h"
#include "mirtpng.h"
#include "record.h"
#include "round_trip.h"
#include "transparent_fill.h"

uint8_t round_trip_pixels(std::vector<uint8_t>& pixels, std::vector<uint8_t>& scratch, mirtpng::State& state,
                          const MirtPNGPaletteOrder& order, file_flags* ff)
{
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = 8;
    state.encoder.auto_convert = 0;
    state.encoder.zlibsettings.btype = 0;
    keep_transparent_colors(state, ff);

    unsigned w = ff->width, h = ff->height;
    unsigned error;
    try {
        scratch.clear();
        error = mirtpng::encode(scratch, pixels, w, h, state, order);
        if (!error) {
            // Decoded apart, so a failure leaves the pixels as they were.
            std::vector<uint8_t> decoded;
            error = mirtpng::decode(decoded, w, h, state, scratch);
            if (!error) {
                pixels.swap(decoded);
                ff->width = w;
                ff->height = h;
            }
        }
    } catch (const std::bad_alloc&) {
        error = MIRTPNG_ERR_MEMORY;
    }

    state.encoder.auto_convert = 1;
    state.encoder.zlibsettings.btype = 2;
    return ff->status = status_byte(error);
}
