/*
 * Builds, edits, replays and checks APNG files for tests. build_apng writes an Anim as chunks with
 * stored zlib data, and split_chunks, join_chunks and chunk_offset let tests edit files chunk by
 * chunk. render wraps each frame's data in a standalone PNG that libpng decodes to RGBA, then
 * applies blend and dispose ops on one canvas; timeline and compare_playback compare two renders
 * as a viewer would see them. validate_apng checks structure, sequence numbers and every zlib
 * stream under its own rules on depth, interlace and window size; TempDir and the file helpers
 * give tests a scratch folder.
 */
#include "apng_fixture.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace apngfx {

namespace {

void put32(Bytes& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

uint32_t get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Length, type, data, then a CRC-32 computed over type and data together from start, the layout of
// every PNG chunk.
void put_chunk(Bytes& out, const std::string& type, const Bytes& data)
{
    put32(out, uint32_t(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

Bytes zlib_stored(const Bytes& data)
{
    // Writes only stored blocks, so the data are not compressed and stream sizes follow directly
    // from the input.
    Bytes out = {0x78, 0x01};
    size_t pos = 0;
    // A do-while, so even empty data give one final block. Blocks hold at most 65535 bytes, the
    // limit of the 16-bit LEN; LEN and its complement NLEN are little-endian, and the block header
    // byte is 1 (final) only on the last block.
    do {
        size_t n = std::min<size_t>(65535, data.size() - pos);
        out.push_back(pos + n == data.size() ? 1 : 0);
        out.push_back(uint8_t(n));
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(~n));
        out.push_back(uint8_t(~n >> 8));
        out.insert(out.end(), data.begin() + ptrdiff_t(pos), data.begin() + ptrdiff_t(pos + n));
        pos += n;
    } while (pos < data.size());
    // The trailer is the Adler-32 of the uncompressed data, big-endian.
    put32(out, uint32_t(adler32(1, data.data(), uInt(data.size()))));
    return out;
}

// Adam7 start column, start row and column and row steps for each of the 7 passes.
const unsigned adam7_x[7] = {0, 4, 0, 2, 0, 1, 0};
const unsigned adam7_y[7] = {0, 0, 4, 0, 2, 0, 1};
const unsigned adam7_dx[7] = {8, 8, 4, 4, 2, 2, 1};
const unsigned adam7_dy[7] = {8, 8, 8, 4, 4, 2, 2};

// Packs rows of w pixels (from the given pixel positions) with filter None.
void append_rows(Bytes& out, const Anim& a, const Bytes& raw, uint32_t w, uint32_t x0, uint32_t y0, uint32_t dx,
                 uint32_t dy, uint32_t pw, uint32_t ph)
{
    const unsigned ch = channels_of(a.color_type);
    const unsigned bytes_per_sample = a.depth == 16 ? 2 : 1;
    const unsigned pixel_bytes = ch * bytes_per_sample;
    for (uint32_t r = 0; r < ph; ++r) {
        // Each row opens with filter byte 0 (None), so the bytes that follow are the samples
        // unchanged.
        out.push_back(0);
        uint32_t y = y0 + r * dy;
        if (a.depth >= 8) {
            for (uint32_t c = 0; c < pw; ++c) {
                const uint8_t* p = raw.data() + (size_t(y) * w + x0 + c * dx) * pixel_bytes;
                out.insert(out.end(), p, p + pixel_bytes);
            }
        } else {
            // Below 8 bits raw holds one pixel per byte and its low depth bits are packed, first
            // pixel highest: at depth 2, pixels 1, 2, 3 give bits 01 10 11 and the byte
            // 0b01101100, padded with zeros.
            uint32_t acc = 0, bits = 0;
            for (uint32_t c = 0; c < pw; ++c) {
                acc = (acc << a.depth) | (raw[size_t(y) * w + x0 + c * dx] & ((1u << a.depth) - 1));
                bits += a.depth;
                if (bits == 8) {
                    out.push_back(uint8_t(acc));
                    acc = bits = 0;
                }
            }
            if (bits)
                out.push_back(uint8_t(acc << (8 - bits)));
        }
    }
}

Bytes image_data(const Anim& a, const Bytes& raw, uint32_t w, uint32_t h)
{
    Bytes scan;
    if (!a.interlace) {
        append_rows(scan, a, raw, w, 0, 0, 1, 1, w, h);
    } else {
        for (int p = 0; p < 7; ++p) {
            // Pass width counts columns x0, x0 + dx, ... below w, rounded up: for w = 19, pass 1
            // (start 4, step 8) has (15 + 7) / 8 = 2 columns. A pass with no columns or rows is
            // left out entirely, filter bytes included.
            uint32_t pw = w > adam7_x[p] ? (w - adam7_x[p] + adam7_dx[p] - 1) / adam7_dx[p] : 0;
            uint32_t ph = h > adam7_y[p] ? (h - adam7_y[p] + adam7_dy[p] - 1) / adam7_dy[p] : 0;
            if (pw && ph)
                append_rows(scan, a, raw, w, adam7_x[p], adam7_y[p], adam7_dx[p], adam7_dy[p], pw, ph);
        }
    }
    return zlib_stored(scan);
}

Bytes ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t type, uint8_t interlace)
{
    Bytes d;
    put32(d, w);
    put32(d, h);
    d.push_back(depth);
    d.push_back(type);
    d.push_back(0);
    d.push_back(0);
    d.push_back(interlace);
    return d;
}

// Decodes one standalone PNG to 8-bit RGBA with libpng's sequential reader.
struct mem_reader {
    const Bytes* data;
    size_t pos;
};

void read_fn(png_structp png, png_bytep out, png_size_t n)
{
    auto* r = static_cast<mem_reader*>(png_get_io_ptr(png));
    // png_error longjmps back to the setjmp in decode_rows, so reading past the end makes the
    // decode fail instead of touching bytes beyond data.
    if (r->pos + n > r->data->size())
        png_error(png, "eof");
    memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

void quiet(png_structp, png_const_charp) {}

bool decode_rows(png_structp png, png_infop info, uint32_t h, uint8_t* out, size_t stride)
{
    // libpng reports errors by longjmp to this point, which turns any decode error into false; the
    // setjmp sits in the function that makes the libpng calls, so its frame is live during the
    // jump.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    // These transforms turn palette, gray, sub-8-bit, 16-bit and tRNS input into 8-bit RGBA, so
    // frames of every colour type compare byte for byte; add_alpha only adds a channel where none
    // exists.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // After the transforms each row must be w * 4 bytes and the height must match, or the caller's
    // buffer would not fit the image.
    if (png_get_rowbytes(png, info) != stride || png_get_image_height(png, info) != h)
        return false;
    // With interlace handling libpng expects every row once per pass; reusing the same rows lets
    // each pass fill in its own pixels over the earlier ones.
    for (int p = 0; p < passes; ++p)
        for (uint32_t y = 0; y < h; ++y)
            png_read_row(png, out + y * stride, nullptr);
    return true;
}

bool decode_rgba(const Bytes& png_file, uint32_t w, uint32_t h, Bytes* out)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet, quiet);
    png_infop info = png_create_info_struct(png);
    mem_reader r{&png_file, 0};
    png_set_read_fn(png, &r, read_fn);
    // The buffer is zero-filled at the full w * h * 4 size before decoding.
    out->assign(size_t(w) * h * 4, 0);
    bool ok = decode_rows(png, info, h, out->data(), size_t(w) * 4);
    // Reached on both paths, since decode_rows returns instead of leaving by longjmp.
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

// Places a decoded RGBA rectangle on the canvas at (x, y): blend 0 (SOURCE) copies every pixel,
// blend 1 (OVER) mixes it over what is there. The rectangle must lie inside the W-wide canvas.
void compose(Bytes& canvas, uint32_t W, const Bytes& src, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
             uint8_t blend)
{
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) {
            const uint8_t* s = &src[(size_t(r) * w + c) * 4];
            uint8_t* d = &canvas[(size_t(y + r) * W + x + c) * 4];
            if (blend == 1 && s[3] == 0)
                continue;  // OVER leaves the canvas pixel, colour included
            // An opaque source or a transparent destination makes OVER a plain copy.
            if (blend == 0 || s[3] == 255 || d[3] == 0) {
                memcpy(d, s, 4);
            } else {
                // Non-premultiplied OVER in integers: u and v weight source and destination by
                // alpha, scaled by 255. Source alpha 128 over an opaque pixel gives u = 32640, v =
                // 32385, al = 65025, so alpha becomes 255 and each colour (s * 32640 + d * 32385)
                // / 65025.
                uint32_t u = s[3] * 255u, v = (255u - s[3]) * d[3], al = u + v;
                for (int k = 0; k < 3; ++k)
                    d[k] = uint8_t((s[k] * u + d[k] * v) / al);
                d[3] = uint8_t(al / 255);
            }
        }
}

// Euclid's algorithm; gcd64(x, 0) is x, so a pair of zeros gives 0.
uint64_t gcd64(uint64_t a, uint64_t b)
{
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

// Samples per pixel by PNG colour type: gray 1, RGB 3, palette index 1, gray with alpha 2; any
// other type counts as RGBA with 4.
unsigned channels_of(uint8_t color_type)
{
    switch (color_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    default: return 4;
    }
}

Bytes build_apng(const Anim& a)
{
    Bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
    // PLTE and tRNS come right after acTL, so both precede all image data.
    put_chunk(out, "IHDR", ihdr(a.width, a.height, a.depth, a.color_type, a.interlace ? 1 : 0));
    Bytes actl;
    put32(actl, uint32_t(a.frames.size()));
    put32(actl, a.num_plays);
    put_chunk(out, "acTL", actl);
    if (!a.palette.empty())
        put_chunk(out, "PLTE", a.palette);
    if (!a.trns.empty())
        put_chunk(out, "tRNS", a.trns);
    // fcTL and fdAT share one sequence counter and IDAT takes none: three frames without a hidden
    // image give fcTL 0, IDAT, fcTL 1, fdAT 2, fcTL 3, fdAT 4.
    uint32_t seq = 0;
    // The hidden image takes the IDAT before any fcTL, so it is no frame and every frame then goes
    // into fdAT.
    if (a.hidden_default)
        put_chunk(out, "IDAT", image_data(a, a.default_raw, a.width, a.height));
    for (size_t i = 0; i < a.frames.size(); ++i) {
        const Frame& f = a.frames[i];
        Bytes fctl;
        put32(fctl, seq++);
        put32(fctl, f.w);
        put32(fctl, f.h);
        put32(fctl, f.x);
        put32(fctl, f.y);
        // Delay numerator and denominator are 16-bit big-endian, followed by one byte each for the
        // dispose and blend ops.
        fctl.push_back(uint8_t(f.delay_num >> 8));
        fctl.push_back(uint8_t(f.delay_num));
        fctl.push_back(uint8_t(f.delay_den >> 8));
        fctl.push_back(uint8_t(f.delay_den));
        fctl.push_back(f.dispose);
        fctl.push_back(f.blend);
        put_chunk(out, "fcTL", fctl);
        Bytes data = image_data(a, f.raw, f.w, f.h);
        if (i == 0 && !a.hidden_default) {
            put_chunk(out, "IDAT", data);
        } else {
            Bytes fdat;
            put32(fdat, seq++);
            fdat.insert(fdat.end(), data.begin(), data.end());
            put_chunk(out, "fdAT", fdat);
        }
    }
    put_chunk(out, "IEND", {});
    return out;
}

// Reads chunks after the 8-byte signature without reading CRCs; a chunk that would run past the
// end stops the scan, and it and all bytes after it are dropped.
std::vector<Chunk> split_chunks(const Bytes& file)
{
    std::vector<Chunk> chunks;
    size_t pos = 8;
    while (pos + 12 <= file.size()) {
        uint32_t len = get32(&file[pos]);
        if (pos + 12 + uint64_t(len) > file.size())
            break;
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
        c.data.assign(file.begin() + ptrdiff_t(pos + 8), file.begin() + ptrdiff_t(pos + 8 + len));
        chunks.push_back(c);
        pos += 12 + len;
    }
    return chunks;
}

// Recomputes every CRC, so tests can change chunk types or data and still get well-formed chunks.
Bytes join_chunks(const std::vector<Chunk>& chunks)
{
    Bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
    for (const Chunk& c : chunks)
        put_chunk(out, c.type, c.data);
    return out;
}

// Byte offset of the length field of the nth chunk of that type, counting from 1; with fewer such
// chunks, or nth of 0 or below, the offset just past the last parsed chunk.
size_t chunk_offset(const Bytes& file, const std::string& type, int nth)
{
    size_t offset = 8;
    int seen = 0;
    for (const Chunk& c : split_chunks(file)) {
        if (c.type == type && ++seen == nth)
            break;
        offset += 12 + c.data.size();
    }
    return offset;
}

// Zeroes the colour of fully transparent pixels, so images that look the same compare equal
// whatever colour their invisible pixels hold.
Bytes visible_pixels(const Bytes& rgba)
{
    Bytes n = rgba;
    for (size_t i = 0; i + 3 < n.size(); i += 4)
        if (n[i + 3] == 0)
            n[i] = n[i + 1] = n[i + 2] = 0;
    return n;
}

// Replays a PNG or APNG into one RGBA canvas per shown frame, filling Rendered with the frames,
// delays, play count and any hidden default image.
Rendered render(const Bytes& file)
{
    Rendered r;
    auto chunks = split_chunks(file);
    if (file.size() < 8 || chunks.empty() || chunks[0].type != "IHDR" || chunks[0].data.size() != 13) {
        r.error = "no IHDR";
        return r;
    }
    const Bytes& hd = chunks[0].data;
    r.width = get32(&hd[0]);
    r.height = get32(&hd[4]);
    Bytes plte, trns;
    // One image stream with its fcTL fields; control false marks an IDAT image seen before any
    // fcTL, the hidden default image.
    struct Pending {
        bool control = false;  // has an fcTL
        uint32_t w, h, x, y;
        uint16_t dn = 1, dd = 10;
        uint8_t dispose = 0, blend = 0;
        Bytes data;
    };
    std::vector<Pending> frames;
    bool seen_idat = false;
    for (const Chunk& c : chunks) {
        if (c.type == "acTL") {
            r.animated = true;
            r.num_plays = get32(&c.data[4]);
        } else if (c.type == "PLTE") {
            plte = c.data;
        } else if (c.type == "tRNS") {
            trns = c.data;
        } else if (c.type == "fcTL" && r.animated) {
            Pending p;
            p.control = true;
            p.w = get32(&c.data[4]);
            p.h = get32(&c.data[8]);
            p.x = get32(&c.data[12]);
            p.y = get32(&c.data[16]);
            p.dn = uint16_t((c.data[20] << 8) | c.data[21]);
            p.dd = uint16_t((c.data[22] << 8) | c.data[23]);
            p.dispose = c.data[24];
            p.blend = c.data[25];
            frames.push_back(p);
        } else if (c.type == "IDAT") {
            // An IDAT before any fcTL opens a full-canvas image without control; an IDAT after an
            // fcTL joins that frame, and later IDATs extend the same stream.
            if (!seen_idat && frames.empty()) {
                Pending p;
                p.w = r.width;
                p.h = r.height;
                p.x = p.y = 0;
                frames.push_back(p);
            }
            seen_idat = true;
            frames.back().data.insert(frames.back().data.end(), c.data.begin(), c.data.end());
        } else if (c.type == "fdAT" && r.animated && !frames.empty()) {
            // Skips the 4-byte sequence number; render does not check sequence order.
            frames.back().data.insert(frames.back().data.end(), c.data.begin() + 4, c.data.end());
        }
    }
    // A plain PNG shows one image, treated as the only frame.
    if (!r.animated) {
        frames.resize(std::min<size_t>(frames.size(), 1));
        if (!frames.empty())
            frames[0].control = true;
    }
    Bytes canvas(size_t(r.width) * r.height * 4, 0);
    bool first_animated = true;
    for (Pending& p : frames) {
        Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
        // Each frame becomes a standalone PNG of its own size with the file's depth, colour type
        // and interlace flag (IHDR bytes 8, 9 and 12) plus PLTE and tRNS, so libpng decodes it
        // like any PNG.
        put_chunk(png, "IHDR", ihdr(p.w, p.h, hd[8], hd[9], hd[12]));
        if (!plte.empty())
            put_chunk(png, "PLTE", plte);
        if (!trns.empty())
            put_chunk(png, "tRNS", trns);
        put_chunk(png, "IDAT", p.data);
        put_chunk(png, "IEND", {});
        Bytes rgba;
        if (!decode_rgba(png, p.w, p.h, &rgba)) {
            r.error = "frame does not decode";
            return r;
        }
        if (!p.control) {
            r.has_hidden = true;
            r.hidden_image = rgba;
            continue;
        }
        // Only the first frame with control has dispose PREVIOUS turned into BACKGROUND, since no
        // earlier canvas exists to return to.
        if (first_animated) {
            if (p.dispose == 2)
                p.dispose = 1;
            first_animated = false;
        }
        // The canvas as it was under this frame, restored by dispose PREVIOUS.
        Bytes before = canvas;
        compose(canvas, r.width, rgba, p.x, p.y, p.w, p.h, p.blend);
        // The frame is recorded after drawing and before its dispose op, as a viewer shows it.
        r.frames.push_back(canvas);
        r.delays.push_back({p.dn, p.dd});
        // BACKGROUND clears the frame's rectangle to transparent black, PREVIOUS restores the
        // saved canvas, and 0 leaves the drawing for the next frame.
        if (p.dispose == 1) {
            for (uint32_t y = 0; y < p.h; ++y)
                memset(&canvas[(size_t(p.y + y) * r.width + p.x) * 4], 0, size_t(p.w) * 4);
        } else if (p.dispose == 2) {
            canvas = before;
        }
    }
    r.ok = !r.frames.empty();
    if (!r.ok)
        r.error = "no frame";
    return r;
}

// Merges consecutive frames that look the same, adding their delays as fractions, so two files
// that play alike compare equal even if one splits a frame in two.
Timeline timeline(const Rendered& r)
{
    Timeline t;
    for (size_t i = 0; i < r.frames.size(); ++i) {
        // A zero denominator counts as 100, as in APNG fcTL.
        uint64_t n = r.delays[i].first, d = r.delays[i].second ? r.delays[i].second : 100;
        Bytes f = visible_pixels(r.frames[i]);
        if (!t.frames.empty() && t.frames.back() == f) {
            auto& acc = t.delays.back();
            // n1/d1 + n/d = (n1 * d + n * d1) / (d1 * d): 1/20 then 2/20 give 60/400, reduced
            // below to 3/20.
            acc = {acc.first * d + n * acc.second, acc.second * d};
        } else {
            t.frames.push_back(std::move(f));
            t.delays.push_back({n, d});
        }
        // Reducing keeps equal delays with different denominators equal: 2/20 and 1/10 both end as
        // 1/10.
        uint64_t g = gcd64(t.delays.back().first, t.delays.back().second);
        if (g > 1)
            t.delays.back() = {t.delays.back().first / g, t.delays.back().second / g};
    }
    return t;
}

// Empty when both renders play alike, else a short reason for the first difference, in the order
// of the checks.
std::string compare_playback(const Rendered& a, const Rendered& b)
{
    if (!a.ok || !b.ok)
        return "render failed: " + a.error + " / " + b.error;
    if (a.width != b.width || a.height != b.height)
        return "canvas size differs";
    if (a.has_hidden != b.has_hidden)
        return "hidden default image differs";
    if (a.has_hidden && visible_pixels(a.hidden_image) != visible_pixels(b.hidden_image))
        return "hidden default image pixels differ";
    Timeline ta = timeline(a), tb = timeline(b);
    if (ta.frames.size() != tb.frames.size())
        return "frame count " + std::to_string(ta.frames.size()) + " vs " + std::to_string(tb.frames.size());
    for (size_t i = 0; i < ta.frames.size(); ++i) {
        if (ta.frames[i] != tb.frames[i])
            return "frame " + std::to_string(i) + " pixels differ";
        // A lone frame has no delay to keep.
        if (ta.frames.size() > 1 && ta.delays[i] != tb.delays[i])
            return "frame " + std::to_string(i) + " delay differs";
    }
    if (ta.frames.size() > 1 && a.num_plays != b.num_plays)
        return "num_plays differs";
    return "";
}

// Empty for a file that passes, else the first broken rule: signature, chunk bounds and CRCs, IHDR
// first and IEND last, depth 8 without interlace, sequence numbers, rectangles, ops, the acTL
// frame count and each zlib stream.
std::string validate_apng(const Bytes& file)
{
    static const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (file.size() < 8 || memcmp(file.data(), sig, 8) != 0)
        return "signature";
    size_t pos = 8;
    std::vector<Chunk> chunks;
    while (pos < file.size()) {
        if (pos + 12 > file.size())
            return "trailing bytes";
        uint32_t len = get32(&file[pos]);
        if (pos + 12 + uint64_t(len) > file.size())
            return "chunk beyond the end";
        // The CRC covers the 4 type bytes and the data, len + 4 bytes starting at the type.
        uint32_t crc = uint32_t(crc32(0, &file[pos + 4], len + 4));
        if (crc != get32(&file[pos + 8 + len]))
            return "bad CRC";
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
        c.data.assign(file.begin() + ptrdiff_t(pos + 8), file.begin() + ptrdiff_t(pos + 8 + len));
        chunks.push_back(c);
        pos += 12 + len;
    }
    if (chunks.empty() || chunks[0].type != "IHDR" || chunks[0].data.size() != 13)
        return "IHDR not first";
    if (chunks.back().type != "IEND")
        return "IEND not last";
    const uint32_t W = get32(&chunks[0].data[0]), H = get32(&chunks[0].data[4]);
    const uint8_t depth = chunks[0].data[8], type = chunks[0].data[9];
    if (depth != 8 || chunks[0].data[12] != 0)
        return "unexpected depth or interlace";
    const uint64_t bpp = channels_of(type);
    // Raw size of a full-canvas stream: one filter byte plus W * bpp bytes per row, times H. A 24
    // x 20 RGBA canvas gives 20 * (24 * 4 + 1) = 1940.
    const uint64_t frame_raw = uint64_t(H) * (W * bpp + 1);
    int64_t actl_frames = -1;
    uint32_t fctl_count = 0, next_seq = 0;
    struct Stream {
        uint64_t raw;
        Bytes data;
    };
    std::vector<Stream> streams;
    // rect_raw follows the latest fcTL, so each stream is sized by its own rectangle; before any
    // fcTL it is the canvas size.
    uint64_t rect_raw = frame_raw;
    bool in_idat = false;
    for (size_t i = 1; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        if (c.type == "acTL") {
            if (c.data.size() != 8)
                return "acTL size";
            actl_frames = get32(&c.data[0]);
        } else if (c.type == "fcTL") {
            if (c.data.size() != 26 || get32(&c.data[0]) != next_seq++)
                return "fcTL sequence";
            ++fctl_count;
            uint32_t w = get32(&c.data[4]), h = get32(&c.data[8]), x = get32(&c.data[12]), y = get32(&c.data[16]);
            if (w == 0 || h == 0 || uint64_t(x) + w > W || uint64_t(y) + h > H)
                return "rectangle outside the canvas";
            if (c.data[24] > 2 || c.data[25] > 1)
                return "dispose or blend op";
            rect_raw = uint64_t(h) * (w * bpp + 1);
            in_idat = false;
        } else if (c.type == "IDAT") {
            // Consecutive IDAT chunks form one stream; any other chunk in between ends it.
            if (!in_idat)
                streams.push_back({rect_raw, {}});
            in_idat = true;
            streams.back().data.insert(streams.back().data.end(), c.data.begin(), c.data.end());
        } else if (c.type == "fdAT") {
            if (c.data.size() < 4 || get32(&c.data[0]) != next_seq++)
                return "fdAT sequence";
            // Each fdAT is checked as a complete stream on its own.
            streams.push_back({rect_raw, Bytes(c.data.begin() + 4, c.data.end())});
            in_idat = false;
        } else {
            in_idat = false;
        }
    }
    if (actl_frames >= 0 && uint64_t(actl_frames) != fctl_count)
        return "acTL frame count differs from the fcTL count";
    if (actl_frames < 0 && fctl_count != 0)
        return "fcTL without acTL";
    for (const Stream& s : streams) {
        if (s.data.size() < 6)
            return "zlib stream too short";
        uint8_t cmf = s.data[0], flg = s.data[1];
        // Header checks: compression method 8, window field at most 7, both bytes together a
        // multiple of 31, and no preset dictionary.
        if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20))
            return "zlib header";
        // Window field n means 2^(n + 8) bytes: field 0 is 256, field 7 is 32768.
        uint64_t window = uint64_t(1) << ((cmf >> 4) + 8);
        // The window must cover the stream's raw size unless it is already the 32 KiB maximum.
        if (window < s.raw && window < 32768)
            return "window smaller than the data";
        // Rejects a window twice as large as needed: with frame_raw 1940, field 3 (2048 bytes)
        // passes but field 4 fails, since its half, 2048, already covers 1940. Field 0 always
        // passes.
        if ((cmf >> 4) > 0 && window / 2 >= frame_raw)
            return "window not the smallest";
        // One byte beyond the expected size, so a stream inflating to more than raw bytes gives a
        // wrong length or an error instead of passing.
        Bytes out(s.raw + 1);
        uLongf out_len = uLongf(out.size());
        if (uncompress(out.data(), &out_len, s.data.data(), uLong(s.data.size())) != Z_OK || out_len != s.raw)
            return "zlib data do not inflate to the rectangle";
    }
    return "";
}

// Creates a unique folder under TMPDIR, or /tmp when it is unset or empty; path is set only when
// mkdtemp succeeds.
TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-apng-XXXXXX";
    if (mkdtemp(&pattern[0]))
        path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps failures, including an empty path, from throwing out of the
    // destructor.
    std::filesystem::remove_all(path, ec);
}

size_t TempDir::entry_count() const
{
    std::error_code ec;
    size_t n = 0;
    // Counts entries directly inside the folder; an error ends the count with what was counted, so
    // a missing folder gives 0.
    for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

Bytes read_file(const std::string& path)
{
    // An unopenable file gives an empty vector.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes)
{
    // Replaces any existing contents; failures to open or write are not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace apngfx
