// Filter type bytes of the scanlines of an encoded PNG, per interlace pass and
// per image row, so an encode can be repeated with the same filters.
#include <zlib.h>

#include "chunk_walk.h"
#include "filter_types.h"
#include "mirtpng.h"
#include "memory_failures.h"

namespace {

struct inflate_stream {
    z_stream zs{};
    bool open = false;
    inflate_stream()
    {
        zs.zalloc = noting_zalloc;
        zs.zfree = noting_zfree;
    }
    ~inflate_stream()
    {
        if (open) inflateEnd(&zs);
    }
};

// Walks the scanline starts of the filtered stream in order, pass by pass,
// without listing them (a hostile header may claim 2^28 rows).
struct scanline_cursor {
    unsigned w = 0, h = 0;
    const MirtPNGColorMode* mode = nullptr;
    bool interlaced = false;
    unsigned pass = 0;        // list index
    unsigned row = 0;         // scanline within the pass
    unsigned pass_rows = 0;
    uint64_t step = 0;        // bytes per scanline of the pass, filter byte included
    uint64_t position = 0;    // start of the current scanline
    bool done = false;

    void start_pass()
    {
        while (true) {
            if (pass >= (interlaced ? 7u : 1u)) {
                done = true;
                return;
            }
            unsigned pw = w, ph = h;
            if (interlaced) {
                pw = (w + MIRTPNG_ADAM7_DX[pass] - MIRTPNG_ADAM7_IX[pass] - 1) / MIRTPNG_ADAM7_DX[pass];
                ph = (h + MIRTPNG_ADAM7_DY[pass] - MIRTPNG_ADAM7_IY[pass] - 1) / MIRTPNG_ADAM7_DY[pass];
            }
            if (pw != 0 && ph != 0) {
                pass_rows = ph;
                row = 0;
                step = mirtpng_get_raw_size(pw, 1, mode) + 1;
                return;
            }
            ++pass;  // an empty pass has no scanlines
        }
    }
    void advance()
    {
        position += step;
        if (++row == pass_rows) {
            ++pass;
            start_pass();
        }
    }
};

// Joins the IDAT data; false for a malformed chunk walk.
bool join_idat(std::vector<uint8_t>* idat, const std::vector<uint8_t>& png)
{
    const chunk_walk_result r = walk_png_chunks(png.data(), png.size(), [&](const MirtPNGChunkRef& c) {
        if (mirtpng_chunk_type_equals(c.chunk, "IDAT")) idat->insert(idat->end(), c.chunk + 8, c.chunk + 8 + c.length);
        return true;
    });
    // A cut chunk after the image data ends the walk.
    if (r.end == chunk_walk_end::broken) return r.last.named && !mirtpng_chunk_type_equals(r.last.chunk, "IDAT");
    return true;
}

}  // namespace

uint8_t read_pass_filter_types(std::vector<std::vector<uint8_t>>* passes, const std::vector<uint8_t>& png)
{
    unsigned w = 0, h = 0;
    mirtpng::State state;
    if (mirtpng_inspect(&w, &h, &state, png.data(), png.size()) != 0) return 1;
    if (uint64_t{w} * h > MIRTPNG_MAX_PIXELS) return 1;

    std::vector<uint8_t> idat;
    if (!join_idat(&idat, png)) return 1;

    scanline_cursor cursor;
    cursor.w = w;
    cursor.h = h;
    cursor.mode = &state.info_png.color;
    cursor.interlaced = state.info_png.interlace_method != 0;
    cursor.start_pass();
    const size_t list_count = state.info_png.interlace_method == 0 ? 1 : 7;
    std::vector<std::vector<uint8_t>> lists(list_count);

    // Inflate in pieces and pick the first byte of every scanline as it goes
    // by: memory stays bounded whatever the stream claims to hold. The stream
    // must check (zlib verifies the Adler-32) and not run past the scanlines.
    inflate_stream stream;
    if (inflateInit(&stream.zs) != Z_OK) return 1;
    stream.open = true;
    if (idat.size() > UINT32_MAX) return 1;
    stream.zs.next_in = idat.data();
    stream.zs.avail_in = static_cast<uInt>(idat.size());
    unsigned char piece[65536];
    uint64_t produced = 0;
    for (;;) {
        stream.zs.next_out = piece;
        stream.zs.avail_out = sizeof piece;
        const int ret = inflate(&stream.zs, Z_NO_FLUSH);
        const uint64_t got = sizeof piece - stream.zs.avail_out;
        while (!cursor.done && cursor.position < produced + got) {
            lists[cursor.pass].push_back(piece[cursor.position - produced]);
            cursor.advance();
        }
        produced += got;
        // Data beyond the last scanline: not a stream this header describes.
        if (cursor.done && produced > cursor.position) return 1;
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK) return 1;  // includes a truncated stream (Z_BUF_ERROR)
    }
    *passes = std::move(lists);
    return 0;
}

uint8_t read_row_filter_types(std::vector<uint8_t>* rows, const std::vector<uint8_t>& png, uint32_t row_count)
{
    std::vector<std::vector<uint8_t>> passes;
    if (read_pass_filter_types(&passes, png) != 0) return 1;
    if (passes.size() == 1) {
        // Every row needs its type: a short stream gives no usable list.
        if (passes[0].size() < row_count) return 1;
        rows->insert(rows->end(), passes[0].begin(), passes[0].begin() + row_count);
        return 0;
    }
    // Pass 7 holds the odd rows at full width, pass 6 the even rows at the
    // odd columns; a one-pixel-wide image has no pass 6 and fails.
    const std::vector<uint8_t>& even = passes[5];
    const std::vector<uint8_t>& odd = passes[6];
    if (even.size() < (uint64_t{row_count} + 1) / 2 || odd.size() < row_count / 2) return 1;
    for (uint32_t i = 0; i < row_count; ++i) rows->push_back((i & 1) ? odd[i / 2] : even[i / 2]);
    return 0;
}
