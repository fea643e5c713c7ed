// How far a lossless transcode can shrink a stream: from its segments alone,
// or from the symbols its coefficients would be coded with.
#include "transcode_reach.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "jpeg_segments.h"
#include "jpeg_trap.h"
#include "record.h"
#include "scan_symbols.h"
#include "segment_policy.h"

namespace {

// A Huffman table as a DHT segment codes it: 16 counts of codes by length,
// then the symbols.
struct huffman_table_bytes {
    uint8_t bytes[16 + 256];
    size_t size;
};

// The standard tables the library sets by default: DC luma and chroma, then
// AC luma and chroma.
struct standard_huffman_tables {
    bool ok = false;
    huffman_table_bytes dc[2], ac[2];
};

void copy_table(const JHUFF_TBL* t, huffman_table_bytes* out)
{
    size_t count = 0;
    for (int i = 1; i <= 16; ++i) count += t->bits[i];
    std::memcpy(out->bytes, t->bits + 1, 16);
    std::memcpy(out->bytes + 16, t->huffval, std::min<size_t>(count, 256));
    out->size = 16 + std::min<size_t>(count, 256);
}

// A compressor, held by the caller of the function with the trap so that
// nothing the library changes is a local of that function.
struct table_reader {
    jpeg_error_trap trap;
    jpeg_compress_struct c;
};

// Plain data only across setjmp.
bool read_standard_tables(table_reader* r, standard_huffman_tables* out)
{
    r->c.err = prepare_jpeg_error_trap(&r->trap);
    if (setjmp(r->trap.recovery_point)) return false;
    jpeg_create_compress(&r->c);
    r->c.in_color_space = JCS_YCbCr;
    r->c.input_components = 3;
    jpeg_set_defaults(&r->c);
    for (int i = 0; i < 2; ++i) {
        if (r->c.dc_huff_tbl_ptrs[i] == nullptr || r->c.ac_huff_tbl_ptrs[i] == nullptr) return false;
        copy_table(r->c.dc_huff_tbl_ptrs[i], &out->dc[i]);
        copy_table(r->c.ac_huff_tbl_ptrs[i], &out->ac[i]);
    }
    return true;
}

const standard_huffman_tables& standard_tables()
{
    // Built once; read-only afterwards, so any thread may read it.
    static const standard_huffman_tables tables = [] {
        standard_huffman_tables t;
        std::unique_ptr<table_reader> r(new table_reader);
        // Zeroed: destroying an object the library never created is harmless.
        std::memset(r.get(), 0, sizeof(table_reader));
        t.ok = read_standard_tables(r.get(), &t);
        jpeg_destroy_compress(&r->c);
        return t;
    }();
    return tables;
}

// Whether every table of a DHT payload is a standard one of its class.
// False for a payload that does not parse.
bool defines_standard_tables(const uint8_t* p, size_t length)
{
    const standard_huffman_tables& standard = standard_tables();
    if (!standard.ok) return false;
    size_t at = 0;
    while (at < length) {
        if (length - at < 17) return false;
        const uint8_t table_class = p[at] >> 4;
        size_t count = 0;
        for (size_t i = 1; i <= 16; ++i) count += p[at + i];
        if (table_class > 1 || count > 256 || length - at - 17 < count) return false;
        const huffman_table_bytes* choices = table_class == 0 ? standard.dc : standard.ac;
        bool found = false;
        for (int i = 0; i < 2 && !found; ++i) {
            found = choices[i].size == 16 + count && std::memcmp(choices[i].bytes, p + at + 1, 16 + count) == 0;
        }
        if (!found) return false;
        at += 17 + count;
    }
    return true;
}

bool is_rst(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

uint64_t count_restart_markers(const uint8_t* data, size_t from, size_t to)
{
    uint64_t count = 0;
    for (size_t i = from; i + 1 < to; ++i) {
        if (data[i] == 0xFF && is_rst(data[i + 1])) ++count;
    }
    return count;
}

// Blocks of every component from a frame header's payload (after the length).
uint64_t frame_blocks(const uint8_t* f, size_t length, uint8_t* components)
{
    if (length < 6) return 0;
    const uint64_t height = (uint64_t{f[1]} << 8) | f[2];
    const uint64_t width = (uint64_t{f[3]} << 8) | f[4];
    const unsigned count = f[5];
    if (length < 6 + 3 * size_t{count}) return 0;
    unsigned hmax = 1, vmax = 1;
    for (unsigned c = 0; c < count; ++c) {
        hmax = std::max(hmax, unsigned{f[7 + 3 * c]} >> 4);
        vmax = std::max(vmax, f[7 + 3 * c] & 15u);
    }
    uint64_t blocks = 0;
    for (unsigned c = 0; c < count; ++c) {
        const uint64_t h = std::max(1u, unsigned{f[7 + 3 * c]} >> 4);
        const uint64_t v = std::max(1u, f[7 + 3 * c] & 15u);
        const uint64_t w = (width * h + hmax - 1) / hmax;
        const uint64_t ht = (height * v + vmax - 1) / vmax;
        blocks += ((w + 7) / 8) * ((ht + 7) / 8);
    }
    *components = static_cast<uint8_t>(count);
    return blocks;
}

// What a transcode can save of the coded data, in percent, by the bits the
// stream spends on a block (rows: 1, 2, 4, ... 256 bits and more). Fitted on
// 616 files (16 wallpapers at qualities 50-98, 4:2:0 and 4:4:4, standard,
// optimised or progressive coding, with and without restart intervals,
// 320-3000 pixels, and the lossy bench folder) as the largest saving seen in
// each row or the sparser rows after it, five points added. Sparse pictures
// (flat areas, a few symbols a block) gain most from tables of their own.
constexpr uint8_t sequential_gain_standard[9] = {67, 67, 67, 36, 35, 35, 26, 13, 12};
constexpr uint8_t sequential_gain_other[9] = {39, 39, 16, 11, 9, 7, 6, 5, 5};
// A progressive transcode, or the sequential one where that is smaller.
constexpr uint8_t progressive_gain_standard[9] = {85, 85, 85, 39, 39, 39, 30, 17, 17};
constexpr uint8_t progressive_gain_other[9] = {72, 72, 20, 14, 14, 13, 13, 12, 5};
static_assert(sizeof(sequential_gain_standard) == 9 && sizeof(sequential_gain_other) == 9 &&
                  sizeof(progressive_gain_standard) == 9 && sizeof(progressive_gain_other) == 9,
              "one row per doubling of the bits a block");

// Row of the tables above: the bits a block, 2^row and more.
size_t bits_per_block_row(const jpeg_coding_facts& f)
{
    if (f.blocks == 0) return 0;
    const uint64_t coded = f.entropy_bytes - std::min(f.entropy_bytes, 2 * f.restart_markers);
    const uint64_t bits = coded * 8 / f.blocks;
    size_t row = 0;
    while (row < 8 && (bits >> (row + 1)) != 0) ++row;
    return row;
}

}  // namespace

uint64_t jpeg_sequential_transcode_floor(const uint8_t* data, size_t size, const jpeg_coding_facts& facts,
                                         const file_flags& plan)
{
    if (plan.jpeg_level > 1 || jpeg_transcode_floor(facts, plan) == 0) return 0;
    symbol_counts n;
    if (!count_sequential_symbols(data, size, &n)) return 0;
    const uint64_t coded = least_coded_bytes(n);
    // Beside the coded data a transcode keeps the headers, less the tables
    // (its own are counted as nothing) and what the strip level drops.
    const uint64_t around = facts.entropy_bytes + facts.table_bytes + facts.dropped_bytes;
    const uint64_t transcode = facts.picture_bytes > around ? facts.picture_bytes - around + coded : coded;
    // The lossless road may also keep the file's own coding, with only the
    // kept segments (a progressive file's is often the smaller).
    return std::min(transcode, facts.picture_bytes - std::min(facts.picture_bytes, facts.dropped_bytes));
}

jpeg_coding_facts read_jpeg_coding_facts(const uint8_t* data, size_t size, const file_flags& plan)
{
    jpeg_coding_facts f;
    bool huffman = false, frame_seen = false, tables_standard = true, second_frame = false;
    size_t scan_data_at = 0;
    const size_t end = walk_jpeg_segments(data, size, [&](const jpeg_marker_segment& m) {
        if (scan_data_at != 0) {
            f.entropy_bytes += m.at - scan_data_at;
            f.restart_markers += count_restart_markers(data, scan_data_at, m.at);
            scan_data_at = 0;
        }
        // A segment's payload follows its marker and length field.
        const uint8_t* payload = m.length >= 4 ? data + m.at + 4 : nullptr;
        const size_t length = m.length >= 4 ? m.length - 4 : 0;
        const bool application = m.marker >= 0xE0 && m.marker <= 0xEF;
        if (m.marker == 0xFE || (application && !transcode_keeps_segment(m.marker, payload, length, &plan))) {
            f.dropped_bytes += m.length;
        } else if (m.marker == 0xC4) {
            f.table_bytes += m.length;
            tables_standard = tables_standard && defines_standard_tables(payload, length);
        } else if (m.marker == 0xDA) {
            f.scan_header_bytes += m.length;
            scan_data_at = m.at + m.length;
        } else if (m.marker >= 0xC0 && m.marker <= 0xCF && m.marker != 0xC4 && m.marker != 0xC8 &&
                   m.marker != 0xCC) {
            // Baseline, extended and progressive Huffman frames only.
            if (frame_seen) {
                second_frame = true;
                return false;
            }
            frame_seen = true;
            huffman = m.marker <= 0xC2;
            f.progressive = m.marker == 0xC2;
            f.blocks = frame_blocks(payload, length, &f.components);
        }
        return true;
    });
    f.picture_bytes = end;
    f.standard_tables = tables_standard;
    f.known = end != 0 && !second_frame && huffman && f.blocks != 0;
    return f;
}

uint64_t jpeg_transcode_floor(const jpeg_coding_facts& f, const file_flags& plan)
{
    if (!f.known) return 0;
    // A picture turned by its blocks or reduced to its luma codes other data.
    const bool turned = plan.rotate && plan.exif_orientation > 1;
    const bool to_gray = plan.gray_mode != 0 || (plan.is_gray && plan.channels != 1);
    if (turned || to_gray) return 0;
    const size_t row = bits_per_block_row(f);
    const uint8_t* gains = plan.jpeg_level >= 2
                               ? (f.standard_tables ? progressive_gain_standard : progressive_gain_other)
                               : (f.standard_tables ? sequential_gain_standard : sequential_gain_other);
    const uint64_t coded = f.entropy_bytes - std::min(f.entropy_bytes, 2 * f.restart_markers);
    // A restart marker costs its two bytes, the bits padding the data to a
    // whole byte and a DC value of each component coded whole: at most 6.3
    // bytes for three components over qualities 50-98.
    const uint64_t restarts = f.restart_markers * (6 + 3 * uint64_t{f.components}) / 2;
    const uint64_t saved = f.dropped_bytes + f.table_bytes + restarts + coded * gains[row] / 100;
    return f.picture_bytes > saved ? f.picture_bytes - saved : 0;
}

bool progressive_may_lose(const jpeg_coding_facts& f)
{
    // Below 4 bits a block the progressive scans' runs of empty blocks have
    // always won.
    return !f.known || bits_per_block_row(f) >= 2;
}
