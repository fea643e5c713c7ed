// Per-file decisions of the JPEG road: metadata and conversion plan, the
// library's compression profile by effort level, quality limits and the
// decoder's reduction for a resize.
#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
}

#include "jpg.h"
#include "record.h"
#include "strip_levels.h"

namespace {

// Nearest integer, halves away from zero, in single precision.
float nearest(float x) { return std::round(x); }

}  // namespace

void normalise_jpeg_options(file_flags* ff)
{
    if (ff->strip_level == strip_none) {
        ff->to_srgb = 0;
        ff->rotate = 0;
    } else if (ff->to_srgb) {
        ff->rotate = 0;
    }

    bool colour_file = false;
    if (ff->channels == 4) {
        if (ff->strip_level == strip_none) {
            ff->png_mode = png_mode::lossless;
        } else if (ff->to_srgb && ff->has_icc) {
            // May be re-encoded after conversion to sRGB through its profile.
        } else if (ff->strip_level == strip_all) {
            ff->status = status_metadata_skipped;
            return;
        } else {
            ff->png_mode = png_mode::lossless;
        }
        ff->is_gray = 0;
        colour_file = true;
    } else {
        if (ff->channels == 1) ff->gray_mode = 0;
        if (ff->channels == 1 || ff->is_gray) {
            // A gray picture has no colours to convert, and its profile is
            // worth carrying only when all metadata are kept.
            ff->to_srgb = 0;
            if (ff->strip_level != strip_none) {
                ff->has_icc = 0;
                ff->keep_icc = 0;
            }
        } else {
            colour_file = true;
        }
    }
    if (colour_file && (ff->gray_mode != 0 || !ff->has_icc)) ff->keep_icc = 0;

    if (ff->exif_orientation == 1) ff->keep_exif = 0;
    if (ff->jpeg_level == 255) ff->jpeg_level = ff->png_mode == png_mode::lossless ? 1 : 0;
}

void set_jpeg_compression_profile(jpeg_compress_struct* cinfo, const file_flags* ff)
{
    switch (ff->jpeg_level) {
    case 0:
        jpeg_c_set_int_param(cinfo, JINT_COMPRESS_PROFILE, JCP_FASTEST);
        cinfo->optimize_coding = FALSE;
        cinfo->num_scans = 0;
        cinfo->scan_info = nullptr;
        break;
    case 1:
        cinfo->optimize_coding = TRUE;
        cinfo->num_scans = 0;
        cinfo->scan_info = nullptr;
        break;
    case 2:
        cinfo->optimize_coding = TRUE;
        jpeg_c_set_bool_param(cinfo, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
        jpeg_simple_progression(cinfo);
        break;
    default:
        // 3 and 4: the library's own progressive search under its strongest
        // profile, as set up by jpeg_copy_critical_parameters.
        jpeg_c_set_int_param(cinfo, JINT_COMPRESS_PROFILE, JCP_MAX_COMPRESSION);
        cinfo->optimize_coding = TRUE;
        break;
    }
    cinfo->write_JFIF_header = FALSE;
    cinfo->write_Adobe_marker = FALSE;
}

uint8_t jpeg_quality_floor(bool photographic) { return photographic ? 70 : 80; }

void clamp_jpeg_quality(file_flags* ff)
{
    if (ff->quality >= 99) ff->quality = 99;
    else ff->quality = std::max(ff->quality, jpeg_quality_floor(ff->photographic != 0));
}

void choose_dct_scale(file_flags* ff)
{
    const float w = static_cast<float>(ff->width);
    const float h = static_cast<float>(ff->height);
    const float t = static_cast<float>(ff->resize);
    if (std::max(nearest(w / 2.f), nearest(h / 2.f)) > t) {
        ff->dct_scale = 2;
        if (std::max(nearest(w / 4.f), nearest(h / 4.f)) > t) {
            ff->dct_scale = 4;
            if (std::max(nearest(w / 8.f), nearest(h / 8.f)) > t) ff->dct_scale = 8;
        }
    }
    // The reduced picture lacks the last partial block of rows and columns:
    // nothing to see in a photograph, but a fifth of a 10-pixel strip. A
    // reduction stands only while it drops under 1% of either side.
    const auto drops_too_much = [ff](uint32_t side) {
        return uint64_t(side % ff->dct_scale) * 100 > side;
    };
    while (ff->dct_scale > 1 && (drops_too_much(ff->width) || drops_too_much(ff->height))) {
        ff->dct_scale = static_cast<uint8_t>(ff->dct_scale / 2);
    }
    const uint32_t longer = ff->width >= ff->height ? ff->width : ff->height;
    if (ff->resize >= longer || ff->resize < 24 || ff->resize > 4096) {
        ff->dct_scale = 1;
        ff->resize = 0;
    }
}
