// Counting the symbols a sequential transcode of a stream would code.
#include "scan_symbols.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "jpeg_limits.h"
#include "jpeg_segments.h"
#include "jpeg_trap.h"
#include "optimal_huffman.h"

namespace {

// Coefficients of a block in the order a scan codes them.
constexpr uint8_t zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
static_assert(sizeof(zigzag) == 64, "one entry a coefficient");

// Bits of a coefficient's magnitude: the size category a scan codes.
unsigned magnitude_bits(int v)
{
    // Negated as unsigned: the most negative int has no positive counterpart.
    const unsigned a = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    return a == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(a));
}

// For each byte of a block's nonzero mask in natural order (8 coefficients
// a byte), the same coefficients' bits in scan order.
struct scan_order_bits {
    uint64_t of_byte[8][256];
};

const scan_order_bits& scan_order()
{
    // Built once; read-only afterwards, so any thread may read it.
    static const scan_order_bits table = [] {
        scan_order_bits t{};
        int position[64] = {};
        for (int k = 0; k < 64; ++k) position[zigzag[k]] = k;
        for (int b = 0; b < 8; ++b) {
            for (int v = 0; v < 256; ++v) {
                for (int bit = 0; bit < 8; ++bit) {
                    if (v & (1 << bit)) t.of_byte[b][v] |= uint64_t{1} << position[8 * b + bit];
                }
            }
        }
        return t;
    }();
    return table;
}

// One bit a nonzero coefficient of the block, in natural order.
uint64_t nonzero_mask(const JCOEF* block)
{
#if defined(__SSE2__)
    uint64_t mask = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8));
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        mask |= uint64_t{static_cast<uint16_t>(~_mm_movemask_epi8(zeros))} << i;
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= uint64_t{block[i] != 0} << i;
    return mask;
#endif
}

}  // namespace

namespace {

// Counts one block's symbols into DC counts by size (16 at least) and AC
// counts by run and size (256 at least), its DC difference taken from
// *previous_dc.
void count_block_symbols(const JCOEF* block, int* previous_dc, uint64_t* dc, uint64_t* ac, uint64_t* extra_bits)
{
    const scan_order_bits& order = scan_order();
    const unsigned dc_bits = std::min(magnitude_bits(block[0] - *previous_dc), 15u);
    *previous_dc = block[0];
    ++dc[dc_bits];
    *extra_bits += dc_bits;
    const uint64_t natural = nonzero_mask(block);
    // The nonzero AC coefficients in scan order, one bit each.
    uint64_t nonzero = 0;
    for (int byte = 0; byte < 8; ++byte) nonzero |= order.of_byte[byte][(natural >> (8 * byte)) & 0xFF];
    nonzero &= ~uint64_t{1};
    int last = 0;
    while (nonzero != 0) {
        const int k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        unsigned run = static_cast<unsigned>(k - last - 1);
        last = k;
        ac[0xF0] += run >> 4;  // a run of 16 zeros each
        run &= 15;
        const unsigned bits = std::min(magnitude_bits(block[zigzag[k]]), 15u);
        ++ac[(run << 4) | bits];
        *extra_bits += bits;
    }
    if (last < 63) ++ac[0];  // end of block
}

}  // namespace

void count_coefficient_symbols(jpeg_decompress_struct* c, const jpeg_component_info* components, int count,
                               jvirt_barray_ptr* arrays, symbol_counts* n)
{
    for (int ci = 0; ci < count; ++ci) {
        const int table = ci == 0 ? 0 : 1;
        const jpeg_component_info& info = components[ci];
        int previous_dc = 0;
        for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
            JBLOCKARRAY b = c->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(c), arrays[ci], row, 1, FALSE);
            for (JDIMENSION x = 0; x < info.width_in_blocks; ++x)
                count_block_symbols(b[0][x], &previous_dc, n->dc[table], n->ac[table], &n->extra_bits);
        }
    }
}

namespace {

// ---------------------------------------------------------------------------
// A stream with one sequential scan, read symbol by symbol.

// A Huffman table for decoding: codes of up to 9 bits by lookup, longer ones
// by length.
struct decode_table {
    bool defined;
    uint8_t fast_length[512];  // 0: longer than 9 bits
    uint8_t fast_symbol[512];
    int32_t max_code[18];      // largest code of each length, -1 for none
    int32_t first_index[17];   // index in `symbols` of each length's first code
    int32_t first_code[17];
    uint8_t symbols[256];
};

// Builds the table from a DHT payload's counts and symbols. False for
// counts that do not make a prefix code.
bool build_decode_table(const uint8_t* counts, const uint8_t* symbols, size_t total, decode_table* t)
{
    std::memset(t, 0, sizeof *t);
    std::memcpy(t->symbols, symbols, total);
    int32_t code = 0;
    int32_t index = 0;
    for (int length = 1; length <= 16; ++length) {
        const int count = counts[length - 1];
        t->first_index[length] = index;
        t->first_code[length] = code;
        for (int i = 0; i < count; ++i, ++index, ++code) {
            if (code >= (1 << length)) return false;
            if (length <= 9) {
                const int shift = 9 - length;
                for (int fill = 0; fill < (1 << shift); ++fill) {
                    t->fast_length[(code << shift) | fill] = static_cast<uint8_t>(length);
                    t->fast_symbol[(code << shift) | fill] = symbols[index];
                }
            }
        }
        t->max_code[length] = count > 0 ? code - 1 : -1;
        code <<= 1;
    }
    t->max_code[17] = 0x7FFFFFFF;
    t->defined = true;
    return true;
}

// Reads the bits of one scan's entropy-coded data: stuffed zero bytes are
// dropped, and a marker ends the bits (zeros follow) until the reader moves
// past a restart marker. Fill bytes (0xFF) may stand before either, as the
// library reads them.
struct bit_reader {
    const uint8_t* at;
    const uint8_t* end;
    uint64_t buffer;
    int count;
    bool at_marker;
    uint32_t zeros_added;  // bytes made up past a marker or the end

    void fill()
    {
        while (count <= 56) {
            unsigned byte = 0;
            if (at_marker || at >= end) ++zeros_added;
            if (!at_marker && at < end) {
                if (*at != 0xFF) {
                    byte = *at++;
                } else {
                    while (at + 1 < end && at[1] == 0xFF) ++at;  // fill bytes
                    if (at + 1 < end && at[1] == 0x00) {
                        byte = 0xFF;
                        at += 2;
                    } else {
                        at_marker = true;  // `at` stays on the marker's 0xFF
                        ++zeros_added;
                    }
                }
            }
            buffer |= uint64_t{byte} << (56 - count);
            count += 8;
        }
    }
    unsigned peek(int n)
    {
        if (count < n) fill();
        return static_cast<unsigned>(buffer >> (64 - n));
    }
    void skip(int n)
    {
        buffer <<= n;
        count -= n;
    }
    unsigned take(int n)
    {
        if (n == 0) return 0;
        const unsigned v = peek(n);
        skip(n);
        return v;
    }
    // Past the restart marker that ends an interval, the padding bits
    // before it dropped: false when no restart marker stands there. The
    // reader never reads past a marker, so `at` is at it.
    bool restart()
    {
        buffer = 0;
        count = 0;
        zeros_added = 0;
        if (at + 1 >= end || at[0] != 0xFF || at[1] < 0xD0 || at[1] > 0xD7) return false;
        at += 2;
        at_marker = false;
        return true;
    }
};

// One symbol; -1 for a code no table holds.
int decode_symbol(bit_reader* r, const decode_table& t)
{
    const unsigned look = r->peek(9);
    const int length = t.fast_length[look];
    if (length != 0) {
        r->skip(length);
        return t.fast_symbol[look];
    }
    const unsigned bits = r->peek(16);
    for (int l = 10; l <= 16; ++l) {
        const int32_t code = static_cast<int32_t>(bits >> (16 - l));
        if (code <= t.max_code[l]) {
            r->skip(l);
            const int32_t index = t.first_index[l] + code - t.first_code[l];
            return index >= 0 && index < 256 ? t.symbols[index] : -1;
        }
    }
    return -1;
}

// A coded difference of `bits` bits (at most 16) as a signed value.
int extend(unsigned v, unsigned bits)
{
    return bits == 0 ? 0 : (v < (1u << (bits - 1)) ? int(v) - int((1u << bits) - 1) : int(v));
}

// A DC value as the library's 16-bit coefficient holds it. A stream may add
// differences without bound (each up to 2047, so past 32 bits after about a
// million blocks); the library keeps what fits its coefficient, and a
// transcode predicts from that.
int as_coefficient(int v)
{
    const unsigned low = static_cast<unsigned>(v) & 0xFFFFu;
    return low >= 0x8000u ? int(low) - 0x10000 : int(low);
}

struct scan_component {
    int index;  // in the frame, for the count tables: 0 luma, else chroma
    int h, v;
    int dc_table, ac_table;
    uint32_t width_in_blocks, height_in_blocks;
};

// The frame and its single scan, from the segments before the scan's data.
struct scan_plan {
    int components;
    scan_component component[4];
    uint32_t mcus_across, mcus_down;
    uint32_t restart_interval;
    decode_table dc[4], ac[4];
    size_t data_at;
};

bool read_scan_plan(const uint8_t* data, size_t size, scan_plan* p)
{
    std::memset(p, 0, sizeof *p);
    bool frame = false, broken = false;
    int frame_components = 0, hmax = 1, vmax = 1;
    uint32_t width = 0, height = 0;
    struct frame_component {
        int id, h, v;
    } fc[4] = {};
    walk_jpeg_segments(data, size, [&](const jpeg_marker_segment& m) {
        const uint8_t* s = data + m.at + 4;
        const size_t length = m.length >= 4 ? m.length - 4 : 0;
        if (m.marker == 0xC0 || m.marker == 0xC1) {
            if (frame || length < 6 || s[0] != 8) return !(broken = true);
            frame = true;
            height = (uint32_t{s[1]} << 8) | s[2];
            width = (uint32_t{s[3]} << 8) | s[4];
            frame_components = s[5];
            if (frame_components < 1 || frame_components > 4 || length < 6 + 3 * size_t(frame_components) ||
                width == 0 || height == 0) {
                return !(broken = true);
            }
            for (int c = 0; c < frame_components; ++c) {
                fc[c] = {s[6 + 3 * c], s[7 + 3 * c] >> 4, s[7 + 3 * c] & 15};
                if (fc[c].h < 1 || fc[c].h > 4 || fc[c].v < 1 || fc[c].v > 4) return !(broken = true);
                hmax = std::max(hmax, fc[c].h);
                vmax = std::max(vmax, fc[c].v);
            }
        } else if (m.marker >= 0xC2 && m.marker <= 0xCF && m.marker != 0xC4 && m.marker != 0xC8 &&
                   m.marker != 0xCC) {
            return !(broken = true);  // progressive, lossless or arithmetic
        } else if (m.marker == 0xC4) {
            size_t at = 0;
            while (at < length) {
                if (length - at < 17) return !(broken = true);
                const int table_class = s[at] >> 4, id = s[at] & 15;
                size_t total = 0;
                for (int i = 1; i <= 16; ++i) total += s[at + i];
                if (table_class > 1 || id > 3 || total > 256 || length - at - 17 < total) return !(broken = true);
                decode_table* t = table_class == 0 ? &p->dc[id] : &p->ac[id];
                if (!build_decode_table(s + at + 1, s + at + 17, total, t)) return !(broken = true);
                at += 17 + total;
            }
        } else if (m.marker == 0xDD) {
            if (length < 2) return !(broken = true);
            p->restart_interval = (uint32_t{s[0]} << 8) | s[1];
        } else if (m.marker == 0xDA) {
            if (!frame || length < 1 || s[0] != frame_components || length < 4 + 2 * size_t(s[0])) {
                return !(broken = true);
            }
            p->components = s[0];
            for (int i = 0; i < p->components; ++i) {
                int c = 0;
                while (c < frame_components && fc[c].id != s[1 + 2 * i]) ++c;
                if (c == frame_components) return !(broken = true);
                scan_component& sc = p->component[i];
                sc.index = c;
                sc.h = fc[c].h;
                sc.v = fc[c].v;
                sc.dc_table = s[2 + 2 * i] >> 4;
                sc.ac_table = s[2 + 2 * i] & 15;
                if (sc.dc_table > 3 || sc.ac_table > 3 || !p->dc[sc.dc_table].defined ||
                    !p->ac[sc.ac_table].defined) {
                    return !(broken = true);
                }
                const uint64_t w = (uint64_t{width} * sc.h + hmax - 1) / hmax;
                const uint64_t h = (uint64_t{height} * sc.v + vmax - 1) / vmax;
                sc.width_in_blocks = static_cast<uint32_t>((w + 7) / 8);
                sc.height_in_blocks = static_cast<uint32_t>((h + 7) / 8);
            }
            // Spectral selection and approximation of a sequential scan.
            const uint8_t* tail = s + 1 + 2 * p->components;
            if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return !(broken = true);
            p->data_at = m.at + m.length;
            return false;
        }
        return true;
    });
    if (broken || p->data_at == 0) return false;
    if (p->components == 1) {
        // A scan of one component codes its blocks row by row, one at a time.
        p->component[0].h = p->component[0].v = 1;
        p->mcus_across = p->component[0].width_in_blocks;
        p->mcus_down = p->component[0].height_in_blocks;
    } else {
        p->mcus_across = (width + 8 * hmax - 1) / (8 * hmax);
        p->mcus_down = (height + 8 * vmax - 1) / (8 * vmax);
    }
    return true;
}

// Reads every block of the single scan. False for data that do not decode.
bool count_scan_symbols(const uint8_t* data, size_t size, const scan_plan& p, symbol_counts* n)
{
    bit_reader r{data + p.data_at, data + size, 0, 0, false, 0};
    // DC values, 16 bits each: their sums and differences stay within an int.
    int dc[4] = {};        // the scan's predictions, reset at each restart
    int previous[4] = {};  // each component's last DC value: a transcode's prediction
    uint32_t left_in_interval = p.restart_interval;
    for (uint32_t my = 0; my < p.mcus_down; ++my) {
        // Data that ran out long before the picture did.
        if (r.zeros_added > 16) return false;
        for (uint32_t mx = 0; mx < p.mcus_across; ++mx) {
            if (p.restart_interval != 0) {
                if (left_in_interval == 0) {
                    if (!r.restart()) return false;
                    std::memset(dc, 0, sizeof dc);
                    left_in_interval = p.restart_interval;
                }
                --left_in_interval;
            }
            for (int i = 0; i < p.components; ++i) {
                const scan_component& c = p.component[i];
                const int table = c.index == 0 ? 0 : 1;
                for (int b = 0; b < c.h * c.v; ++b) {
                    const int s = decode_symbol(&r, p.dc[c.dc_table]);
                    if (s < 0 || s > 11) return false;
                    dc[i] = as_coefficient(dc[i] + extend(r.take(s), static_cast<unsigned>(s)));
                    const unsigned dc_bits = std::min(magnitude_bits(dc[i] - previous[i]), 15u);
                    previous[i] = dc[i];
                    ++n->dc[table][dc_bits];
                    n->extra_bits += dc_bits;
                    // Zeros are counted as a transcode codes them, from the
                    // positions of the nonzero coefficients: a scan may code
                    // trailing zeros by runs of 16 where a transcode ends the
                    // block.
                    int last = 0;  // the last nonzero coefficient, 0 for none
                    for (int k = 1; k < 64;) {
                        const int rs = decode_symbol(&r, p.ac[c.ac_table]);
                        if (rs < 0) return false;
                        const int run = rs >> 4, bits = rs & 15;
                        if (bits == 0) {
                            if (run != 15) break;  // end of block
                            k += 16;
                            continue;
                        }
                        k += run;
                        if (k > 63) return false;
                        (void)r.take(bits);
                        const unsigned zeros = static_cast<unsigned>(k - last - 1);
                        n->ac[table][0xF0] += zeros >> 4;
                        ++n->ac[table][((zeros & 15) << 4) | static_cast<unsigned>(bits)];
                        n->extra_bits += static_cast<unsigned>(bits);
                        last = k++;
                    }
                    if (last < 63) ++n->ac[table][0];  // end of block
                }
            }
        }
    }
    return true;
}

// Bits no prefix code of these symbol counts goes below: their entropy,
// and one bit a symbol.
double code_bits(const uint64_t* counts, size_t size)
{
    uint64_t total = 0;
    for (size_t i = 0; i < size; ++i) total += counts[i];
    double bits = 0;
    for (size_t i = 0; i < size; ++i) {
        if (counts[i] != 0) bits += double(counts[i]) * std::log2(double(total) / double(counts[i]));
    }
    return std::max(bits, double(total));
}

// ---------------------------------------------------------------------------
// Any other stream, read through the library.

struct count_state {
    jpeg_error_trap trap;
    jpeg_decompress_struct source;
    jpeg_progress_mgr progress;
};

struct count_state_deleter {
    void operator()(count_state* s) const
    {
        jpeg_destroy_decompress(&s->source);
        delete s;
    }
};

// Reads the coefficients of the stream and counts their symbols. False
// after a library error or a warning. Plain data only across setjmp.
bool read_symbol_counts(count_state* s, const uint8_t* data, size_t size, symbol_counts* n)
{
    s->source.err = prepare_jpeg_error_trap(&s->trap);
    if (setjmp(s->trap.recovery_point)) return false;
    open_jpeg_header(&s->source, data, size, &s->progress, kept_app_segments::none);
    if (!jpeg_frame_is_acceptable(&s->source, size)) return false;
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&s->source);
    if (s->trap.manager.num_warnings > 0) return false;
    count_coefficient_symbols(&s->source, s->source.comp_info, s->source.num_components, arrays, n);
    return true;
}

}  // namespace

uint64_t least_coded_bytes(const symbol_counts& n)
{
    double bits = double(n.extra_bits);
    for (int t = 0; t < 2; ++t) bits += code_bits(n.dc[t], 16) + code_bits(n.ac[t], 256);
    // The counts may take DC differences in another order than the scan
    // does, and an optimised code lies above this least: two parts in a
    // hundred are left for the one, nothing is claimed of the other.
    return static_cast<uint64_t>(bits / 8 * 0.98);
}

bool count_sequential_symbols(const uint8_t* data, size_t size, symbol_counts* n)
{
    std::memset(n, 0, sizeof *n);
    std::unique_ptr<scan_plan> plan(new scan_plan);
    if (read_scan_plan(data, size, plan.get())) {
        if (count_scan_symbols(data, size, *plan, n)) return true;
        std::memset(n, 0, sizeof *n);
    }
    std::unique_ptr<count_state, count_state_deleter> s(new count_state);
    std::memset(s.get(), 0, sizeof(count_state));
    return read_symbol_counts(s.get(), data, size, n);
}

namespace {

// Bits the counted symbols take under the code the encoder builds for them,
// and the code's table in a DHT segment.
void coded_bits(const uint64_t* counts, uint64_t* bits, uint64_t* table_bytes)
{
    huffman_code code;
    build_optimal_huffman_code(counts, &code);
    int at = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < code.bits[length]; ++i, ++at) *bits += counts[code.symbols[at]] * uint64_t(length);
    }
    // Class and number, 16 counts, the symbols.
    *table_bytes += 1 + 16 + uint64_t(code.count);
}

}  // namespace

uint64_t sequential_scan_least_bytes(const jpeg_compress_struct* target, jpeg_decompress_struct* owner,
                                     jvirt_barray_ptr* arrays, sequential_scan_tally* tally)
{
    const int count = target->num_components;
    if (count < 1 || count > MAX_COMPS_IN_SCAN || target->max_h_samp_factor < 1 || target->max_v_samp_factor < 1)
        return 0;
    // The scan takes every component in one interleaved scan (a lone one
    // block by block), with the library's table numbers for the colour space.
    std::memset(tally, 0, sizeof *tally);
    bool dc_used[NUM_HUFF_TBLS] = {}, ac_used[NUM_HUFF_TBLS] = {};
    for (int ci = 0; ci < count; ++ci) {
        const jpeg_component_info& info = target->comp_info[ci];
        if (info.dc_tbl_no < 0 || info.dc_tbl_no >= NUM_HUFF_TBLS || info.ac_tbl_no < 0 ||
            info.ac_tbl_no >= NUM_HUFF_TBLS || info.h_samp_factor < 1 || info.v_samp_factor < 1)
            return 0;
        dc_used[info.dc_tbl_no] = ac_used[info.ac_tbl_no] = true;
    }
    uint64_t extra_bits = 0;
    const auto row_of = [&](int ci, JDIMENSION row) {
        return owner->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(owner), arrays[ci], row, 1, FALSE)[0];
    };
    if (count == 1) {
        const jpeg_component_info& info = target->comp_info[0];
        int previous_dc = 0;
        for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
            const JBLOCKROW blocks = row_of(0, row);
            for (JDIMENSION x = 0; x < info.width_in_blocks; ++x)
                count_block_symbols(blocks[x], &previous_dc, tally->dc[info.dc_tbl_no], tally->ac[info.ac_tbl_no],
                                    &extra_bits);
        }
    } else {
        const uint64_t mcu_w = uint64_t(target->max_h_samp_factor) * DCTSIZE;
        const uint64_t mcu_h = uint64_t(target->max_v_samp_factor) * DCTSIZE;
        const JDIMENSION mcus_per_row = static_cast<JDIMENSION>((uint64_t{target->image_width} + mcu_w - 1) / mcu_w);
        const JDIMENSION mcu_rows = static_cast<JDIMENSION>((uint64_t{target->image_height} + mcu_h - 1) / mcu_h);
        int previous_dc[MAX_COMPS_IN_SCAN] = {};
        JBLOCKROW rows[MAX_COMPS_IN_SCAN][MAX_SAMP_FACTOR];
        for (JDIMENSION mcu_row = 0; mcu_row < mcu_rows; ++mcu_row) {
            for (int ci = 0; ci < count; ++ci) {
                const jpeg_component_info& info = target->comp_info[ci];
                for (int v = 0; v < info.v_samp_factor && v < MAX_SAMP_FACTOR; ++v) {
                    const JDIMENSION row = mcu_row * info.v_samp_factor + v;
                    rows[ci][v] = row < info.height_in_blocks ? row_of(ci, row) : nullptr;
                }
            }
            for (JDIMENSION mcu = 0; mcu < mcus_per_row; ++mcu) {
                for (int ci = 0; ci < count; ++ci) {
                    const jpeg_component_info& info = target->comp_info[ci];
                    uint64_t* dc_counts = tally->dc[info.dc_tbl_no];
                    uint64_t* ac_counts = tally->ac[info.ac_tbl_no];
                    for (int v = 0; v < info.v_samp_factor; ++v) {
                        for (int h = 0; h < info.h_samp_factor; ++h) {
                            const JDIMENSION x = mcu * info.h_samp_factor + h;
                            if (v < MAX_SAMP_FACTOR && rows[ci][v] != nullptr && x < info.width_in_blocks) {
                                count_block_symbols(rows[ci][v][x], &previous_dc[ci], dc_counts, ac_counts,
                                                    &extra_bits);
                            } else {
                                // A block padding the MCU past the picture's edge repeats
                                // the DC before it and has no AC coefficient.
                                ++dc_counts[0];
                                ++ac_counts[0];
                            }
                        }
                    }
                }
            }
        }
    }
    // The tables share one DHT segment (each in a segment of its own would
    // only take more): its marker and length.
    uint64_t bits = extra_bits, header = 2 + 2;
    for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
        if (dc_used[t]) coded_bits(tally->dc[t], &bits, &header);
        if (ac_used[t]) coded_bits(tally->ac[t], &bits, &header);
    }
    // The scan header: marker, length, component count, two bytes a
    // component, spectral selection and approximation.
    header += 2 + 2 + 1 + 2 * uint64_t(count) + 3;
    return header + (bits + 7) / 8;
}
