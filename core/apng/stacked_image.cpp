// The stacked image: all frames one below the other as one tall PNG, written
// for the PNG optimiser's analysis and read back in the colour type the
// re-encoding chose, then cut into frames again.

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "apng.h"
#include "apng_internal.h"
#include "record.h"

namespace {

// Writes the stacked rows; false on a libpng error. Plain data only across
// the jump.
bool write_rows(png_structp png, png_infop info, FILE* file, uint32_t width, uint32_t height,
                const std::vector<loaded_frame>* frames)
{
    // libpng jumps back here on any error after this point, so every libpng call below fails with
    // false rather than ending the process.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    // Stacked animations are far taller than libpng's default row limit.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    // Level 2 with the run-length strategy and no row filter favour writing speed over file size.
    png_set_compression_level(png, 2);
    png_set_compression_strategy(png, 3);  // Z_RLE
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    // The header is 8-bit RGBA, and height is the sum of the frame heights, so each frame's rows
    // must be exactly width*4 bytes.
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // Frames go out in vector order, frame 0 on top. Row y of a frame starts y*width*4 bytes into
    // its pixels, so with width 100, row 3 starts at byte 1200.
    for (const loaded_frame& f : *frames)
        for (uint32_t y = 0; y < f.height; ++y)
            png_write_row(png, f.pixels.data() + size_t(y) * f.width * 4);
    png_write_end(png, info);
    return true;
}

// Carries what read_header learned to read_png_image. The palette and tRNS tables are capped at
// 256 entries.
struct stacked_read {
    uint32_t width = 0, height = 0, channels = 0, color_type = 0, bit_depth = 0;
    int palette_count = 0;
    uint8_t palette[256][3];
    int trns_count = 0;
    uint8_t trns[256];
    uint8_t* pixels = nullptr;  // owned by the caller's vector, sized in the size step
};

// Reads the header, sets up the transforms and reports the frame layout.
bool read_header(png_structp png, png_infop info, FILE* file, stacked_read* out)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    // Stacked animations are far taller than libpng's default row limit.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    int depth = png_get_bit_depth(png, info);
    int type = png_get_color_type(png, info);
    // 16-bit images are refused, since every sample is read as one byte.
    if (depth > 8)
        return false;
    // Below 8 bits, palette indices are unpacked to one byte each with their values unchanged.
    // Grey samples are scaled up to 8 bits.
    if (depth < 8) {
        if (type == PNG_COLOR_TYPE_PALETTE)
            png_set_packing(png);
        else
            png_set_expand_gray_1_2_4_to_8(png);
    }
    // Lets png_read_image return deinterlaced rows in a single call.
    png_set_interlace_handling(png);
    // Must come after the transforms are set, so that channels and rowbytes describe the
    // transformed rows.
    png_read_update_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->channels = png_get_channels(png, info);
    out->color_type = uint32_t(type);
    // The depth stored is the file's own depth, from before any expansion.
    out->bit_depth = uint32_t(depth);
    png_colorp palette = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &palette, &count) && count > 0) {
        out->palette_count = count > 256 ? 256 : count;
        for (int i = 0; i < out->palette_count; ++i) {
            out->palette[i][0] = palette[i].red;
            out->palette[i][1] = palette[i].green;
            out->palette[i][2] = palette[i].blue;
        }
    }
    png_bytep alphas = nullptr;
    int trans = 0;
    png_color_16p key = nullptr;
    if (png_get_tRNS(png, info, &alphas, &trans, &key)) {
        if (type == PNG_COLOR_TYPE_PALETTE && alphas && trans > 0) {
            out->trns_count = trans > 256 ? 256 : trans;
            memcpy(out->trns, alphas, size_t(out->trns_count));
        } else if (key && (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_RGB)) {
            // Samples below 8 bits are expanded by replication: scale the key alike.
            uint32_t scale = depth < 8 ? 255u / ((1u << depth) - 1) : 1u;
            if (type == PNG_COLOR_TYPE_GRAY) {
                // Grey and RGB keys are stored as 16-bit big-endian values with a zero high byte.
                // Depth is 8 for RGB here, so its samples need no scaling.
                out->trns_count = 2;
                out->trns[0] = 0;
                out->trns[1] = uint8_t(key->gray * scale);
            } else {
                out->trns_count = 6;
                uint8_t rgb[6] = {0, uint8_t(key->red), 0, uint8_t(key->green), 0, uint8_t(key->blue)};
                memcpy(out->trns, rgb, 6);
            }
        }
    }
    // Rows are laid out at width*channels bytes each, so any other row size is refused.
    return png_get_rowbytes(png, info) == size_t(out->width) * out->channels;
}

// Decodes every row into the given row pointers. It has its own setjmp, so a libpng error ends in
// false.
bool read_pixels(png_structp png, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

// Frees the libpng read state on every return path of read_png_image, including after a failed
// read.
struct read_struct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~read_struct()
    {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

// Reads a whole 8-bit PNG into one apng_frame record.
int read_png_image(const std::string& path, apng_frame* frame)
{
    file_handle file(fopen(path.c_str(), "rb"));
    if (!file)
        return 1;
    read_struct r;
    r.png = create_libpng_reader();
    if (!r.png)
        return 1;
    r.info = png_create_info_struct(r.png);
    if (!r.info)
        return 1;
    auto head = std::make_unique<stacked_read>();
    if (!read_header(r.png, r.info, file.get(), head.get()))
        return 1;
    if (head->channels < 1 || head->channels > 4)
        return 1;
    // The 64-bit product cannot wrap before the bound check. For example, 65536*65536*4 is 2^34.
    uint64_t bytes = uint64_t(head->width) * head->height * head->channels;
    // The stack holds at most the bounded canvases as RGBA.
    if (bytes == 0 || bytes > apng_max_canvas_bytes)
        return 1;
    frame->width = head->width;
    frame->height = head->height;
    frame->bytes_per_pixel = head->channels;
    frame->color_type = head->color_type;
    frame->palette_count = head->palette_count;
    memcpy(frame->palette, head->palette, sizeof frame->palette);
    frame->trns_count = head->trns_count;
    // Entries past trns_count read as 0xFF, the same as in a freshly built apng_frame.
    memset(frame->trns, 0xFF, sizeof frame->trns);
    memcpy(frame->trns, head->trns, size_t(head->trns_count));
    // The buffer is zero-filled, and the rows vector points each row into it, top to bottom.
    frame->pixels.assign(size_t(bytes), 0);
    std::vector<png_bytep> rows(head->height);
    for (uint32_t y = 0; y < head->height; ++y)
        rows[y] = frame->row(y);
    if (!read_pixels(r.png, rows.data()))
        return 1;
    return 0;
}

// Band j takes bytes j*band_bytes up to (j+1)*band_bytes. With width 10, band height 5 and 4 bytes
// per pixel, band_bytes is 200 and frame 2 takes bytes 400 to 600. The caller sizes frames so the
// bands fill the image exactly.
void split_stacked_image(const apng_frame& stacked, uint32_t band_height, const std::vector<frame_delay>& delays,
                         std::vector<apng_frame>* frames)
{
    const size_t band_bytes = size_t(stacked.width) * band_height * stacked.bytes_per_pixel;
    for (size_t j = 0; j < frames->size(); ++j) {
        apng_frame& f = (*frames)[j];
        f.width = stacked.width;
        f.height = band_height;
        copy_color_description(f, stacked);
        // A frame with no delay entry gets 1/10.
        f.delay_num = j < delays.size() ? delays[j].num : 1;
        f.delay_den = j < delays.size() ? delays[j].den : 10;
        f.pixels.assign(stacked.pixels.begin() + ptrdiff_t(j * band_bytes),
                        stacked.pixels.begin() + ptrdiff_t((j + 1) * band_bytes));
    }
}

}  // namespace

// Palette and tRNS entries start at 0xFF, so an entry never read counts as opaque white.
apng_frame::apng_frame()
{
    memset(palette, 0xFF, sizeof palette);
    memset(trns, 0xFF, sizeof trns);
}

bool write_stacked_png(const std::string& path, const std::vector<loaded_frame>& frames, file_flags* ff)
{
    // The empty case is refused first, because frames[0] sets the expected size.
    if (frames.empty())
        return false;
    const uint32_t width = frames[0].width;
    const uint64_t height = uint64_t(frames.size()) * frames[0].height;
    // The limit matches the row limit that write_rows sets.
    if (height > 0x7fffffff)
        return false;
    // Every frame must match frame 0 and hold exactly width*height*4 bytes, because write_rows
    // steps through each frame by that size.
    for (const loaded_frame& f : frames)
        if (f.width != width || f.height != frames[0].height || f.pixels.size() != size_t(width) * f.height * 4)
            return false;
    ff->width = width;
    ff->height = uint32_t(height);
    ff->pixel_count = uint32_t(uint64_t(width) * height);

    file_handle file(fopen(path.c_str(), "wb"));
    if (!file)
        return false;
    png_structp png = create_libpng_writer();
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    // write_rows runs only when the info struct exists. The structs are destroyed either way.
    bool ok = info && write_rows(png, info, file.get(), width, uint32_t(height), &frames);
    png_destroy_write_struct(&png, info ? &info : nullptr);
    // The FILE is taken from the handle so it is closed once, here. A failed flush or close also
    // fails the write, even when libpng succeeded.
    FILE* f = file.release();
    ok = (fflush(f) == 0) && ok;
    ok = (fclose(f) == 0) && ok;
    return ok;
}

int read_stacked_frames(const std::string& path, uint32_t frame_count, const std::vector<frame_delay>& delays,
                        std::vector<apng_frame>* frames, uint32_t* color_type)
{
    // Refused before the division and modulo by frame_count below.
    if (frame_count == 0)
        return 1;
    apng_frame stacked;
    if (read_png_image(path, &stacked) != 0)
        return 1;
    // The height must split into equal bands. For example, 300 rows and 4 frames is refused.
    if (stacked.height % frame_count != 0)
        return 1;
    *color_type = stacked.color_type;
    // Clearing before resizing gives every frame a freshly built state, whatever the vector held
    // before.
    frames->clear();
    frames->resize(frame_count);
    split_stacked_image(stacked, stacked.height / frame_count, delays, frames);
    return 0;
}
