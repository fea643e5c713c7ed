// APNG writer: chunks, one sequence counter for fcTL and fdAT, the final
// compression of each chosen rectangle and the narrowed zlib window.

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "apng_internal.h"
#include "deflator.h"
#include "memory_failures.h"
#include "record.h"
#include "zopfli.h"

namespace {

// Writes a whole PNG or APNG file from a list of equal-sized, full-canvas frames. write_apng
// checks the frames and writes the header chunks, then walks the frames one step behind. The frame
// diff functions pick the next frame's rectangle and blend, and the current frame's dispose
// operation, before the current frame's fcTL and data are written. Every chunk goes through
// write_apng_chunk into one in-memory buffer, whose single sequence counter numbers fcTL and fdAT
// chunks in the order they are appended. Each chosen rectangle is compressed with its filter bytes
// by compress_frame_final, and the buffer goes to disk only at the end.
void put_be16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

struct apng_output {
    std::vector<uint8_t> bytes;
    uint32_t sequence = 0;  // shared by fcTL and fdAT, in file order
};

// Appends one chunk; for fdAT the next sequence number goes before the data.
void write_apng_chunk(apng_output* out, const char* type, const uint8_t* data, size_t length)
{
    const bool fdat = memcmp(type, "fdAT", 4) == 0;
    uint8_t head[12];  // length, type and, for fdAT, the sequence number
    // The length field counts the 4 sequence bytes of an fdAT chunk, but never the type or the
    // CRC.
    set_be32(head, uint32_t(length + (fdat ? 4 : 0)));
    memcpy(head + 4, type, 4);
    const size_t head_size = fdat ? 12 : 8;
    if (fdat)
        set_be32(head + 8, out->sequence++);
    out->bytes.insert(out->bytes.end(), head, head + head_size);
    // The CRC covers the type, the fdAT sequence number and the data, but not the length; for
    // IEND, which has no data, it covers the type alone.
    uLong crc = crc32(0, head + 4, uInt(head_size - 4));
    if (length) {
        out->bytes.insert(out->bytes.end(), data, data + length);
        crc = crc32(crc, data, uInt(length));
    }
    uint8_t tail[4];
    set_be32(tail, uint32_t(crc));
    out->bytes.insert(out->bytes.end(), tail, tail + 4);
}

// Takes its own sequence number inside the body, so write_apng_chunk does not advance the counter
// for fcTL; the 26 bytes hold width, height, x and y offset, the two delay fields cut to 16 bits,
// then the dispose and blend bytes.
void write_fctl(apng_output* out, const frame_op& rect, const apng_frame& frame, uint8_t dispose_op,
                uint8_t blend_op)
{
    uint8_t body[26];
    set_be32(body, out->sequence++);
    set_be32(body + 4, rect.w);
    set_be32(body + 8, rect.h);
    set_be32(body + 12, rect.x);
    set_be32(body + 16, rect.y);
    put_be16(body + 20, frame.delay_num & 0xFFFF);
    put_be16(body + 22, frame.delay_den & 0xFFFF);
    body[24] = dispose_op;
    body[25] = blend_op;
    write_apng_chunk(out, "fcTL", body, 26);
}

// Lowers the zlib header's window size to the smallest power of two (at
// least 256) that still covers raw_size bytes; the check bits are redone.
void narrow_zlib_window(uint8_t* data, size_t length, uint64_t raw_size)
{
    // Only a header that declares DEFLATE (low nibble 8) with a window field of at most 7, meaning
    // a 32 KiB window, is touched; any other header is left as it is.
    if (length < 2 || (data[0] & 0x0F) != 8 || (data[0] >> 4) > 7)
        return;
    int c = data[0] >> 4;
    // The field c means a window of 2^(c+8) bytes, so half is half the declared window; the loop
    // halves it while the smaller window would still hold raw_size. For example, raw_size 1000
    // goes from c=7 down to c=2, a 1024-byte window, and raw_size 10 stops at c=0, 256 bytes.
    uint64_t half = uint64_t(1) << (c + 7);
    while (half >= raw_size && half >= 256) {
        half >>= 1;
        --c;
    }
    uint8_t first = uint8_t(c * 16 + 8);
    if (first == data[0])
        return;
    data[0] = first;
    // Keeps FLEVEL and FDICT in the top three bits and sets the five check bits so that the two
    // bytes read as a 16-bit value divide by 31: first 0x28 with top 0xC0 gives 10432, remainder
    // 16, so the new byte is 207. A remainder of 0 gives check bits 31, which is also valid.
    uint32_t top = data[1] & 0xE0;
    data[1] = uint8_t(top + 31 - ((uint32_t(first) * 256 + top) % 31));
}

// Frame 0 goes into IDAT and every later index into fdAT, so with a hidden default image frame 0
// is the IDAT and frame 1 the first fdAT; narrowing does nothing on fewer than 2 bytes.
void write_frame_data(apng_output* out, size_t index, std::vector<uint8_t>& data, uint64_t raw_size)
{
    narrow_zlib_window(data.data(), data.size(), raw_size);
    if (data.empty())
        return;
    write_apng_chunk(out, index == 0 ? "IDAT" : "fdAT", data.data(), data.size());
}

// Sizes out to the library's worst-case bound, compresses, then trims to the bytes written; zero
// bytes written counts as failure, and out is then left empty.
bool deflator_zlib(int level, const uint8_t* in, size_t n, std::vector<uint8_t>* out)
{
    deflator* d = deflator_alloc(level);
    if (!d)
        return false;
    out->resize(deflator_zlib_bound(d, n));
    size_t written = deflator_zlib_compress(d, in, n, out->data(), out->size());
    deflator_free(d);
    out->resize(written);
    return written != 0;
}

// Appends a zlib stream (header 78 DA, the optimiser's raw DEFLATE, Adler-32)
// to out; false when the optimiser fails.
bool zopfli_zlib_compress(const Zopflioptions* options, const uint8_t* in, size_t n, std::vector<uint8_t>* out)
{
    // The Adler-32 trailer is taken over the uncompressed input, starting from adler32's initial
    // value.
    const uint32_t adler = uint32_t(adler32(adler32(0, nullptr, 0), in, uInt(n)));
    unsigned char* deflated = nullptr;
    size_t deflated_size = 0;
    unsigned char bp = 0;
    // The final-block flag 1 makes the raw stream complete on its own; bp starts at 0 because the
    // output buffer starts empty.
    int rc = ZopfliDeflate(options, 1, in, n, &bp, &deflated, &deflated_size);
    if (rc == ZOPFLI_OK) {
        // 0x78 0xDA declares DEFLATE with a 32 KiB window; 0x78DA is 30938 = 31 × 998, so the
        // check bits hold, and narrow_zlib_window may shrink the window later.
        out->push_back(0x78);
        out->push_back(0xDA);
        out->insert(out->end(), deflated, deflated + deflated_size);
        uint8_t tail[4];
        set_be32(tail, adler);
        out->insert(out->end(), tail, tail + 4);
    }
    // The optimiser's buffer is freed on success and on failure alike.
    free(deflated);
    return rc == ZOPFLI_OK;
}

// Compresses the rectangle of ops[k] into data with the final compressor of
// the effort level.
bool compress_frame_final(frame_diff_state* s, const file_flags* ff, std::vector<uint8_t>* rows,
                          std::vector<uint8_t>* data, int k)
{
    const frame_op& op = s->ops[k];
    const size_t row_bytes = size_t(op.w) * s->bpp;
    // n counts one filter-type byte per row: a 3-pixel-wide RGBA rectangle 2 rows high gives 2 ×
    // (12 + 1) = 26 bytes. rows must hold n bytes, and write_apng sizes it for the whole canvas.
    const size_t n = size_t(op.h) * (row_bytes + 1);
    // Filtered rectangles redo the per-row filter choice of the trial; unfiltered ones copy raw
    // rows behind filter byte 0.
    if (op.filtered) {
        if (!filter_rect_rows(s, op.image, size_t(op.x) * s->bpp, row_bytes, op.y, op.h, rows->data()))
            return false;
    } else {
        const size_t stride = size_t(s->width) * s->bpp;
        uint8_t* p = rows->data();
        for (uint32_t r = 0; r < op.h; ++r) {
            *p++ = 0;
            memcpy(p, op.image + size_t(op.y + r) * stride + size_t(op.x) * s->bpp, row_bytes);
            p += row_bytes;
        }
    }
    // Cleared because the optimiser path appends to data rather than replacing it.
    data->clear();
    // Levels 0 to 2 pass levels 8, 9 and 10 to the deflator; level 3 and above use the optimiser,
    // and level 3 differs from higher levels only in one option, 2 against 4.
    switch (ff->png_level) {
    case 0: return deflator_zlib(8, rows->data(), n, data);
    case 1: return deflator_zlib(9, rows->data(), n, data);
    case 2: return deflator_zlib(10, rows->data(), n, data);
    default: {
        Zopflioptions options;
        ZopfliInitOptions(&options, 5, ff->inner_threads, 1, ff->png_level == 3 ? 2 : 4, 0);
        return zopfli_zlib_compress(&options, rows->data(), n, data);
    }
    }
}

// Flush and close run even after a short write, so an opened file is always closed, and any
// failing step makes the result false.
bool write_whole_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    return ok;
}

// True when the key pixel decodes to (0, 0, 0, 0).
bool key_is_transparent_black(const apng_frame& first, const transparent_key& key)
{
    // Grey and RGB keys are compared as 8-bit sample values; a palette key is looked up through
    // its colour entry, and an index at or beyond palette_count never counts.
    switch (first.color_type) {
    case 0: return key.bytes[0] == 0;
    case 2: return key.bytes[0] == 0 && key.bytes[1] == 0 && key.bytes[2] == 0;
    case 3: {
        const int i = key.bytes[0];
        return i < first.palette_count && first.palette[i][0] == 0 && first.palette[i][1] == 0 &&
               first.palette[i][2] == 0;
    }
    default: return true;  // alpha types: the all-zero pixel
    }
}

}  // namespace

int write_apng(const std::string& path, const std::vector<apng_frame>& frames, uint32_t num_plays,
               uint32_t hidden_frame_count, file_flags* ff, const apng_write_options& options)
{
    // Returns 1 on any failure and 0 only once the file is written; at most one hidden frame is
    // allowed, and at least one frame must follow it.
    if (frames.empty() || hidden_frame_count > 1 || hidden_frame_count >= frames.size())
        return 1;
    const apng_frame& first = frames[0];
    const uint32_t W = first.width, H = first.height, bpp = first.bytes_per_pixel;
    const uint32_t type = first.color_type;
    // Bit depth is fixed at 8, so the channel count of the colour type must equal the bytes per
    // pixel.
    if (W == 0 || H == 0 || channels_of_type(type) == 0 || channels_of_type(type) != bpp ||
        (type == 3 && (first.palette_count < 1 || first.palette_count > 256)))
        return 1;
    const size_t frame_bytes = size_t(W) * H * bpp;
    // Every frame must be a full canvas of the first frame's size, because the diff compares whole
    // canvases byte by byte.
    for (const apng_frame& f : frames)
        if (f.width != W || f.height != H || f.pixels.size() != frame_bytes)
            return 1;
    // The caller's flags get the canvas size here, even when writing fails later.
    ff->width = W;
    ff->height = H;
    ff->pixel_count = uint32_t(uint64_t(W) * H);

    auto state = std::make_unique<frame_diff_state>();
    frame_diff_state* s = state.get();
    if (!init_frame_diff(s, W, H, bpp, options))
        return 1;
    s->key = derive_transparent_key(first);
    // Dispose BACKGROUND leaves transparent black, which the writer models as
    // the key: where colours under transparent pixels count, only a key that
    // is transparent black may stand for it.
    const bool background_allowed =
        s->key.exists && (!options.keep_transparent_colors || key_is_transparent_black(first, s->key));
    // raw_size is the filtered size of the whole canvas, one filter byte per row; it sizes the row
    // buffer and caps the window narrowing.
    const uint64_t raw_size = uint64_t(H) * (uint64_t(W) * bpp + 1);
    std::vector<uint8_t> rows(raw_size), data;
    // saved models the canvas that dispose PREVIOUS restores, and scratch the canvas after dispose
    // BACKGROUND. over keeps one OVER image per dispose choice, because the winning op points into
    // its buffer until compress_frame_final runs after the choice.
    std::vector<uint8_t> saved(frame_bytes, 0), scratch(frame_bytes), over[3];
    for (auto& o : over)
        o.assign(frame_bytes, 0);

    apng_output out;
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    out.bytes.assign(signature, signature + 8);
    uint8_t ihdr[13] = {0};
    set_be32(ihdr, W);
    set_be32(ihdr + 4, H);
    ihdr[8] = 8;
    ihdr[9] = uint8_t(type);
    // IHDR gets bit depth 8, and its compression, filter and interlace bytes stay 0.
    write_apng_chunk(&out, "IHDR", ihdr, 13);
    // Caller-supplied bytes are appended as they are, with no chunk framing or sequence number
    // added.
    if (options.after_ihdr)
        out.bytes.insert(out.bytes.end(), options.after_ihdr->begin(), options.after_ihdr->end());
    const size_t n = frames.size();
    // A single frame gives a plain PNG, with no acTL and no fcTL; the play count given to acTL
    // leaves out the hidden default image.
    if (n > 1) {
        uint8_t actl[8];
        set_be32(actl, uint32_t(n - hidden_frame_count));
        set_be32(actl + 4, num_plays);
        write_apng_chunk(&out, "acTL", actl, 8);
    }
    if (type == 3 && first.palette_count > 0)
        write_apng_chunk(&out, "PLTE", &first.palette[0][0], size_t(first.palette_count) * 3);
    if (first.trns_count > 0 && type != 4 && type != 6) {
        // The tRNS length follows the colour type: one 16-bit grey sample, three 16-bit RGB
        // samples, or one alpha byte per palette entry given.
        size_t count = type == 0 ? 2 : type == 2 ? 6 : size_t(first.trns_count);
        write_apng_chunk(&out, "tRNS", first.trns, count);
    }

    // The first frame (and the first animation frame after a hidden default
    // image) is the whole canvas with blend SOURCE.
    auto whole_frame = [&](const apng_frame& f) {
        for (frame_op& op : s->ops)
            op.valid = false;
        frame_op& op = s->ops[0];
        op.image = f.pixels.data();
        op.x = op.y = 0;
        op.w = W;
        op.h = H;
        op.valid = true;
        op.filtered = s->use_filters != 0;
    };
    // From here on, data holds the compressed bytes of the frame whose chunks are written next,
    // and current holds that frame's rectangle.
    whole_frame(frames[0]);
    if (!compress_frame_final(s, ff, &rows, &data, 0))
        return 1;
    // A hidden default image goes out as IDAT with no fcTL; then the first animation frame is
    // compressed whole for the first fdAT.
    if (hidden_frame_count == 1) {
        write_frame_data(&out, 0, data, raw_size);
        whole_frame(frames[1]);
        if (!compress_frame_final(s, ff, &rows, &data, 0))
            return 1;
    }
    frame_op current = s->ops[0];
    uint8_t current_blend = 0;

    // Iteration i diffs frame i against frame i+1 under each dispose choice. The winner fixes
    // frame i's dispose op (best / 2) and frame i+1's rectangle and blend (best % 2), which is why
    // frame i's fcTL can only be written now.
    for (size_t i = hidden_frame_count; i + 1 < n; ++i) {
        // Each frame is tried by several compressions: once memory ran out in
        // the file's work, which can no longer be written, stop.
        if (memory_failure_noted_here())
            return 1;
        const uint8_t* frame = frames[i].pixels.data();
        const uint8_t* next = frames[i + 1].pixels.data();
        for (frame_op& op : s->ops)
            op.valid = false;
        // Dispose NONE leaves frame i as the canvas; this fills trial slots 0 and 1.
        find_change_rect(s, frame, next, over[0].data(), 0);
        if (background_allowed) {
            memcpy(scratch.data(), frame, frame_bytes);
            // Dispose BACKGROUND clears frame i's own rectangle to the key; this fills slots 2 and
            // 3.
            clear_to_key(*s, scratch.data(), current.x, current.y, current.w, current.h);
            find_change_rect(s, scratch.data(), next, over[1].data(), 1);
        }
        // Dispose PREVIOUS restores saved, which fills slots 4 and 5; it is skipped for the first
        // animation frame, whose saved canvas holds no earlier frame.
        if (i > hidden_frame_count)
            find_change_rect(s, saved.data(), next, over[2].data(), 2);
        const int best = choose_best_op(*s);
        const uint8_t dispose_op = uint8_t(best / 2);

        write_fctl(&out, current, frames[i], dispose_op, current_blend);
        write_frame_data(&out, i, data, raw_size);
        // saved follows what PREVIOUS would restore: after NONE or BACKGROUND it becomes the
        // canvas that frame i leaves, and after PREVIOUS it stays as it is.
        if (dispose_op != 2) {
            memcpy(saved.data(), frame, frame_bytes);
            if (dispose_op == 1)
                clear_to_key(*s, saved.data(), current.x, current.y, current.w, current.h);
        }
        // Copied because the next iteration invalidates and overwrites s->ops.
        current = s->ops[best];
        current_blend = uint8_t(best % 2);
        if (!compress_frame_final(s, ff, &rows, &data, best))
            return 1;
    }
    // The last frame has no later frame to diff against, so it keeps dispose NONE.
    if (n > 1)
        write_fctl(&out, current, frames[n - 1], 0, current_blend);
    // With one frame this writes the IDAT holding the whole canvas.
    write_frame_data(&out, n - 1, data, raw_size);
    write_apng_chunk(&out, "IEND", nullptr, 0);
    return write_whole_file(path, out.bytes) ? 0 : 1;
}
