// Frame-difference encoding: for each dispose operation that can apply, the
// rectangle of changed pixels is compressed in a fast trial with blend SOURCE
// and, where exact, with blend OVER; the smallest trial wins.

#include <cstring>

#include "apng_internal.h"
#include "zdeflate.h"

namespace {

// Finds, for each change of frame, the cheapest way to encode the next frame by trial compression.
// find_change_rect compares the canvas that a dispose operation would leave with the next frame
// and bounds the changed pixels. trial_compress_op then filters that rectangle's rows through
// filter_rect_rows and counts the compressed bytes in a stream whose output goes into a 64 KiB
// discard sink. choose_best_op picks the smallest valid result of six slots, where slot 2*d is
// dispose d with blend SOURCE and 2*d+1 the same with OVER. init_frame_diff must succeed first,
// and s->key must be set before any diff.
constexpr size_t sink_bytes = 1 << 16;

// A filtered byte's cost: its distance from zero as a signed value.
uint32_t byte_cost(uint8_t v) { return v < 128 ? v : 256 - v; }

// Cost of an unfiltered row; byte_cost maps 0x01 and 0xFF both to 1, so small signed residuals
// score low.
uint32_t row_cost(const uint8_t* row, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += byte_cost(row[i]);
    return sum;
}

int abs_int(int v) { return v < 0 ? -v : v; }

// PNG Paeth predictor, with a the left, b the upper and c the upper-left byte; the three distances
// are each neighbour's distance from a+b-c, and ties favour a, then b.
uint8_t paeth(int a, int b, int c)
{
    int pa = abs_int(b - c), pb = abs_int(a - c), pc = abs_int(a + b - 2 * c);
    if (pa <= pb && pa <= pc)
        return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

// Filters one row with type t into out, summing its cost; gives up (returning
// a cost above best) once the sum exceeds best after the first bpp bytes.
uint32_t filter_candidate(uint8_t* out, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, int t,
                          uint32_t best)
{
    // The early exit is checked before each byte after the first bpp (before every byte for type
    // 2), so a row that gives up is only partly written. The caller uses a row only when its cost
    // is below best, so a tie never replaces an earlier type.
    uint32_t sum = 0;
    auto add = [&](size_t i, uint8_t v) {
        out[i] = v;
        sum += byte_cost(v);
    };
    // head counts the bytes with no left neighbour: Sub keeps them raw, Average halves only the
    // upper byte, and Paeth predicts them from the upper byte.
    const size_t head = bpp < n ? bpp : n;
    switch (t) {
    case 1:
        for (size_t i = 0; i < head; ++i)
            add(i, cur[i]);
        for (size_t i = head; i < n; ++i) {
            if (sum > best)
                return sum;
            add(i, uint8_t(cur[i] - cur[i - bpp]));
        }
        break;
    case 2:
        for (size_t i = 0; i < n; ++i) {
            if (sum > best)
                return sum;
            add(i, uint8_t(cur[i] - prev[i]));
        }
        break;
    case 3:
        for (size_t i = 0; i < head; ++i)
            add(i, uint8_t(cur[i] - prev[i] / 2));
        for (size_t i = head; i < n; ++i) {
            if (sum > best)
                return sum;
            // Average floors the mean: left 10 and up 21 predict 15, so a byte of 20 is stored as
            // 5.
            add(i, uint8_t(cur[i] - (unsigned(cur[i - bpp]) + prev[i]) / 2));
        }
        break;
    case 4:
        for (size_t i = 0; i < head; ++i)
            add(i, uint8_t(cur[i] - prev[i]));
        for (size_t i = head; i < n; ++i) {
            if (sum > best)
                return sum;
            add(i, uint8_t(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp])));
        }
        break;
    default:
        break;
    }
    return sum;
}

// Feeds bytes to a trial stream whose output is thrown away as it comes:
// total_out keeps the count.
bool stream_feed(frame_diff_state* s, z_stream* z, const uint8_t* data, size_t size, int flush)
{
    // The sink is reset whenever it is full, so output bytes are overwritten and only total_out
    // matters. With Z_NO_FLUSH the loop returns once all input is taken, and with Z_FINISH once
    // the stream ends; false leaves the trial without a size.
    z->next_in = const_cast<uint8_t*>(data);
    z->avail_in = uInt(size);
    for (;;) {
        if (z->avail_out == 0) {
            z->next_out = s->sink.data();
            z->avail_out = uInt(s->sink.size());
        }
        int rc = deflate(z, flush);
        if (rc == Z_STREAM_END)
            return true;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return false;
        if (flush == Z_NO_FLUSH && z->avail_in == 0)
            return true;
        if (rc == Z_BUF_ERROR && z->avail_out != 0)
            return false;  // no progress possible although there is room
    }
}

}  // namespace

// Only streams whose initialisation succeeded are ended, so a state whose init failed halfway is
// torn down too.
frame_diff_state::~frame_diff_state()
{
    if (a_ready)
        deflateEnd(&stream_a);
    if (b_ready)
        deflateEnd(&stream_b);
}

// alpha maps a one-byte pixel to its alpha for find_change_rect and is opaque by default. Grey and
// RGB keys take the low byte of each 16-bit tRNS sample, and only grey marks its alpha table. A
// palette key is the first in-range index with alpha 0; without one there is no key, so neither
// OVER nor BACKGROUND can be used.
transparent_key derive_transparent_key(const apng_frame& first)
{
    transparent_key k;
    memset(k.alpha, 255, sizeof k.alpha);
    switch (first.color_type) {
    case 0:
        if (first.trns_count != 0) {
            k.exists = true;
            k.bytes[0] = first.trns[1];
            k.alpha[first.trns[1]] = 0;
        }
        break;
    case 2:
        if (first.trns_count != 0) {
            k.exists = true;
            k.bytes[0] = first.trns[1];
            k.bytes[1] = first.trns[3];
            k.bytes[2] = first.trns[5];
        }
        break;
    case 3:
        for (int i = 0; i < first.trns_count && i < 256; ++i)
            k.alpha[i] = first.trns[i];
        for (int i = 0; i < first.trns_count && i < first.palette_count; ++i) {
            if (first.trns[i] == 0) {
                k.exists = true;
                k.bytes[0] = uint8_t(i);
                break;
            }
        }
        break;
    default:  // alpha channel: the all-zero pixel
        k.exists = true;
        break;
    }
    return k;
}

bool init_frame_diff(frame_diff_state* s, uint32_t width, uint32_t height, uint32_t bpp,
                     const apng_write_options& options)
{
    s->width = width;
    s->height = height;
    s->bpp = bpp;
    s->use_filters = options.use_filters;
    s->average_only = options.average_only;
    s->keep_transparent_colors = options.keep_transparent_colors;
    s->sink.assign(sink_bytes, 0);
    // Byte 0 of each scratch row is preset to its filter type, so a chosen row is copied or fed
    // whole; width*bpp+1 bytes fit any rectangle.
    for (int t = 0; t < 5; ++t) {
        s->rows[t].assign(size_t(width) * bpp + 1, 0);
        s->rows[t][0] = uint8_t(t);
    }
    for (frame_op& op : s->ops)
        op = frame_op();
    s->stream_a = z_stream();
    s->stream_b = z_stream();
    // Both trial streams use level 2 with a 32 KiB window; the one for filtered rows uses
    // Z_FILTERED, and if either fails to start the whole init fails.
    s->a_ready = deflateInit2_(&s->stream_a, 2, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY, ZDEFLATE_VERSION,
                               int(sizeof(z_stream))) == Z_OK;
    s->b_ready = deflateInit2_(&s->stream_b, 2, Z_DEFLATED, 15, 8, Z_FILTERED, ZDEFLATE_VERSION,
                               int(sizeof(z_stream))) == Z_OK;
    return s->a_ready && s->b_ready;
}

bool filter_rect_rows(frame_diff_state* s, const uint8_t* image, size_t x_bytes, size_t row_bytes, uint32_t y,
                      uint32_t h, uint8_t* out)
{
    const size_t stride = size_t(s->width) * s->bpp;
    const size_t bpp = s->bpp;
    z_stream* z = s->use_filters ? &s->stream_b : &s->stream_a;
    for (uint32_t r = 0; r < h; ++r) {
        const uint8_t* cur = image + size_t(y + r) * stride + x_bytes;
        // prev is the row above inside the rectangle, so the rectangle's first row is filtered as
        // a top row even when y > 0, and types 2 to 4 are skipped there.
        const uint8_t* prev = r > 0 ? cur - stride : nullptr;
        memcpy(s->rows[0].data() + 1, cur, row_bytes);
        int best = 0;
        if (s->use_filters) {
            uint32_t best_cost = row_cost(cur, row_bytes);
            // With average_only, only Average is tried against the unfiltered row.
            const int first = s->average_only ? 3 : 1, last = s->average_only ? 3 : 4;
            for (int t = first; t <= last; ++t) {
                if (t >= 2 && !prev)
                    continue;
                uint32_t cost = filter_candidate(s->rows[t].data() + 1, cur, prev, row_bytes, bpp, t, best_cost);
                if (cost < best_cost) {
                    best_cost = cost;
                    best = t;
                }
            }
        }
        const uint8_t* chosen = s->rows[best].data();
        // With out set, the chosen rows are copied out, filter byte first, and no stream is
        // touched; otherwise they go to the trial stream.
        if (out) {
            memcpy(out, chosen, row_bytes + 1);
            out += row_bytes + 1;
        } else if (!stream_feed(s, z, chosen, row_bytes + 1, Z_NO_FLUSH)) {
            return false;
        }
    }
    return true;
}

void trial_compress_op(frame_diff_state* s, const uint8_t* image, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       int k)
{
    // Output starts at the sink, and total_out after Z_FINISH is the trial size.
    z_stream* z = s->use_filters ? &s->stream_b : &s->stream_a;
    z->data_type = Z_BINARY;
    z->next_out = s->sink.data();
    z->avail_out = uInt(s->sink.size());
    bool ok = filter_rect_rows(s, image, size_t(x) * s->bpp, size_t(w) * s->bpp, y, h, nullptr) &&
              stream_feed(s, z, nullptr, 0, Z_FINISH);
    frame_op& op = s->ops[k];
    op.image = image;
    op.size = z->total_out;
    op.x = x;
    op.y = y;
    op.w = w;
    op.h = h;
    op.valid = ok;  // a failed trial has no size and never wins
    op.filtered = s->use_filters != 0;
    // Both streams are reset so each trial starts a fresh stream with total_out at zero.
    deflateReset(&s->stream_a);
    deflateReset(&s->stream_b);
}

// canvas is what would be shown before next under dispose d; over_image gets the key at unchanged
// pixels and next's pixels everywhere else.
void find_change_rect(frame_diff_state* s, const uint8_t* canvas, const uint8_t* next, uint8_t* over_image, int d)
{
    const uint32_t W = s->width, H = s->height, bpp = s->bpp;
    const transparent_key& key = s->key;
    const bool keep = s->keep_transparent_colors != 0;
    bool over_possible = key.exists;
    uint32_t min_x = W, max_x = 0, min_y = H, max_y = 0;
    bool any = false;
    for (uint32_t yy = 0; yy < H; ++yy) {
        const uint8_t* c = canvas + size_t(yy) * W * bpp;
        const uint8_t* f = next + size_t(yy) * W * bpp;
        uint8_t* o = over_image + size_t(yy) * W * bpp;
        for (uint32_t xx = 0; xx < W; ++xx, c += bpp, f += bpp, o += bpp) {
            bool changed;
            uint8_t alpha;  // of the next frame's pixel
            switch (bpp) {
            case 1:
                changed = c[0] != f[0];
                alpha = key.alpha[f[0]];
                break;
            case 2:
                // With an alpha channel, two pixels that are both fully transparent count as
                // unchanged whatever their colour, unless transparent colours must be kept.
                changed = (c[0] != f[0] || c[1] != f[1]) && (keep || c[1] != 0 || f[1] != 0);
                alpha = f[1];
                break;
            case 3:
                changed = c[0] != f[0] || c[1] != f[1] || c[2] != f[2];
                // RGB has no alpha channel: only an exact match to the key counts as transparent.
                alpha = key.exists && memcmp(f, key.bytes, 3) == 0 ? 0 : 255;
                break;
            default:
                changed = memcmp(c, f, 4) != 0 && (keep || c[3] != 0 || f[3] != 0);
                alpha = f[3];
                break;
            }
            if (!changed) {
                memcpy(o, key.bytes, bpp);  // the key, all zero for alpha types
                continue;
            }
            memcpy(o, f, bpp);
            // OVER would blend a pixel that is not fully opaque with what lies below.
            if (alpha != 255)
                over_possible = false;
            any = true;
            if (xx < min_x)
                min_x = xx;
            if (xx > max_x)
                max_x = xx;
            if (yy < min_y)
                min_y = yy;
            if (yy > max_y)
                max_y = yy;
        }
    }
    // With no change, a 1x1 rectangle at the origin is still encoded so the frame still has data.
    // Changes at (3,2) and (5,4) give x 3, y 2, w 3 and h 3.
    uint32_t x = 0, y = 0, w = 1, h = 1;
    if (any) {
        x = min_x;
        y = min_y;
        w = max_x - min_x + 1;
        h = max_y - min_y + 1;
    }
    trial_compress_op(s, next, x, y, w, h, 2 * d);
    // OVER needs a key and fully opaque changed pixels; then the key-filled unchanged pixels let
    // the canvas show through exactly.
    if (over_possible)
        trial_compress_op(s, over_image, x, y, w, h, 2 * d + 1);
}

// A later slot wins only with a strictly smaller size, so ties keep the lower index, and 0 is
// returned when no slot is valid.
int choose_best_op(const frame_diff_state& s)
{
    int best = 0;
    for (int k = 1; k < 6; ++k)
        if (s.ops[k].valid && (!s.ops[best].valid || s.ops[k].size < s.ops[best].size))
            best = k;
    return best;
}

// Fills the rectangle with the key pixel, which the writer takes as the result of dispose
// BACKGROUND on that area.
void clear_to_key(const frame_diff_state& s, uint8_t* image, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    const size_t stride = size_t(s.width) * s.bpp;
    for (uint32_t r = 0; r < h; ++r) {
        uint8_t* p = image + size_t(y + r) * stride + size_t(x) * s.bpp;
        for (uint32_t i = 0; i < w; ++i, p += s.bpp)
            memcpy(p, s.key.bytes, s.bpp);
    }
}
