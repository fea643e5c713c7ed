// Frame loader: walks an animated PNG's chunks, decodes each frame with one
// libpng progressive reader and composes the frames onto full canvases.

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "apng.h"
#include "apng_internal.h"
#include "memory_failures.h"
#include "mirtpng.h"

namespace {

constexpr uint32_t max_chunk_length = 8000000;
constexpr uint32_t max_canvas_side = 16384;
// Chunks kept from before the first image data are replayed to every frame's
// reader; their total is bounded so a file cannot make that unbounded.
constexpr size_t max_kept_bytes = size_t(32) << 20;
// Bytes of kept chunks replayed over all frames: many frames times large
// kept chunks would otherwise make the walk run practically forever.
constexpr uint64_t max_replayed_bytes = uint64_t(1) << 30;

// Where the progressive reader puts the rows of the current frame.
struct frame_target {
    uint8_t* raw = nullptr;  // canvas-sized buffer, rows of stride bytes
    size_t stride = 0;
    uint32_t width = 0;      // of the frame being decoded
    uint32_t height = 0;
    // Palette frames arrive as one index a byte and are expanded once whole
    // (see expand_indices).
    bool indexed = false;
};

void apng_info_callback(png_structp png, png_infop info)
{
    auto* target = static_cast<frame_target*>(png_get_progressive_ptr(png));
    target->indexed = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
    if (target->indexed) {
        png_set_packing(png);
    } else {
        png_set_expand(png);  // low depths and tRNS to 8-bit samples with alpha
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(target->width) * (target->indexed ? 1 : 4))
        png_error(png, "unexpected row size");
}

// Turns a whole palette frame's indices into RGBA samples, each row in place
// from its end. False for an index past the palette: libpng's own expansion
// would show it as opaque black, which is not the picture (the still road
// refuses such a file too).
bool expand_indices(png_structp png, png_infop info, const frame_target& target)
{
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries) != PNG_INFO_PLTE || entries <= 0 || entries > 256)
        return false;
    png_bytep alpha = nullptr;
    int alphas = 0;
    png_color_16p key = nullptr;
    if (png_get_tRNS(png, info, &alpha, &alphas, &key) != PNG_INFO_tRNS || alpha == nullptr)
        alphas = 0;
    uint8_t colour[256][4];
    for (int i = 0; i < entries; ++i) {
        colour[i][0] = palette[i].red;
        colour[i][1] = palette[i].green;
        colour[i][2] = palette[i].blue;
        colour[i][3] = i < alphas ? alpha[i] : 255;
    }
    for (uint32_t r = 0; r < target.height; ++r) {
        uint8_t* row = target.raw + size_t(r) * target.stride;
        for (size_t x = target.width; x-- > 0;) {
            const uint8_t index = row[x];
            if (index >= entries)
                return false;
            memcpy(row + 4 * x, colour[index], 4);
        }
    }
    return true;
}

void apng_row_callback(png_structp png, png_bytep new_row, png_uint_32 row_num, int)
{
    auto* target = static_cast<frame_target*>(png_get_progressive_ptr(png));
    if (!new_row || row_num >= target->height)
        return;
    png_progressive_combine_row(png, target->raw + size_t(row_num) * target->stride, new_row);
}

// One frame's decoder. Once libpng has raised an error the reader is not fed
// again.
struct frame_decoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    bool failed = false;

    frame_decoder() = default;
    frame_decoder(const frame_decoder&) = delete;
    frame_decoder& operator=(const frame_decoder&) = delete;
    ~frame_decoder() { release(); }
    void release()
    {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        png = nullptr;
        info = nullptr;
    }
};

// Feeds bytes to the reader; false when libpng raised an error. Holds only
// plain data across the jump.
bool process_bytes(png_structp png, png_infop info, uint8_t* data, size_t size)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_process_data(png, info, data, size);
    return true;
}

bool feed(frame_decoder& d, uint8_t* data, size_t size)
{
    if (!d.png || d.failed)
        return false;
    if (!process_bytes(d.png, d.info, data, size))
        d.failed = true;
    return !d.failed;
}


// Feeds image data (IDAT, or fdAT turned into IDAT). A zlib error inside the
// data is only a "benign" error to libpng, which by default warns and leaves
// the frame's remaining rows unwritten: here it fails the frame. Chunks fed
// before the data keep the lenient default, as the still road's reader
// takes them; the palette's tRNS is checked by the walk.
bool feed_frame_data(frame_decoder& d, uint8_t* data, size_t size)
{
    if (d.png)
        png_set_benign_errors(d.png, 0);
    return feed(d, data, size);
}

// Starts a reader for a frame: signature, the (patched) IHDR and, with
// replay, every chunk kept from before the first image data (PLTE, tRNS).
bool apng_decoder_start(frame_decoder& d, frame_target* target, bool replay, std::vector<uint8_t>& ihdr,
                        std::vector<std::vector<uint8_t>>& kept)
{
    d.release();
    d.failed = false;
    d.png = create_libpng_reader();
    if (!d.png)
        return false;
    d.info = png_create_info_struct(d.png);
    if (!d.info)
        return false;
    // The patched IHDR and the converted fdAT chunks carry stale CRCs; the
    // walk has checked every chunk it feeds before patching it.
    png_set_crc_action(d.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_progressive_read_fn(d.png, target, apng_info_callback, apng_row_callback, nullptr);
    uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (!feed(d, signature, 8) || !feed(d, ihdr.data(), ihdr.size()))
        return false;
    if (replay)
        for (auto& chunk : kept)
            if (!feed(d, chunk.data(), chunk.size()))
                return false;
    return true;
}

// Ends the frame with an empty IEND; false when the frame data were broken
// or incomplete, or a palette frame's index lies past its palette.
bool apng_decoder_finish(frame_decoder& d)
{
    uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    bool ok = feed(d, iend, 12);
    if (ok) {
        const auto* target = static_cast<const frame_target*>(png_get_progressive_ptr(d.png));
        ok = !target->indexed || expand_indices(d.png, d.info, *target);
    }
    d.release();
    return ok;
}

// Chunks whose damage changes what is shown: the critical ones, the
// animation's own and tRNS. Their CRCs are checked here, since the readers
// take every chunk quietly (see apng_decoder_start).
bool crc_matters(const uint8_t* type)
{
    return (type[0] & 0x20) == 0 || memcmp(type, "acTL", 4) == 0 || memcmp(type, "fcTL", 4) == 0 ||
           memcmp(type, "fdAT", 4) == 0 || memcmp(type, "tRNS", 4) == 0;
}

bool crc_holds(const std::vector<uint8_t>& chunk)
{
    const size_t length = chunk.size() - 12;
    const uLong crc = crc32(0, chunk.data() + 4, uInt(length + 4));
    return uint32_t(crc) == read_be32(chunk.data() + 8 + length);
}

// Inflates one frame's image data beside its reader, counting the bytes: a
// frame is taken only when its zlib stream ends, check value included, where
// its rows do and nothing follows it. libpng leaves the rows of data that
// end early transparent, and ignores what follows the stream's end.
class frame_data_meter {
public:
    frame_data_meter() = default;
    frame_data_meter(const frame_data_meter&) = delete;
    frame_data_meter& operator=(const frame_data_meter&) = delete;
    ~frame_data_meter() { stop(); }

    // A new frame of the (patched) IHDR's size, depth, colour type and interlace.
    void start(const std::vector<uint8_t>& ihdr)
    {
        stop();
        MirtPNGColorMode mode;
        mode.colortype = MirtPNGColorType(ihdr[17]);
        mode.bitdepth = ihdr[16];
        expected_ = mirtpng_get_filtered_size(read_be32(ihdr.data() + 8), read_be32(ihdr.data() + 12), &mode,
                                              ihdr[20]);
        stream_ = z_stream{};
        stream_.zalloc = noting_zalloc;
        stream_.zfree = noting_zfree;
        started_ = inflateInit(&stream_) == Z_OK;
        ended_ = false;
        failed_ = !started_;
    }

    void feed(const uint8_t* data, size_t size)
    {
        if (failed_ || size == 0)
            return;
        if (ended_) {
            failed_ = true;  // bytes behind the stream's end
            return;
        }
        uint8_t rows[16384];
        stream_.next_in = const_cast<uint8_t*>(data);
        stream_.avail_in = uInt(size);
        while (stream_.avail_in > 0 && !ended_ && !failed_) {
            stream_.next_out = rows;
            stream_.avail_out = sizeof rows;
            const int ret = inflate(&stream_, Z_NO_FLUSH);
            ended_ = ret == Z_STREAM_END;
            failed_ = (ret != Z_OK && !ended_) || stream_.total_out > expected_;
        }
        failed_ = failed_ || (ended_ && stream_.avail_in > 0);
    }

    bool whole() const { return started_ && ended_ && !failed_ && stream_.total_out == expected_; }

private:
    void stop()
    {
        if (started_)
            inflateEnd(&stream_);
        started_ = false;
    }

    z_stream stream_{};
    uint64_t expected_ = 0;
    bool started_ = false, ended_ = false, failed_ = true;
};

bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether a chunk before the first image data reaches the frame readers. With
// no transform beyond expansion, only critical chunks (PLTE, or an unknown one,
// which libpng refuses) and tRNS shape the decoded rows; every other ancillary
// chunk is skipped, so text is never inflated, once or per frame.
bool needed_by_decoder(const uint8_t* type)
{
    const bool critical = (type[0] & 0x20) == 0;
    return critical || memcmp(type, "tRNS", 4) == 0;
}

}  // namespace

void compose_frame(uint8_t* canvas, size_t canvas_stride, const uint8_t* raw, size_t raw_stride, uint8_t blend_op,
                   uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    for (uint32_t i = 0; i < h; ++i) {
        const uint8_t* src = raw + size_t(i) * raw_stride;
        uint8_t* dst = canvas + size_t(y + i) * canvas_stride + size_t(x) * 4;
        if (blend_op == 0) {
            memcpy(dst, src, size_t(w) * 4);
            continue;
        }
        // A fully transparent source pixel leaves the canvas pixel as it is,
        // colour included, even where the canvas is transparent too.
        for (uint32_t j = 0; j < w; ++j, src += 4, dst += 4) {
            uint32_t sa = src[3], da = dst[3];
            if (sa == 0)
                continue;
            if (sa == 255 || da == 0) {
                memcpy(dst, src, 4);
            } else {
                uint32_t u = sa * 255;
                uint32_t v = (255 - sa) * da;
                uint32_t al = u + v;
                for (int c = 0; c < 3; ++c)
                    dst[c] = uint8_t((src[c] * u + dst[c] * v) / al);
                dst[3] = uint8_t(al / 255);
            }
        }
    }
}

int load_apng_frames(const std::string& path, std::vector<loaded_frame>* frames, uint32_t* num_plays)
{
    file_handle file(fopen(path.c_str(), "rb"));
    if (!file)
        return apng_load_nothing;
    uint8_t head[12];
    if (fread(head, 1, 8, file.get()) != 8 || png_sig_cmp(head, 0, 8) != 0)
        return apng_load_nothing;
    if (fread(head, 1, 4, file.get()) != 4)
        return apng_load_nothing;
    uint32_t length = read_be32(head);
    if (length != 13)
        return apng_load_nothing;
    std::vector<uint8_t> ihdr(25);
    memcpy(ihdr.data(), head, 4);
    if (fread(ihdr.data() + 4, 1, 21, file.get()) != 21 || memcmp(ihdr.data() + 4, "IHDR", 4) != 0 ||
        !crc_holds(ihdr))
        return apng_load_nothing;
    const uint32_t W = read_be32(ihdr.data() + 8);
    const uint32_t H = read_be32(ihdr.data() + 12);
    if (W < 1 || W > max_canvas_side || H < 1 || H > max_canvas_side)
        return apng_load_nothing;
    const uint64_t canvas_bytes = uint64_t(W) * H * 4;
    if (canvas_bytes > apng_max_canvas_bytes)
        return apng_load_nothing;

    std::vector<uint8_t> raw(canvas_bytes);
    frame_target target;
    target.raw = raw.data();
    target.stride = size_t(W) * 4;
    target.width = W;
    target.height = H;
    std::vector<std::vector<uint8_t>> kept;
    frame_decoder decoder;
    if (!apng_decoder_start(decoder, &target, false, ihdr, kept))
        return apng_load_nothing;
    frame_data_meter meter;
    meter.start(ihdr);
    const uint8_t color_type = ihdr[17];

    // Every canvas starts fully transparent.
    std::vector<uint8_t> canvas(canvas_bytes, 0);
    uint32_t x0 = 0, y0 = 0, w0 = W, h0 = H;
    uint8_t dispose_op = 0, blend_op = 0;
    uint32_t delay_num = 1, delay_den = 10;
    bool has_image_data = false, animated = false, first_hidden = false;
    // What viewers refuse, falling back to the default image: a damaged
    // chunk that shapes a frame, a frame count other than the fcTL chunks',
    // a second acTL, fcTL and fdAT chunks out of sequence, acTL and fcTL
    // chunks of another length than theirs, frame data that do not inflate
    // to exactly the frame's rows, a default image in the animation that is
    // not the whole canvas, tRNS beside an alpha channel, a palette's tRNS
    // before the palette or longer than it, or a frame's index past the
    // palette. Such a file is not loaded at all, so it is never rewritten
    // into a clean animation.
    bool broken = false;
    uint32_t declared_frames = 0, frame_controls = 0, next_sequence = 0;
    // Reads and checks the sequence number at the start of an fcTL or fdAT.
    auto in_sequence = [&](const uint8_t* data) { return read_be32(data) == next_sequence++; };

    // Composes the decoded frame onto the canvas and appends it; false when
    // the memory bound or the frame limit is reached.
    auto append_frame = [&]() {
        if (frames->size() > apng_max_frames || uint64_t(frames->size() + 1) * canvas_bytes > apng_max_canvas_bytes)
            return false;
        compose_frame(canvas.data(), size_t(W) * 4, raw.data(), size_t(W) * 4, blend_op, x0, y0, w0, h0);
        loaded_frame f;
        f.width = W;
        f.height = H;
        f.delay_num = delay_num;
        f.delay_den = delay_den;
        f.pixels = canvas;
        frames->push_back(std::move(f));
        return true;
    };

    std::vector<uint8_t> chunk;
    uint32_t palette_entries = 0;  // of the PLTE read so far
    size_t kept_bytes = 0;
    uint64_t replayed_bytes = 0;
    for (;;) {
        uint8_t len_bytes[4];
        if (fread(len_bytes, 1, 4, file.get()) != 4)
            break;
        length = read_be32(len_bytes);
        if (length > max_chunk_length)
            break;
        chunk.resize(size_t(length) + 12);
        memcpy(chunk.data(), len_bytes, 4);
        if (fread(chunk.data() + 4, 1, size_t(length) + 8, file.get()) != size_t(length) + 8)
            break;
        const uint8_t* type = chunk.data() + 4;
        uint8_t* data = chunk.data() + 8;
        if (type[0] == 0 && type[1] == 0 && type[2] == 0 && type[3] == 0)
            break;
        if (crc_matters(type) && !crc_holds(chunk)) {
            broken = true;
            break;
        }

        if (memcmp(type, "acTL", 4) == 0 && !has_image_data && animated) {
            broken = true;
            break;
        }
        if (memcmp(type, "acTL", 4) == 0 && !has_image_data && !animated) {
            if (length != 8) {
                broken = true;
                break;
            }
            animated = true;
            first_hidden = true;
            declared_frames = read_be32(data);
            *num_plays = read_be32(data + 4);
            if (declared_frames == 0) {
                broken = true;
                break;
            }
            continue;
        }
        // Without an accepted acTL the file is a still image to every viewer:
        // an fcTL then counts as an unknown chunk, also before the IDAT.
        if (memcmp(type, "fcTL", 4) == 0 && animated) {
            if (length != 26 || !in_sequence(data) || ++frame_controls > declared_frames) {
                broken = true;
                break;
            }
            if (has_image_data) {
                if (!apng_decoder_finish(decoder))
                    break;
                if (!meter.whole()) {
                    broken = true;
                    break;
                }
                bool was_hidden = first_hidden && frames->empty();
                std::vector<uint8_t> next;
                if (dispose_op == 2)
                    next = canvas;
                if (!append_frame())
                    break;
                if (was_hidden) {
                    // The default image is not part of the animation: the
                    // first animation frame starts on a clear canvas.
                    next.assign(canvas_bytes, 0);
                } else if (dispose_op != 2) {
                    next = canvas;
                    if (dispose_op == 1)
                        for (uint32_t r = 0; r < h0; ++r)
                            memset(next.data() + (size_t(y0 + r) * W + x0) * 4, 0, size_t(w0) * 4);
                }
                canvas.swap(next);
            }
            uint32_t fw = read_be32(data + 4), fh = read_be32(data + 8);
            uint32_t fx = read_be32(data + 12), fy = read_be32(data + 16);
            uint8_t fd = data[24], fb = data[25];
            if (fw < 1 || fw > max_canvas_side || fh < 1 || fh > max_canvas_side || uint64_t(fx) + fw > W ||
                uint64_t(fy) + fh > H || fd > 2 || fb > 1)
                break;
            x0 = fx;
            y0 = fy;
            w0 = fw;
            h0 = fh;
            delay_num = (uint32_t(data[20]) << 8) | data[21];
            delay_den = (uint32_t(data[22]) << 8) | data[23];
            dispose_op = fd;
            blend_op = fb;
            if (has_image_data) {
                set_be32(ihdr.data() + 8, w0);
                set_be32(ihdr.data() + 12, h0);
                target.width = w0;
                target.height = h0;
                // A frame never sees the rows of the one before it.
                memset(raw.data(), 0, raw.size());
                replayed_bytes += kept_bytes;
                if (replayed_bytes > max_replayed_bytes || !apng_decoder_start(decoder, &target, true, ihdr, kept))
                    break;
                meter.start(ihdr);
            } else {
                // The default image is the first frame: it must fill the canvas.
                if (fx != 0 || fy != 0 || fw != W || fh != H) {
                    broken = true;
                    break;
                }
                first_hidden = false;
            }
            if (frames->size() == (first_hidden ? 1u : 0u)) {
                blend_op = 0;
                if (dispose_op == 2)
                    dispose_op = 1;
            }
            continue;
        }
        if (memcmp(type, "IDAT", 4) == 0) {
            meter.feed(data, length);
            if (!feed_frame_data(decoder, chunk.data(), chunk.size()))
                break;
            has_image_data = true;
            continue;
        }
        if (memcmp(type, "fdAT", 4) == 0 && animated) {
            // The sequence number must be there; the data may be empty.
            if (length < 4)
                break;
            if (!in_sequence(data)) {
                broken = true;
                break;
            }
            meter.feed(data + 4, length - 4);
            set_be32(chunk.data() + 4, length - 4);
            memcpy(chunk.data() + 8, "IDAT", 4);
            if (!feed_frame_data(decoder, chunk.data() + 4, size_t(length) + 8))
                break;
            continue;
        }
        if (memcmp(type, "IEND", 4) == 0) {
            if (animated && frame_controls != declared_frames)
                broken = true;
            else if (has_image_data && apng_decoder_finish(decoder)) {
                broken = !meter.whole();
                if (!broken)
                    append_frame();
            }
            break;
        }
        if (!is_letter(type[0]) || !is_letter(type[1]) || !is_letter(type[2]) || !is_letter(type[3]))
            break;
        if (has_image_data || !needed_by_decoder(type))
            continue;
        if (memcmp(type, "tRNS", 4) == 0 && (color_type == 4 || color_type == 6)) {
            broken = true;
            break;
        }
        // libpng ignores a palette's tRNS before the palette or longer than
        // it, showing opaque pixels; the still road refuses such a file.
        if (memcmp(type, "PLTE", 4) == 0)
            palette_entries = std::min<uint32_t>(length / 3, 1u << std::min<uint8_t>(ihdr[16], 8));
        if (memcmp(type, "tRNS", 4) == 0 && color_type == 3 && length > palette_entries) {
            broken = true;
            break;
        }
        kept_bytes += chunk.size();
        if (kept_bytes > max_kept_bytes || !feed(decoder, chunk.data(), chunk.size()))
            break;
        kept.push_back(chunk);
    }
    if (broken)
        frames->clear();
    if (frames->empty())
        return apng_load_nothing;
    return first_hidden ? apng_load_hidden_first : apng_load_all_animated;
}

int apng_decoder_feed(png_structp png, png_infop info, uint8_t* data, size_t length)
{
    if (!png || !info)
        return 1;
    return process_bytes(png, info, data, length) ? 0 : 1;
}
