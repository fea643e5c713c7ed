// Pixel decoding of a JPEG stream held in memory, and the preview file names.
#include "jpeg_pixels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jpeg_limits.h"
#include "jpeg_trap.h"
#include "memory_failures.h"
#include "work_folder.h"

namespace {

// The library object, kept out of the setjmp frames. Zero-initialised, so
// destroying a never-created object is harmless.
struct decode_state {
    jpeg_error_trap trap;
    jpeg_decompress_struct cinfo;
    jpeg_progress_mgr progress;
    unsigned char* row;  // malloc'd; one decoded row at the decoder's width
};

struct decode_state_deleter {
    void operator()(decode_state* s) const
    {
        jpeg_destroy_decompress(&s->cinfo);
        std::free(s->row);
        delete s;
    }
};
using decode_state_ptr = std::unique_ptr<decode_state, decode_state_deleter>;

decode_state_ptr new_decode_state()
{
    decode_state_ptr s(new decode_state);
    std::memset(s.get(), 0, sizeof(decode_state));
    return s;
}

// Opens the stream and reads its header (with the application segments when
// asked). False after a library error or an unusable frame.
bool read_header(decode_state* s, const uint8_t* data, size_t size, bool keep_segments)
{
    s->cinfo.err = prepare_jpeg_error_trap(&s->trap);
    if (setjmp(s->trap.recovery_point)) return false;
    open_jpeg_header(&s->cinfo, data, size, &s->progress,
                     keep_segments ? kept_app_segments::all : kept_app_segments::none);
    return jpeg_frame_is_acceptable(&s->cinfo, size);
}

// Reads the header and starts a decompression at 1/scale with RGB output for
// gray frames. False after a library error, a warning or an unusable frame.
bool start_decode(decode_state* s, const uint8_t* data, size_t size, unsigned scale,
                  bool keep_segments)
{
    if (!read_header(s, data, size, keep_segments)) return false;
    if (setjmp(s->trap.recovery_point)) return false;
    s->cinfo.scale_num = 1;
    s->cinfo.scale_denom = scale;
    if (s->cinfo.num_components == 1) s->cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&s->cinfo);
    if (s->cinfo.output_components != 3 && s->cinfo.output_components != 4) return false;
    s->row = static_cast<unsigned char*>(
        noting_malloc(size_t(s->cinfo.output_width) * size_t(s->cinfo.output_components)));
    return s->row != nullptr && s->trap.manager.num_warnings == 0;
}

// Reads every row the decoder delivers, keeping the first `row_bytes` bytes
// of the first `height` rows at `destination` (null: rows are read and judged
// only; a scaled decode may deliver a partial row more), then the rest of
// the stream up to its end marker: damage past the last row (stray bytes
// before the end marker, a cut-off last scan) warns only there.
bool read_rows(decode_state* s, uint8_t* destination, size_t row_bytes, uint32_t height)
{
    if (setjmp(s->trap.recovery_point)) return false;
    for (uint32_t y = 0; s->cinfo.output_scanline < s->cinfo.output_height; ++y) {
        JSAMPROW rows[1] = {s->row};
        if (jpeg_read_scanlines(&s->cinfo, rows, 1) != 1) return false;
        if (s->trap.manager.num_warnings > 0) return false;
        if (destination && y < height) {
            std::memcpy(destination + size_t(y) * row_bytes, s->row, row_bytes);
        }
    }
    jpeg_finish_decompress(&s->cinfo);
    return s->trap.manager.num_warnings == 0;
}

}  // namespace

bool decode_jpeg_pixels(const uint8_t* data, size_t size, uint8_t dct_scale, bool keep_segments,
                        decoded_jpeg* out)
{
    if (data == nullptr || size == 0) return false;
    const unsigned scale = dct_scale == 2 || dct_scale == 4 || dct_scale == 8 ? dct_scale : 1;
    decode_state_ptr s = new_decode_state();
    if (!start_decode(s.get(), data, size, scale, keep_segments)) return false;

    const jpeg_decompress_struct& c = s->cinfo;
    out->width = std::min<uint32_t>(c.output_width, std::max<uint32_t>(1, c.image_width / scale));
    out->height = std::min<uint32_t>(c.output_height, std::max<uint32_t>(1, c.image_height / scale));
    out->channels = static_cast<uint8_t>(c.output_components);
    out->file_components = static_cast<uint8_t>(c.num_components);
    out->luma_subsampled = c.comp_info[0].h_samp_factor == 2 || c.comp_info[0].v_samp_factor == 2;
    const uint64_t bytes = uint64_t(out->width) * out->height * out->channels;
    if (bytes > max_decoded_bytes) return false;
    out->segments.clear();
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
        out->segments.push_back(saved_segment{
            static_cast<uint8_t>(m->marker),
            std::string(reinterpret_cast<const char*>(m->data), m->data_length)});
    }
    out->pixels.assign(static_cast<size_t>(bytes), 0);
    return read_rows(s.get(), out->pixels.data(), size_t(out->width) * out->channels, out->height);
}

bool read_jpeg_frame_size(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height)
{
    if (data == nullptr || size == 0) return false;
    decode_state_ptr s = new_decode_state();
    if (!read_header(s.get(), data, size, false)) return false;
    *width = s->cinfo.image_width;
    *height = s->cinfo.image_height;
    return true;
}

bool jpeg_stream_decodes(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                         int components)
{
    if (data == nullptr || size == 0) return false;
    decode_state_ptr s = new_decode_state();
    if (!start_decode(s.get(), data, size, 1, false)) return false;
    // The colours must also be read as they were written: a stray segment
    // (an APP14 saying RGB) would make decoders take YCbCr for RGB.
    const J_COLOR_SPACE coding = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    if (s->cinfo.image_width != width || s->cinfo.image_height != height ||
        s->cinfo.num_components != components || s->cinfo.jpeg_color_space != coding) {
        return false;
    }
    return read_rows(s.get(), nullptr, 0, height);
}

std::string preview_file_path(const char* name)
{
    // Each worker thread takes the next number the first time it writes a
    // preview; several workers previewing at once never share a file.
    static std::atomic<unsigned> next_worker{1};
    thread_local const unsigned worker = next_worker.fetch_add(1);
    const std::string dir = local_app_data_dir();
    if (dir.empty()) return std::string();
    std::string file(name);
    if (worker > 1) {
        const size_t dot = file.find_last_of('.');
        file.insert(dot == std::string::npos ? file.size() : dot, "-" + std::to_string(worker));
    }
    return dir + "/" + file;
}
