// Huffman coding of quantised blocks, symbol statistics and optimal,
// length-limited tables built from them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "encoder.h"

namespace sjpeg {
namespace {

// ITU-T T.81 Annex K, tables K.3 to K.6.
constexpr uint8_t kDcSyms[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLumaSyms[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcChromaSyms[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
static_assert(sizeof(kAcLumaSyms) == 162 && sizeof(kAcChromaSyms) == 162, "162 AC symbols");

}  // namespace

// The four tables are, in order, DC for quantiser index 0, DC for index 1, AC for index 0 and AC
// for index 1. This matches huffman_tables_[t] and [2 + t]. Each bits row sums to its symbol
// count, 12 or 162.
const HuffmanTable kStandardTables[4] = {
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, kDcSyms, 12},
    {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, kDcSyms, 12},
    {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}, kAcLumaSyms, 162},
    {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}, kAcChromaSyms, 162},
};

namespace {

// Canonical codes of a descriptor: (code << 16) | length per symbol.
void BuildCodes(const HuffmanTable* t, uint32_t* codes, int nb_codes)
{
    std::memset(codes, 0, sizeof(uint32_t) * size_t(nb_codes));
    uint32_t code = 0;
    int n = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < t->bits[len - 1] && n < t->nb_syms; ++i, ++n) {
            const int sym = t->syms[n];
            if (sym < nb_codes) codes[sym] = (code << 16) | uint32_t(len);
            ++code;
        }
        code <<= 1;
    }
}

}  // namespace

// Must run after huffman_tables_ points at the tables that will be written, because CodeBlockTo
// reads only dc_codes_ and ac_codes_. One table pair serves a single component, and two serve more
// than one.
void Encoder::InitCodes(bool only_ac)
{
    const int nb_tables = nb_comps_ > 1 ? 2 : 1;
    for (int t = 0; t < nb_tables; ++t) {
        if (!only_ac) BuildCodes(huffman_tables_[t], dc_codes_[t], 12);
        BuildCodes(huffman_tables_[2 + t], ac_codes_[t], 256);
    }
}

// dc_code and level keep the bit count in their low 4 bits and the value bits above them. Runs
// over 15 emit one ZRL (0xF0) per 16 zeros. For example, a run of 20 gives one ZRL, then symbol
// 0x4s. EOB is sent only when the block's last coefficient is before position 63.
template <typename Writer>
void Encoder::CodeBlockTo(Writer* w, const DCTCoeffs* coeffs, const RunLevel* rl) const
{
    const int t = quant_idx_[coeffs->idx];
    const uint32_t* ac = ac_codes_[t];
    const int dc_size = coeffs->dc_code & 15;
    const uint32_t dc = dc_codes_[t][dc_size];
    w->PutBits(dc >> 16, int(dc & 0xFF));
    if (dc_size > 0) w->PutBits(coeffs->dc_code >> 4, dc_size);
    for (int i = 0; i < coeffs->nb_coeffs; ++i) {
        int run = rl[i].run;
        while (run > 15) {
            w->PutBits(ac[0xF0] >> 16, int(ac[0xF0] & 0xFF));
            run -= 16;
        }
        const int size = rl[i].level & 15;
        const uint32_t code = ac[(run << 4) | size];
        w->PutBits(code >> 16, int(code & 0xFF));
        w->PutBits(rl[i].level >> 4, size);
    }
    if (coeffs->last < 63) w->PutBits(ac[0x00] >> 16, int(ac[0x00] & 0xFF));
}
template void Encoder::CodeBlockTo<BitCounter>(BitCounter*, const DCTCoeffs*, const RunLevel*) const;

void Encoder::CodeBlock(const DCTCoeffs* coeffs, const RunLevel* rl) { CodeBlockTo(&bw_, coeffs, rl); }

// Counts exactly the symbols that CodeBlockTo emits: run >> 4 ZRLs, then symbol (run & 15, size).
// For example, a run of 32 counts two ZRLs and symbol 0x0s, just as the while loop emits. The EOB
// rule last <= 62 matches last < 63 there.
void Encoder::AddEntropyStats(const DCTCoeffs* coeffs, const RunLevel* rl)
{
    const int t = quant_idx_[coeffs->idx];
    ++freq_dc_[t][coeffs->dc_code & 15];
    for (int i = 0; i < coeffs->nb_coeffs; ++i) {
        const int run = rl[i].run;
        if (run > 15) freq_ac_[t][0xF0] += uint64_t(run >> 4);
        ++freq_ac_[t][((run & 15) << 4) | (rl[i].level & 15)];
    }
    if (coeffs->last <= 62) ++freq_ac_[t][0x00];
}

void Encoder::ResetEntropyStats()
{
    std::memset(freq_ac_, 0, sizeof(freq_ac_));
    std::memset(freq_dc_, 0, sizeof(freq_dc_));
}

void Encoder::BuildOptimalTables()
{
    const int nb_tables = nb_comps_ > 1 ? 2 : 1;
    for (int t = 0; t < nb_tables; ++t) {
        BuildOptimalTable(&opt_tables_[t], opt_syms_dc_[t], freq_dc_[t], 12);
        BuildOptimalTable(&opt_tables_[2 + t], opt_syms_ac_[t], freq_ac_[t], 256);
        huffman_tables_[t] = &opt_tables_[t];
        huffman_tables_[2 + t] = &opt_tables_[2 + t];
    }
}

// all_run_levels_ holds the run-level pairs of every block back to back, nb_coeffs pairs per
// block, in the same order as coeffs.
void Encoder::BuildOptimalTablesFromStore(const DCTCoeffs* coeffs, size_t nb_blocks)
{
    ResetEntropyStats();
    const RunLevel* rl = all_run_levels_;
    for (size_t i = 0; i < nb_blocks; ++i) {
        AddEntropyStats(&coeffs[i], rl);
        rl += coeffs[i].nb_coeffs;
    }
    BuildOptimalTables();
}

// Builds a Huffman tree over a list kept in descending key order, always merging its last two,
// smallest entries. A count occupies the key bits above the low 9 bits, and the symbol (up to 256)
// fills those 9 bits, so ties break by symbol. Each node's leaves form a chain through next and
// tail, so a merge can add one to every leaf depth under it.
void BuildOptimalTable(HuffmanTable* table, uint8_t* syms, const uint64_t counts[], int nb_syms)
{
    // Entries (count << 9) | symbol, highest first; the reserved symbol
    // nb_syms (count 1) goes last so that no real code is all one bits.
    struct Entry {
        uint64_t key;
        int sym;
    };
    std::vector<Entry> list;
    list.reserve(size_t(nb_syms) + 1);
    for (int s = 0; s < nb_syms; ++s) {
        if (counts[s] != 0) list.push_back({(counts[s] << 9) | uint64_t(s), s});
    }
    std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.key > b.key; });
    list.push_back({(uint64_t(1) << 9) | uint64_t(nb_syms), nb_syms});

    const int n = nb_syms + 1;
    std::vector<int> length(size_t(n), 0), next(size_t(n), -1), tail(static_cast<size_t>(n));
    for (int s = 0; s < n; ++s) tail[size_t(s)] = s;
    // The merged node takes a's symbol as its identity. It is inserted after every entry whose key
    // is at least its own, which keeps the list in descending order.
    while (list.size() > 1) {
        const Entry b = list.back();
        list.pop_back();
        const Entry a = list.back();
        list.pop_back();
        next[size_t(tail[size_t(a.sym)])] = b.sym;
        tail[size_t(a.sym)] = tail[size_t(b.sym)];
        for (int s = a.sym; s >= 0; s = next[size_t(s)]) ++length[size_t(s)];
        const Entry merged = {(((a.key >> 9) + (b.key >> 9)) << 9) | uint64_t(a.sym), a.sym};
        size_t at = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].key >= merged.key) at = i + 1;
        }
        list.insert(list.begin() + std::ptrdiff_t(at), merged);
    }

    // Lengths are not capped: a chain can be as long as the symbol count,
    // and the limiter below keeps the code complete whatever the depth.
    std::vector<int> bits(size_t(std::max(n, 16)) + 2, 0);
    int max_len = 0;
    for (int s = 0; s < n; ++s) {
        if (length[size_t(s)] > 0) {
            ++bits[size_t(length[size_t(s)])];
            max_len = std::max(max_len, length[size_t(s)]);
        }
    }
    int k = 0;
    for (int len = 1; len <= max_len; ++len) {
        for (int s = 0; s < nb_syms; ++s) {
            if (length[size_t(s)] == len) syms[k++] = uint8_t(s);
        }
    }
    table->nb_syms = k;
    // Moves a pair of codes from length len to len - 1 and turns a code at the shorter length j
    // into two codes at j + 1. The count of codes is unchanged and the code stays complete. syms
    // stays sorted by the original lengths, so the most frequent symbols still take the shortest
    // codes.
    for (int len = max_len; len > 16; --len) {
        while (bits[size_t(len)] > 0) {
            int j = len - 2;
            while (j > 0 && bits[size_t(j)] == 0) --j;
            if (j == 0) break;  // cannot happen for a complete tree of <= 257 leaves
            bits[size_t(len)] -= 2;
            bits[size_t(len - 1)] += 1;
            bits[size_t(j + 1)] += 2;
            bits[size_t(j)] -= 1;
        }
    }
    // Removes one code from the longest length, the slot of the reserved symbol, which syms never
    // lists. For example, counts A=3 and B=1 give A length 1, and B and the reserved symbol length
    // 2. That yields bits {1, 1}, with A=0, B=10, and 11 unused. If every count is zero, every
    // length stays 0.
    for (int len = std::min(max_len, 16); len > 0; --len) {
        if (bits[size_t(len)] > 0) {
            --bits[size_t(len)];
            break;
        }
    }
    for (int len = 1; len <= 16; ++len) table->bits[len - 1] = uint8_t(bits[size_t(len)]);
    // The table points into the caller's syms buffer, which must outlive it.
    table->syms = syms;
}

}  // namespace sjpeg
