// libpng reports errors by longjmp: each setjmp lives in a function that holds
// only plain data across it.
#include "png_oracle.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

namespace oracle {

namespace {

// Holds the output vector that write_cb appends to; libpng reaches it through the I/O pointer set
// in write_impl.
struct MemWriter {
    Bytes* out;
};

// Appends each block libpng hands over to the bound vector, so the file builds up in write order.
void write_cb(png_structp png, png_bytep data, png_size_t n)
{
    auto* w = static_cast<MemWriter*>(png_get_io_ptr(png));
    w->out->insert(w->out->end(), data, data + n);
}

// Output is already in memory, so there is nothing to flush.
void flush_cb(png_structp) {}

// A read cursor over a byte span; read_cb never moves pos past size.
struct MemReader {
    const unsigned char* data;
    size_t size;
    size_t pos;
};

void read_cb(png_structp png, png_bytep data, png_size_t n)
{
    auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
    // Comparing n with the remaining bytes rather than pos + n with size keeps the sum from
    // overflowing; png_error longjmps to read_impl's setjmp, so a truncated file becomes a false
    // return.
    if (n > r->size - r->pos) png_error(png, "read past end");
    std::memcpy(data, r->data + r->pos, n);
    r->pos += n;
}

// Drops libpng warnings; errors still arrive by longjmp.
void quiet_warning(png_structp, png_const_charp) {}

// row_ptrs must hold img->h pointers to rows of row_bytes(*img) bytes; any libpng error after the
// setjmp destroys both structs and returns false.
bool write_impl(const Image* img, png_bytep* row_ptrs, MemWriter* writer)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, writer, write_cb, flush_cb);
    png_set_IHDR(png, info, img->w, img->h, img->bit_depth, img->color_type,
                 img->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color pal[256];
    // A trailing partial triple is ignored: 7 palette bytes give 2 entries.
    const size_t np = img->palette.size() / 3;
    if (np) {
        for (size_t i = 0; i < np; ++i) {
            pal[i].red = img->palette[i * 3];
            pal[i].green = img->palette[i * 3 + 1];
            pal[i].blue = img->palette[i * 3 + 2];
        }
        png_set_PLTE(png, info, pal, int(np));
    }
    png_color_16 key{};
    // Palette alphas take precedence over a colour key; for grey images the key's grey sample
    // comes from key_r.
    if (!img->trns.empty()) {
        png_set_tRNS(png, info, img->trns.data(), int(img->trns.size()), nullptr);
    } else if (img->key) {
        key.gray = img->key_r;
        key.red = img->key_r;
        key.green = img->key_g;
        key.blue = img->key_b;
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    // Every filter type gets used, so unfiltering is exercised throughout.
    png_set_filter(png, 0, PNG_ALL_FILTERS);
    // Header chunks, then the image data, then the end chunk; libpng needs this order.
    png_write_info(png, info);
    png_write_image(png, row_ptrs);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// mode 8 or 16: RGBA at that depth; 0: raw rows.
bool read_impl(MemReader* reader, int mode, png_bytep out, size_t out_size, unsigned* w, unsigned* h, int* ct,
               int* bd, size_t* need)
{
    // Returns false on a libpng error; otherwise fills the four header outputs and *need, and
    // decodes into out only when it is non-null and holds at least *need bytes.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // volatile so the error path after longjmp sees the last stored pointer and can delete it.
    png_bytep* volatile rows = nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        delete[] rows;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, reader, read_cb);
    png_read_info(png, info);
    *w = png_get_image_width(png, info);
    *h = png_get_image_height(png, info);
    *ct = png_get_color_type(png, info);
    *bd = png_get_bit_depth(png, info);
    // Any nonzero mode expands palettes, low-depth grey and tRNS, converts grey to RGB and adds an
    // opaque alpha after the colour where none exists; 16 widens samples to 16 bits and any other
    // mode strips them to 8.
    if (mode) {
        png_set_expand(png);
        if (mode == 16)
            png_set_expand_16(png);
        else
            png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    }
    // Lets png_read_image return full deinterlaced rows for Adam7 files.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Measured after the transforms: a 10-pixel-wide image read in mode 16 gives 10 × 4 × 2 = 80
    // bytes.
    const size_t rowbytes = png_get_rowbytes(png, info);
    *need = rowbytes * *h;
    if (!out || out_size < *need) {
        png_destroy_read_struct(&png, &info, nullptr);
        return true; // size query
    }
    rows = new png_bytep[*h];
    for (unsigned y = 0; y < *h; ++y) rows[y] = out + size_t(y) * rowbytes;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    delete[] rows;
    rows = nullptr;
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Two passes over the same bytes: the first only learns the size, the second decodes into a buffer
// of exactly that size.
bool read_any(const Bytes& file, int mode, Bytes& out, unsigned& w, unsigned& h, int& ct, int& bd)
{
    MemReader r{file.data(), file.size(), 0};
    size_t need = 0;
    if (!read_impl(&r, mode, nullptr, 0, &w, &h, &ct, &bd, &need)) return false;
    out.assign(need, 0);
    // The first pass consumed the header, so the cursor must restart for the fresh libpng struct.
    r.pos = 0;
    return read_impl(&r, mode, out.data(), out.size(), &w, &h, &ct, &bd, &need);
}

// Big-endian, as PNG stores lengths, CRCs and IHDR fields.
void put32(Bytes& b, uint32_t v)
{
    b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

} // namespace

size_t row_bytes(const Image& img)
{
    // Colour type 2 has 3 channels, 4 has 2, 6 has 4, and any other type counts as 1. For example,
    // 7 pixels at depth 4 with 1 channel give (28 + 7) / 8 = 4 bytes.
    int channels = img.color_type == 2 ? 3 : img.color_type == 4 ? 2 : img.color_type == 6 ? 4 : 1;
    return (size_t(img.w) * channels * img.bit_depth + 7) / 8;
}

Bytes write_png(const Image& img)
{
    Bytes out;
    // The row pointers must be non-const png_bytep, and img is const, so the rows are written from
    // a copy.
    Bytes rows = img.rows;
    std::vector<png_bytep> ptrs(img.h);
    for (unsigned y = 0; y < img.h; ++y) ptrs[y] = rows.data() + y * row_bytes(img);
    MemWriter writer{&out};
    // Bytes already written are discarded, so an empty result is the only sign of failure.
    if (!write_impl(&img, ptrs.data(), &writer)) out.clear();
    return out;
}

bool read_rgba(const Bytes& file, int depth, Bytes& out, unsigned& w, unsigned& h)
{
    int ct = 0, bd = 0;
    return read_any(file, depth, out, w, h, ct, bd);
}

bool read_raw(const Bytes& file, Bytes& rows, unsigned& w, unsigned& h, int& color_type, int& bit_depth)
{
    return read_any(file, 0, rows, w, h, color_type, bit_depth);
}

// Builds the 13-byte IHDR body with compression and filter method fixed at 0; nothing is
// validated, so invalid headers can be made.
Bytes ihdr_data(uint32_t w, uint32_t h, uint8_t depth, uint8_t color_type, uint8_t interlace)
{
    Bytes d;
    put32(d, w);
    put32(d, h);
    d.insert(d.end(), {depth, color_type, 0, 0, interlace});
    return d;
}

Bytes serialize(const std::vector<Chunk>& chunks)
{
    // The PNG file signature.
    Bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
    for (const Chunk& c : chunks) {
        put32(out, c.length_override >= 0 ? uint32_t(c.length_override) : uint32_t(c.data.size()));
        Bytes body(c.type.begin(), c.type.end());
        body.insert(body.end(), c.data.begin(), c.data.end());
        out.insert(out.end(), body.begin(), body.end());
        // The CRC covers the type and data but not the length, so length_override leaves the CRC
        // valid.
        uint32_t crc = uint32_t(crc32(0, body.data(), uInt(body.size())));
        // Flipping the low bit guarantees a mismatch.
        put32(out, c.bad_crc ? crc ^ 1 : crc);
    }
    return out;
}

// Each stored block is a header byte with only the final-block bit, then LEN and its complement
// NLEN, both little-endian. With 70000 bytes and block 65535, the blocks hold 65535 and then 4465
// bytes, and only the second is marked final.
Bytes zlib_stored(const Bytes& data, size_t block)
{
    Bytes out = {0x78, 0x01};
    size_t pos = 0;
    // do-while so empty data still yields one final zero-length block.
    do {
        size_t n = data.size() - pos < block ? data.size() - pos : block;
        bool last = pos + n == data.size();
        out.push_back(last ? 1 : 0);
        out.insert(out.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
        out.insert(out.end(), data.begin() + long(pos), data.begin() + long(pos + n));
        pos += n;
    } while (pos < data.size());
    // Adler-32 starts at 1 and is written big-endian after the blocks.
    put32(out, uint32_t(adler32(1, data.data(), uInt(data.size()))));
    return out;
}

} // namespace oracle
