// Analysis of one JPEG file: Exif orientation, ICC presence, frame size and
// components, grayness of a three-component picture, and the quality it was
// saved at.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver.h"
#include "exif.h"
#include "jpeg_trap.h"
#include "jpg.h"
#include "platform.h"
#include "sjpeg.h"

namespace {

enum class analysis_pass : uint8_t { orientation, header, gray_test };

// One library object and its stream, kept out of the setjmp frame.
// Zero-initialised so that destroying a never-created object is harmless.
struct analysis_state {
    jpeg_error_trap trap;
    jpeg_decompress_struct cinfo;
    jpeg_progress_mgr progress;
    std::FILE* file;
    unsigned char* row;  // malloc'd; one decoded RGB row
};

bool starts_with(const jpeg_saved_marker_ptr m, const char* text, size_t n)
{
    return m->data_length >= n && std::memcmp(m->data, text, n) == 0;
}

// Runs one pass over s->file. Returns false after a library error or any
// warning (a damaged file is not worked on).
bool run_pass(analysis_state* s, analysis_pass pass, file_flags* ff)
{
    s->cinfo.err = prepare_jpeg_error_trap(&s->trap);
    if (setjmp(s->trap.recovery_point)) return false;
    jpeg_create_decompress(&s->cinfo);
    limit_jpeg_scans(&s->cinfo, &s->progress);
    jpeg_stdio_src(&s->cinfo, s->file);

    switch (pass) {
    case analysis_pass::orientation: {
        jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_read_header(&s->cinfo, FALSE);
        // Only the first APP1 segment is looked at.
        const jpeg_saved_marker_ptr m = s->cinfo.marker_list;
        if (m != nullptr) {
            const int o = read_exif_orientation(m->data, m->data_length);
            if (o != exif_not_exif) ff->exif_orientation = static_cast<uint8_t>(o >= 1 ? o : 1);
        }
        if (ff->exif_orientation == 1) ff->rotate = 0;
        break;
    }
    case analysis_pass::header: {
        jpeg_save_markers(&s->cinfo, JPEG_APP0 + 2, 0xFFFF);
        jpeg_read_header(&s->cinfo, FALSE);
        const jpeg_saved_marker_ptr m = s->cinfo.marker_list;
        if (m != nullptr && m->data_length >= 13 && starts_with(m, "ICC", 3)) ff->has_icc = 1;
        // Pictures the road cannot work on fail here, before any pixel work.
        if (!jpeg_frame_is_acceptable(&s->cinfo, ff->input_size)) return false;
        ff->width = s->cinfo.image_width;
        ff->height = s->cinfo.image_height;
        ff->pixel_count = ff->width * ff->height;
        ff->channels = static_cast<uint8_t>(s->cinfo.num_components);
        break;
    }
    case analysis_pass::gray_test: {
        jpeg_read_header(&s->cinfo, TRUE);
        if (!jpeg_frame_is_acceptable(&s->cinfo, ff->input_size) || s->cinfo.num_components != 3) return false;
        jpeg_start_decompress(&s->cinfo);
        if (s->cinfo.output_components != 3) return false;
        const size_t stride = size_t(s->cinfo.output_width) * 3;
        s->row = static_cast<unsigned char*>(std::malloc(stride));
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
        break;
    }
    }
    return s->trap.manager.num_warnings == 0;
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

// Opens the file and runs one pass on a fresh library object.
bool analyse(const std::string& path, analysis_pass pass, file_flags* ff)
{
    std::unique_ptr<analysis_state, analysis_state_deleter> s(new analysis_state());
    std::memset(s.get(), 0, sizeof(analysis_state));
    s->file = std::fopen(path.c_str(), "rb");
    if (s->file == nullptr) return false;
    return run_pass(s.get(), pass, ff);
}

}  // namespace

uint8_t analyze_jpeg(const std::string& path, file_flags* ff)
{
    if (!analyse(path, analysis_pass::orientation, ff) ||
        !analyse(path, analysis_pass::header, ff) ||
        (ff->channels == 3 && !analyse(path, analysis_pass::gray_test, ff))) {
        ff->status = status_failed;
        return ff->status;
    }
    if (ff->channels == 3 && ff->resize == 0 && ff->gray_mode == 0) {
        // A file already below the target quality is not re-encoded at a
        // higher one: it is only transcoded losslessly. Tables that cannot
        // be found estimate as quality 100, which closes nothing.
        std::vector<uint8_t> bytes;
        if (!read_whole_file(path, &bytes)) bytes.clear();
        uint8_t quant[2][64];
        (void)sjpeg::FindQuantizer(bytes.data(), bytes.size(), quant);
        const int estimate = static_cast<int>(sjpeg::EstimateQuality(quant[0], 0));
        if (static_cast<uint8_t>(estimate) < ff->quality) ff->png_mode = png_mode::lossless;
    }
    return ff->status;
}
