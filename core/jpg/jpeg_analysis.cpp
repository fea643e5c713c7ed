// Analysis of one JPEG file: Exif orientation, ICC presence, frame size and
// components, grayness of a three-component picture, and the quality it was
// saved at.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "exif.h"
#include "icc_segment.h"
#include "jpeg_limits.h"
#include "jpeg_trap.h"
#include "jpg.h"
#include "memory_failures.h"
#include "record.h"
#include "sjpeg.h"
#include "whole_file.h"

namespace {

// The library object and its stream, kept out of the setjmp frame.
// Zero-initialised so that destroying a never-created object is harmless.
struct analysis_state {
    jpeg_error_trap trap;
    jpeg_decompress_struct cinfo;
    jpeg_progress_mgr progress;
    std::FILE* file;
    unsigned char* row;  // malloc'd; one decoded RGB row
};

// Orientation of the first APP1 segment that is an Exif block, whatever
// comes before it (an XMP packet often does): 0 when there is none or it has
// no usable orientation, else 1..8.
int first_exif_orientation(const jpeg_decompress_struct* cinfo)
{
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        const int o = read_exif_orientation(m->data, m->data_length);
        if (o != exif_not_exif) return o;
    }
    return exif_not_exif;
}

// Whether any APP2 segment is a piece of an ICC profile; other APP2
// segments (a multi-picture index, for one) may come first.
bool has_icc_piece(const jpeg_decompress_struct* cinfo)
{
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        if (is_icc_profile_segment(m->marker, m->data, m->data_length, 13)) return true;
    }
    return false;
}

// Colour space the embedded profile's header names (bytes 16..19 of the
// profile, in the piece numbered 1): which component counts may carry it.
icc_space embedded_profile_space(const jpeg_decompress_struct* cinfo)
{
    constexpr size_t space_at = icc_header_bytes + 16;
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        if (!is_icc_profile_segment(m->marker, m->data, m->data_length, space_at + 4) ||
            m->data[12] != 1) {
            continue;
        }
        if (std::memcmp(m->data + space_at, "RGB ", 4) == 0) return icc_space::rgb;
        if (std::memcmp(m->data + space_at, "GRAY", 4) == 0) return icc_space::gray;
        return icc_space::other;
    }
    return icc_space::other;
}

// Tells whether a three-component picture decodes to gray samples only
// (clears ff->is_gray otherwise). Returns false after any warning.
bool run_gray_test(analysis_state* s, file_flags* ff)
{
    jpeg_start_decompress(&s->cinfo);
    if (s->cinfo.output_components != 3) return false;
    const size_t stride = size_t(s->cinfo.output_width) * 3;
    s->row = static_cast<unsigned char*>(noting_malloc(stride));
    if (s->row == nullptr) return false;
    bool coloured = false;
    while (!coloured && s->cinfo.output_scanline < s->cinfo.output_height) {
        JSAMPROW rows[1] = {s->row};
        if (jpeg_read_scanlines(&s->cinfo, rows, 1) != 1) return false;
        // A damaged file fails anyway; a huge one need not be read to its end.
        if (s->trap.manager.num_warnings > 0) return false;
        for (size_t i = 0; i < stride; i += 3) {
            if (s->row[i] != s->row[i + 1] || s->row[i] != s->row[i + 2]) {
                coloured = true;
                break;
            }
        }
    }
    if (coloured) {
        // The rest of the picture is not needed.
        ff->is_gray = 0;
        jpeg_abort_decompress(&s->cinfo);
    } else {
        jpeg_finish_decompress(&s->cinfo);
    }
    return s->trap.manager.num_warnings == 0;
}

// Reads the header of s->file (orientation, ICC presence, frame) and, for a
// three-component picture, tests its grayness. Returns false after a library
// error or any warning (a damaged file is not worked on).
bool run_analysis(analysis_state* s, file_flags* ff)
{
    s->cinfo.err = prepare_jpeg_error_trap(&s->trap);
    if (setjmp(s->trap.recovery_point)) return false;
    open_jpeg_header(&s->cinfo, s->file, &s->progress, kept_app_segments::exif_and_icc);

    const int o = first_exif_orientation(&s->cinfo);
    if (o != exif_not_exif) ff->exif_orientation = static_cast<uint8_t>(o >= 1 ? o : 1);
    if (ff->exif_orientation == 1) ff->rotate = 0;
    if (s->trap.manager.num_warnings > 0) return false;
    if (has_icc_piece(&s->cinfo)) {
        ff->has_icc = 1;
        ff->profile_space = embedded_profile_space(&s->cinfo);
    }

    // Pictures the road cannot work on fail here, before any pixel work.
    if (!jpeg_frame_is_acceptable(&s->cinfo, ff->input_size)) return false;
    ff->width = s->cinfo.image_width;
    ff->height = s->cinfo.image_height;
    ff->pixel_count = ff->width * ff->height;
    ff->channels = static_cast<uint8_t>(s->cinfo.num_components);
    return ff->channels != 3 || run_gray_test(s, ff);
}

struct analysis_state_deleter {
    void operator()(analysis_state* s) const
    {
        jpeg_destroy_decompress(&s->cinfo);
        if (s->file) std::fclose(s->file);
        std::free(s->row);
        delete s;
    }
};

// Opens the file and analyses it on a fresh library object.
bool analyse(const std::string& path, file_flags* ff)
{
    std::unique_ptr<analysis_state, analysis_state_deleter> s(new analysis_state());
    std::memset(s.get(), 0, sizeof(analysis_state));
    s->file = std::fopen(path.c_str(), "rb");
    if (s->file == nullptr) return false;
    return run_analysis(s.get(), ff);
}

}  // namespace

uint8_t estimate_jpeg_quality(const uint8_t* data, size_t size)
{
    // Tables that cannot be found estimate as quality 100.
    uint8_t quant[2][64];
    (void)sjpeg::FindQuantizer(data, size, quant);
    return static_cast<uint8_t>(static_cast<int>(sjpeg::EstimateQuality(quant[0], 0)));
}

uint8_t analyze_jpeg(const std::string& path, file_flags* ff)
{
    if (!analyse(path, ff)) {
        ff->status = status_failed;
        return ff->status;
    }
    // A resize and a gray conversion of a colour-coded file need a re-encode
    // whatever the quality; a resize to a size the picture has (as on a run
    // over our own resized output) is none.
    const uint32_t longer = std::max(ff->width, ff->height);
    const bool resizes = ff->resize >= 24 && ff->resize <= 4096 && ff->resize < longer;
    const bool converts = ff->gray_mode != 0 && ff->channels == 3;
    if ((ff->channels == 3 || ff->channels == 1) && !resizes && !converts) {
        // A file below the target quality is not re-encoded at a higher one:
        // it is only transcoded losslessly. Gray files are estimated too, so
        // a low-quality gray file is never re-encoded at a higher quality.
        std::vector<uint8_t> bytes;
        if (!read_whole_file(path, &bytes)) bytes.clear();
        if (estimate_jpeg_quality(bytes.data(), bytes.size()) < ff->quality) {
            ff->png_mode = png_mode::lossless;
        }
    }
    return ff->status;
}
