/*
 * Builds the DEFLATE format's constant tables at compile time: extra-bit counts, the order of the
 * code-length codes, the length and distance code lookups with their base values, and the fixed
 * literal/length and distance trees. make_tables fills one Tables object, kTables, which the
 * static_asserts check. tally_lit and tally_dist append one symbol to the block's d_buf and l_buf
 * and count it in the dynamic trees, returning true once lit_bufsize - 1 symbols are held.
 */
#pragma once
// Internal: the constant tables of the DEFLATE format, built at compile time.

#include "state.h"

namespace zdeflate {

constexpr int kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kExtraBLBits[kBLCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr uint8_t kBLOrder[kBLCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// Reverses the low len bits of code, because Huffman codes go out most significant bit first while
// the bit buffer fills from the least significant end. Example: code 6 (110) with len 3 gives 3
// (011).
constexpr unsigned bit_reverse(unsigned code, int len)
{
    unsigned res = 0;
    do {
        res |= code & 1;
        code >>= 1;
        res <<= 1;
    } while (--len > 0);
    return res >> 1;
}

struct Tables {
    TreeNode static_ltree[kLCodes + 2];
    TreeNode static_dtree[kDCodes];
    uint8_t length_code[256];
    uint8_t dist_code[512];
    int base_length[kLengthCodes];
    int base_dist[kDCodes];
};

constexpr Tables make_tables()
{
    Tables t{};
    int length = 0;
    int code = 0;
    // Codes 0 to 27 together cover exactly 256 values of length minus 3 (8·1 + 4·2 + 4·4 + 4·8 +
    // 4·16 + 4·32), so the loop ends with length at 256.
    for (code = 0; code < kLengthCodes - 1; code++) {
        t.base_length[code] = length;
        for (int n = 0; n < (1 << kExtraLBits[code]); n++)
            t.length_code[length++] = static_cast<uint8_t>(code);
    }
    // Length 258 has a code of its own (285, no extra bits) rather than the
    // last value of code 284's range.
    t.length_code[length - 1] = static_cast<uint8_t>(code);
    t.base_length[kLengthCodes - 1] = 0;

    // The first 16 codes cover distance minus 1 from 0 to 255 directly. Beyond that each slot
    // covers 128 distances: for example, 300 looks up dist_code[256 + 2], which is code 16.
    int dist = 0;
    for (code = 0; code < 16; code++) {
        t.base_dist[code] = dist;
        for (int n = 0; n < (1 << kExtraDBits[code]); n++)
            t.dist_code[dist++] = static_cast<uint8_t>(code);
    }
    dist >>= 7;  // distances above 256 are looked up by (distance - 1) >> 7
    for (; code < kDCodes; code++) {
        t.base_dist[code] = dist << 7;
        for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); n++)
            t.dist_code[256 + dist++] = static_cast<uint8_t>(code);
    }

    uint16_t count[kMaxBits + 1] = {};
    int n = 0;
    while (n <= 143) t.static_ltree[n++].dad_or_len = 8, count[8]++;
    while (n <= 255) t.static_ltree[n++].dad_or_len = 9, count[9]++;
    while (n <= 279) t.static_ltree[n++].dad_or_len = 7, count[7]++;
    while (n <= 287) t.static_ltree[n++].dad_or_len = 8, count[8]++;
    uint16_t next_code[kMaxBits + 1] = {};
    unsigned c = 0;
    for (int bits = 1; bits <= kMaxBits; bits++) {
        c = (c + count[bits - 1]) << 1;
        next_code[bits] = static_cast<uint16_t>(c);
    }
    // Codes 286 and 287 get lengths and codes too, so the canonical numbering matches the full
    // fixed alphabet.
    for (n = 0; n <= kLCodes + 1; n++) {
        int len = t.static_ltree[n].dad_or_len;
        t.static_ltree[n].freq_or_code = static_cast<uint16_t>(bit_reverse(next_code[len]++, len));
    }
    for (n = 0; n < kDCodes; n++) {
        t.static_dtree[n].dad_or_len = 5;
        t.static_dtree[n].freq_or_code = static_cast<uint16_t>(bit_reverse(static_cast<unsigned>(n), 5));
    }
    return t;
}

inline constexpr Tables kTables = make_tables();
static_assert(kTables.length_code[255] == kLengthCodes - 1, "length 258 has its own code");
static_assert(kTables.dist_code[256 + (32767 >> 7)] == kDCodes - 1, "largest distance code");
static_assert(kTables.static_ltree[256].freq_or_code == 0 && kTables.static_ltree[256].dad_or_len == 7,
              "fixed end-of-block code is seven zero bits");


inline unsigned d_code(unsigned dist)
{
    return dist < 256 ? kTables.dist_code[dist] : kTables.dist_code[256 + (dist >> 7)];
}

// A zero distance marks the symbol as a literal.
inline bool tally_lit(DeflateState* s, uint8_t c)
{
    s->d_buf[s->last_lit] = 0;
    s->l_buf[s->last_lit++] = c;
    s->dyn_ltree[c].freq_or_code++;
    return s->last_lit == s->lit_bufsize - 1;
}

inline bool tally_dist(DeflateState* s, unsigned distance, unsigned length_minus3)
{
    s->d_buf[s->last_lit] = static_cast<uint16_t>(distance);
    s->l_buf[s->last_lit++] = static_cast<uint8_t>(length_minus3);
    s->matches++;
    // d_code takes the distance minus 1. d_buf keeps the distance as given, so that a nonzero
    // entry still marks a match.
    distance--;
    s->dyn_ltree[kTables.length_code[length_minus3] + kLiterals + 1].freq_or_code++;
    s->dyn_dtree[d_code(distance)].freq_or_code++;
    return s->last_lit == s->lit_bufsize - 1;
}

}  // namespace zdeflate
