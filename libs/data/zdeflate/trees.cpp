// Block layer of the deflate streams: symbol statistics, Huffman trees, the
// choice between stored, fixed-code and dynamic-code blocks, and bit output.

#include "state.h"
#include "tables.h"

#include <array>
#include <cstring>

namespace zdeflate {
namespace {

// Block type values as sent in the header's two type bits, which sit above the final-block bit; a
// final dynamic block sends (2 << 1) + 1 = 5 in three bits.
constexpr int kStoredBlock = 0;
constexpr int kStaticTrees = 1;
constexpr int kDynTrees = 2;
// Bit-length symbols: repeat previous length 3-6 times, zeros 3-10 times,
// zeros 11-138 times.
constexpr int kRep3_6 = 16;
constexpr int kRepZ3_10 = 17;
constexpr int kRepZ11_138 = 18;

// Per-alphabet parameters read by build_tree and gen_bitlen: the fixed-code tree used to price
// static_len, the extra-bit table, the code cap and the alphabet size.
struct StaticDesc {
    const TreeNode* static_tree;  // null for the bit-length tree
    const int* extra_bits;
    int extra_base;  // first code with extra bits
    int elems;
    int max_length;
};

// Length symbols begin at kLiterals + 1, so their extra bits are read at n - (kLiterals + 1);
// distance codes have extra bits from code 0; the bit-length alphabet has no fixed tree, so it
// adds nothing to static_len.
constexpr StaticDesc kStaticLDesc = {kTables.static_ltree, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits};
constexpr StaticDesc kStaticDDesc = {kTables.static_dtree, kExtraDBits, 0, kDCodes, kMaxBits};
constexpr StaticDesc kStaticBLDesc = {nullptr, kExtraBLBits, 0, kBLCodes, kMaxBLBits};

// Byte order is fixed low-first whatever the host's, so the earliest bits written reach the stream
// first.
inline void store_le64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends at pending without a room check, so callers must leave space in pending_buf.
inline void put_byte(DeflateState* s, uint8_t c) { s->pending_buf[s->pending++] = c; }

// Low byte first, the order deflate uses for the LEN and NLEN fields of stored blocks.
inline void put_short(DeflateState* s, unsigned w)
{
    put_byte(s, static_cast<uint8_t>(w & 0xff));
    put_byte(s, static_cast<uint8_t>((w >> 8) & 0xff));
}

// value must fit in length bits, length <= 16.
inline void send_bits(DeflateState* s, unsigned value, int length)
{
    // Widened first so that shifting by a bi_valid of up to 63 stays defined.
    const uint64_t v = value;
    // XOR places the new bits at position bi_valid; it acts as OR only while the buffer's bits
    // from bi_valid up are zero.
    s->bi_buf ^= v << s->bi_valid;
    s->bi_valid += length;
    // Example: bi_valid 60 plus length 10 gives 70, so 8 bytes go out and bi_valid drops to 6.
    if (s->bi_valid >= 64) {
        store_le64(s->pending_buf + s->pending, s->bi_buf);
        s->pending += 8;
        s->bi_valid -= 64;
        // The top bits of v, lost in the shift above bit 63, start the new buffer; in the example
        // above, v >> 4 keeps v's upper 6 bits.
        s->bi_buf = v >> (length - s->bi_valid);
    }
}

// After gen_codes, freq_or_code holds the code, already bit-reversed so it leaves least
// significant bit first, and dad_or_len holds its length.
inline void send_code(DeflateState* s, int c, const TreeNode* tree)
{
    send_bits(s, tree[c].freq_or_code, tree[c].dad_or_len);
}

// Moves whole bytes of the bit buffer to the pending buffer; fewer than 8 bits stay.
void bi_flush(DeflateState* s)
{
    // Example: 29 bits give one short and then one byte, leaving 5 bits in the buffer.
    while (s->bi_valid >= 16) {
        put_short(s, static_cast<unsigned>(s->bi_buf & 0xffff));
        s->bi_buf >>= 16;
        s->bi_valid -= 16;
    }
    if (s->bi_valid >= 8) {
        put_byte(s, static_cast<uint8_t>(s->bi_buf));
        s->bi_buf >>= 8;
        s->bi_valid -= 8;
    }
}

// Writes out every remaining bit, padding the last byte with zeros.
void bi_windup(DeflateState* s)
{
    while (s->bi_valid >= 16) {
        put_short(s, static_cast<unsigned>(s->bi_buf & 0xffff));
        s->bi_buf >>= 16;
        s->bi_valid -= 16;
    }
    // Nine to fifteen remaining bits go out as two bytes, one to eight as one byte.
    if (s->bi_valid > 8)
        put_short(s, static_cast<unsigned>(s->bi_buf & 0xffff));
    else if (s->bi_valid > 0)
        put_byte(s, static_cast<uint8_t>(s->bi_buf));
    // Emptied so the next output starts on a byte boundary, as stored data and the stream's end
    // require.
    s->bi_buf = 0;
    s->bi_valid = 0;
}

// Each block starts with zero frequencies in all three alphabets. End-of-block counts 1 because
// every block sends it once, so it always gets a code.
void init_block(DeflateState* s)
{
    for (int n = 0; n < kLCodes; n++) s->dyn_ltree[n].freq_or_code = 0;
    for (int n = 0; n < kDCodes; n++) s->dyn_dtree[n].freq_or_code = 0;
    for (int n = 0; n < kBLCodes; n++) s->bl_tree[n].freq_or_code = 0;
    s->dyn_ltree[kEndBlock].freq_or_code = 1;
    // These totals accumulate across the build_tree calls of one block, so they restart with it.
    s->opt_len = s->static_len = 0;
    s->last_lit = s->matches = 0;
}

// Heap order: the lower frequency comes first; on equal frequency, the node whose subtree depth is
// lower or equal comes first.
inline bool smaller(const TreeNode* tree, int n, int m, const uint8_t* depth)
{
    return tree[n].freq_or_code < tree[m].freq_or_code ||
           (tree[n].freq_or_code == tree[m].freq_or_code && depth[n] <= depth[m]);
}

// Sift-down in the 1-based min-heap heap[1..heap_len], whose children of k are 2k and 2k+1; the
// smaller child moves up until v fits.
void pq_down_heap(DeflateState* s, const TreeNode* tree, int k)
{
    const int v = s->heap[k];
    int j = k << 1;
    while (j <= s->heap_len) {
        if (j < s->heap_len && smaller(tree, s->heap[j + 1], s->heap[j], s->depth)) j++;
        if (smaller(tree, v, s->heap[j], s->depth)) break;
        s->heap[k] = s->heap[j];
        k = j;
        j <<= 1;
    }
    s->heap[k] = v;
}

// Code lengths from the built tree (nodes in heap[heap_max..]), limited to the
// descriptor's maximum; adds the block's bits to opt_len and static_len.
void gen_bitlen(DeflateState* s, TreeNode* tree, int max_code, const StaticDesc& desc)
{
    const TreeNode* stree = desc.static_tree;
    const int* extra = desc.extra_bits;
    const int base = desc.extra_base;
    const int max_length = desc.max_length;
    int overflow = 0;

    for (int bits = 0; bits <= kMaxBits; bits++) s->bl_count[bits] = 0;
    // heap[heap_max] is the root after build_tree; later entries run from the root down, so a
    // parent's length is set before any child reads it.
    tree[s->heap[s->heap_max]].dad_or_len = 0;  // root

    int h;
    for (h = s->heap_max + 1; h < kHeapSize; h++) {
        const int n = s->heap[h];
        // dad_or_len still links a child to its parent, whose field already holds the parent's
        // length, so the child lies one level deeper.
        int bits = tree[tree[n].dad_or_len].dad_or_len + 1;
        // Every node deeper than the cap, leaf or internal, is clamped and counted; the loop below
        // settles these counts.
        if (bits > max_length) bits = max_length, overflow++;
        tree[n].dad_or_len = static_cast<uint16_t>(bits);  // the parent link is no longer needed
        // Internal nodes keep a length so their children can read it, but they get no code and are
        // not counted.
        if (n > max_code) continue;  // internal node
        s->bl_count[bits]++;
        const int xbits = n >= base ? extra[n - base] : 0;
        const uint64_t f = tree[n].freq_or_code;
        s->opt_len += f * static_cast<unsigned>(bits + xbits);
        // The fixed-code price uses the fixed tree's length for the same symbol, plus the same
        // extra bits.
        if (stree) s->static_len += f * static_cast<unsigned>(stree[n].dad_or_len + xbits);
    }
    if (overflow == 0) return;

    // Each pass lengthens one code of length bits to bits + 1 and gives it a sibling taken from
    // the max_length codes, which keeps the code complete; one pass settles two clamped nodes.
    do {
        int bits = max_length - 1;
        while (s->bl_count[bits] == 0) bits--;
        s->bl_count[bits]--;
        s->bl_count[bits + 1] += 2;
        s->bl_count[max_length]--;
        overflow -= 2;
    } while (overflow > 0);

    // Hand out the lengths again, longest to the least frequent leaves.
    h = kHeapSize;
    for (int bits = max_length; bits != 0; bits--) {
        int n = s->bl_count[bits];
        while (n != 0) {
            const int m = s->heap[--h];
            if (m > max_code) continue;
            // Only a changed length moves opt_len, by frequency × the difference in length;
            // static_len does not depend on these lengths.
            if (tree[m].dad_or_len != bits) {
                const int64_t delta =
                    (static_cast<int64_t>(bits) - tree[m].dad_or_len) * tree[m].freq_or_code;
                s->opt_len += static_cast<uint64_t>(delta);
                tree[m].dad_or_len = static_cast<uint16_t>(bits);
            }
            n--;
        }
    }
}

// Canonical codes, stored bit-reversed, from the code lengths and bl_count.
void gen_codes(TreeNode* tree, int max_code, const uint16_t* bl_count)
{
    // next_code[bits] is the first code of each length: the previous first code plus the count one
    // length shorter, shifted left. Lengths {1, 2, 3, 3} give 0, 10, 110 and 111.
    uint16_t next_code[kMaxBits + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= kMaxBits; bits++) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = static_cast<uint16_t>(code);
    }
    for (int n = 0; n <= max_code; n++) {
        const int len = tree[n].dad_or_len;
        if (len == 0) continue;
        // Huffman codes are defined most significant bit first, but send_bits emits least
        // significant bit first, hence the reversal.
        tree[n].freq_or_code = static_cast<uint16_t>(bit_reverse(next_code[len]++, len));
    }
}

// Builds the Huffman tree of one alphabet; returns its largest used code.
int build_tree(DeflateState* s, TreeNode* tree, const StaticDesc& desc)
{
    const TreeNode* stree = desc.static_tree;
    const int elems = desc.elems;
    int max_code = -1;

    s->heap_len = 0;
    // One array holds both lists: the priority queue grows up from heap[1], and removed nodes
    // collect downward from kHeapSize.
    s->heap_max = kHeapSize;
    for (int n = 0; n < elems; n++) {
        if (tree[n].freq_or_code != 0) {
            s->heap[++s->heap_len] = max_code = n;
            s->depth[n] = 0;
        } else {
            // Unused symbols get length 0, so gen_codes skips them and scan_tree sends them as
            // zero lengths.
            tree[n].dad_or_len = 0;
        }
    }

    // A decodable code needs at least two codes: force some in with frequency 1.
    // Their cost is taken back from the totals, as they are never sent.
    while (s->heap_len < 2) {
        // The forced symbol is the index after max_code while max_code is below 2, else 0. With
        // only symbol 5 used, symbol 0 is added; with only symbol 0 used, symbol 1 is added and
        // max_code becomes 1.
        const int node = s->heap[++s->heap_len] = (max_code < 2 ? ++max_code : 0);
        tree[node].freq_or_code = 1;
        s->depth[node] = 0;
        // In a two-leaf tree the forced symbol gets length 1, which gen_bitlen multiplies by its
        // frequency of 1, so one bit is taken back here in advance.
        s->opt_len--;
        if (stree) s->static_len -= stree[node].dad_or_len;
    }

    for (int n = s->heap_len / 2; n >= 1; n--) pq_down_heap(s, tree, n);

    // Internal nodes take indices from elems upward, so the tree array needs room past the
    // alphabet.
    int node = elems;
    do {
        const int n = s->heap[1];
        s->heap[1] = s->heap[s->heap_len--];
        pq_down_heap(s, tree, 1);
        const int m = s->heap[1];

        // The two least frequent nodes go to the removed list in order of removal, the order
        // gen_bitlen later relies on.
        s->heap[--s->heap_max] = n;
        s->heap[--s->heap_max] = m;

        tree[node].freq_or_code = static_cast<uint16_t>(tree[n].freq_or_code + tree[m].freq_or_code);
        // The new node's depth, one more than its deeper child, breaks ties in smaller.
        s->depth[node] = static_cast<uint8_t>((s->depth[n] >= s->depth[m] ? s->depth[n] : s->depth[m]) + 1);
        tree[n].dad_or_len = tree[m].dad_or_len = static_cast<uint16_t>(node);

        // The new parent replaces m at the top of the heap and sinks to its place.
        s->heap[1] = node++;
        pq_down_heap(s, tree, 1);
    } while (s->heap_len >= 2);

    s->heap[--s->heap_max] = s->heap[1];

    gen_bitlen(s, tree, max_code, desc);
    gen_codes(tree, max_code, s->bl_count);
    return max_code;
}

// Counts the bit-length symbols needed to send tree[0..max_code]'s lengths.
void scan_tree(DeflateState* s, TreeNode* tree, int max_code)
{
    // Run state: prevlen is the last length sent. Zero runs may reach 138 using the codes for
    // repeated zeros. Other runs are capped at 6 after an equal predecessor, or at 7 when one
    // explicit length must come first.
    int prevlen = -1;
    int nextlen = tree[0].dad_or_len;
    int count = 0;
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;
    // Writes the entry past max_code, which must exist; 0xffff equals no real length, so the last
    // run always closes.
    tree[max_code + 1].dad_or_len = 0xffff;  // guard: ends the last run

    for (int n = 0; n <= max_code; n++) {
        const int curlen = nextlen;
        nextlen = tree[n + 1].dad_or_len;
        // A run keeps growing while the length repeats and the cap is not reached.
        if (++count < max_count && curlen == nextlen) continue;
        // Runs too short to repeat are counted as that many plain lengths.
        if (count < min_count) {
            s->bl_tree[curlen].freq_or_code = static_cast<uint16_t>(s->bl_tree[curlen].freq_or_code + count);
        } else if (curlen != 0) {
            // Symbol 16 repeats the previous length, so a length that differs from prevlen is
            // counted once before it.
            if (curlen != prevlen) s->bl_tree[curlen].freq_or_code++;
            s->bl_tree[kRep3_6].freq_or_code++;
        } else if (count <= 10) {
            s->bl_tree[kRepZ3_10].freq_or_code++;
        } else {
            s->bl_tree[kRepZ11_138].freq_or_code++;
        }
        count = 0;
        prevlen = curlen;
        // These limits apply to the next run, which begins with nextlen.
        if (nextlen == 0)
            max_count = 138, min_count = 3;
        else if (curlen == nextlen)
            max_count = 6, min_count = 3;
        else
            max_count = 7, min_count = 4;
    }
}

// Sends tree[0..max_code]'s lengths with the bit-length code, as scan_tree counted.
void send_tree(DeflateState* s, const TreeNode* tree, int max_code)
{
    int prevlen = -1;
    int nextlen = tree[0].dad_or_len;
    int count = 0;
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;

    for (int n = 0; n <= max_code; n++) {
        const int curlen = nextlen;
        nextlen = tree[n + 1].dad_or_len;
        if (++count < max_count && curlen == nextlen) continue;
        if (count < min_count) {
            do send_code(s, curlen, s->bl_tree);
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                send_code(s, curlen, s->bl_tree);
                // Example: five lengths of 8 after a different length are sent as one 8, then 16
                // with the remaining count 4, which goes out as 4 - 3 = 1 in two bits.
                count--;
            }
            send_code(s, kRep3_6, s->bl_tree);
            send_bits(s, static_cast<unsigned>(count - 3), 2);
        } else if (count <= 10) {
            send_code(s, kRepZ3_10, s->bl_tree);
            send_bits(s, static_cast<unsigned>(count - 3), 3);
        } else {
            send_code(s, kRepZ11_138, s->bl_tree);
            send_bits(s, static_cast<unsigned>(count - 11), 7);
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0)
            max_count = 138, min_count = 3;
        else if (curlen == nextlen)
            max_count = 6, min_count = 3;
        else
            max_count = 7, min_count = 4;
    }
}

// Builds the bit-length tree; returns the index in kBLOrder of the last
// bit-length code to send.
int build_bl_tree(DeflateState* s)
{
    scan_tree(s, s->dyn_ltree, s->l_max_code);
    scan_tree(s, s->dyn_dtree, s->d_max_code);
    s->bl_max_code = build_tree(s, s->bl_tree, kStaticBLDesc);
    int max_blindex;
    // HCLEN cannot go below 4 codes, so the search stops at index 3.
    for (max_blindex = kBLCodes - 1; max_blindex >= 3; max_blindex--) {
        if (s->bl_tree[kBLOrder[max_blindex]].dad_or_len != 0) break;
    }
    // Header cost: 3 bits for each bit-length code length sent, plus 5, 5 and 4 bits for the three
    // counts.
    s->opt_len += 3 * (static_cast<uint64_t>(max_blindex) + 1) + 5 + 5 + 4;
    return max_blindex;
}

void send_all_trees(DeflateState* s, int lcodes, int dcodes, int blcodes)
{
    // The counts go out as offsets from their minimums of 257, 1 and 4.
    send_bits(s, static_cast<unsigned>(lcodes - 257), 5);
    send_bits(s, static_cast<unsigned>(dcodes - 1), 5);
    send_bits(s, static_cast<unsigned>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++) send_bits(s, s->bl_tree[kBLOrder[rank]].dad_or_len, 3);
    send_tree(s, s->dyn_ltree, lcodes - 1);
    send_tree(s, s->dyn_dtree, dcodes - 1);
}

void compress_block(DeflateState* s, const TreeNode* ltree, const TreeNode* dtree)
{
    for (unsigned lx = 0; lx < s->last_lit; lx++) {
        unsigned dist = s->d_buf[lx];
        unsigned lc = s->l_buf[lx];
        // A distance of 0 marks a literal held in lc; otherwise lc and dist describe a match.
        if (dist == 0) {
            send_code(s, static_cast<int>(lc), ltree);
            continue;
        }
        unsigned code = kTables.length_code[lc];
        send_code(s, static_cast<int>(code + kLiterals + 1), ltree);
        int extra = kExtraLBits[code];
        if (extra != 0) send_bits(s, lc - static_cast<unsigned>(kTables.base_length[code]), extra);
        // The decrement comes before d_code and base_dist, which both work on the distance minus
        // one.
        dist--;
        code = d_code(dist);
        send_code(s, static_cast<int>(code), dtree);
        extra = kExtraDBits[code];
        if (extra != 0) send_bits(s, dist - static_cast<unsigned>(kTables.base_dist[code]), extra);
    }
    send_code(s, kEndBlock, ltree);
}

// Bits of the block's symbols with the fixed codes, for level 0, where no
// trees are built but a block may still go out with the fixed codes.
uint64_t static_bits_of_block(const DeflateState* s)
{
    uint64_t bits = 0;
    for (int n = 0; n < kLCodes; n++) {
        const uint64_t f = s->dyn_ltree[n].freq_or_code;
        if (f == 0) continue;
        // Only length symbols, above kLiterals, carry extra bits in this alphabet.
        const int xbits = n > kLiterals ? kExtraLBits[n - kLiterals - 1] : 0;
        bits += f * static_cast<unsigned>(kTables.static_ltree[n].dad_or_len + xbits);
    }
    for (int n = 0; n < kDCodes; n++) {
        const uint64_t f = s->dyn_dtree[n].freq_or_code;
        bits += f * static_cast<unsigned>(kTables.static_dtree[n].dad_or_len + kExtraDBits[n]);
    }
    return bits;
}

// Size-count mode: adds the block's length to the byte counter (pending),
// carrying the bits of a partial last byte in bi_valid.
void count_block(DeflateState* s, int type, size_t stored_len)
{
    // b is the count of bits already used in the partial last byte carried from earlier blocks.
    const uint64_t b = static_cast<unsigned>(s->bi_valid);
    if (type == kStoredBlock) {
        // Stored: 3 header bits padded to a byte, 4 bytes of LEN and NLEN, then the data. With b =
        // 5, (5 + 3 + 7) / 8 gives 1 header byte.
        s->pending += static_cast<size_t>((b + 3 + 7) / 8 + 4 + stored_len);
        s->bi_valid = 0;
        return;
    }
    // Example: b = 2 and opt_len 1000 give 1005 bits, so 125 bytes are counted and 5 bits carry
    // into bi_valid.
    const uint64_t bits = b + 3 + (type == kStaticTrees ? s->static_len : s->opt_len);
    s->pending += static_cast<size_t>(bits / 8);
    s->bi_valid = static_cast<int>(bits % 8);
}

}  // namespace


void tr_init(DeflateState* s)
{
    s->bi_buf = 0;
    s->bi_valid = 0;
    s->l_max_code = s->d_max_code = s->bl_max_code = 0;
    init_block(s);
}

void tr_stored_block(DeflateState* s, const uint8_t* buf, size_t stored_len, int last)
{
    send_bits(s, static_cast<unsigned>((kStoredBlock << 1) + last), 3);
    bi_windup(s);
    put_short(s, static_cast<unsigned>(stored_len));
    // NLEN is the one's complement of LEN's low 16 bits.
    put_short(s, static_cast<unsigned>(~stored_len & 0xffff));
    if (stored_len != 0) std::memcpy(s->pending_buf + s->pending, buf, stored_len);
    s->pending += stored_len;
}

// An empty fixed-code block, 3 header bits plus the end code; afterwards fewer than 8 bits stay
// buffered.
void tr_align(DeflateState* s)
{
    send_bits(s, kStaticTrees << 1, 3);
    send_code(s, kEndBlock, kTables.static_ltree);
    bi_flush(s);
}

void tr_flush_bits(DeflateState* s) { bi_flush(s); }

void tr_flush_block(DeflateState* s, const uint8_t* buf, size_t stored_len, int last)
{
    uint32_t opt_lenb;
    uint32_t static_lenb;
    int max_blindex = 0;

    if (s->level > 0) {
        s->l_max_code = build_tree(s, s->dyn_ltree, kStaticLDesc);
        s->d_max_code = build_tree(s, s->dyn_dtree, kStaticDDesc);
        max_blindex = build_bl_tree(s);
        // Adding 3 header bits and 7 more rounds up to whole bytes; opt_len 1000 gives 126.
        opt_lenb = static_cast<uint32_t>((s->opt_len + 3 + 7) >> 3);
        static_lenb = static_cast<uint32_t>((s->static_len + 3 + 7) >> 3);
        // On a tie, opt_lenb equals static_lenb, so the fixed codes are chosen below.
        if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
    } else {
        // At level 0 the stored test passes whenever buf is non-null, since stored_len + 4 <=
        // stored_len + 5; otherwise the equal sizes select the fixed codes.
        opt_lenb = static_lenb = static_cast<uint32_t>(stored_len + 5);
    }

    int type;
    // A stored block needs the data still at buf; the + 4 is for LEN and NLEN.
    if (stored_len + 4 <= opt_lenb && buf != nullptr)
        type = kStoredBlock;
    else if (static_lenb == opt_lenb)
        type = kStaticTrees;
    else
        type = kDynTrees;

    if (s->counting) {
        // At level 0 no tree was built, so static_len was never computed and is found from the
        // frequencies here.
        if (type == kStaticTrees && s->level == 0) s->static_len = static_bits_of_block(s);
        count_block(s, type, stored_len);
    } else if (type == kStoredBlock) {
        tr_stored_block(s, buf, stored_len, last);
    } else if (type == kStaticTrees) {
        send_bits(s, static_cast<unsigned>((kStaticTrees << 1) + last), 3);
        compress_block(s, kTables.static_ltree, kTables.static_dtree);
    } else {
        send_bits(s, static_cast<unsigned>((kDynTrees << 1) + last), 3);
        send_all_trees(s, s->l_max_code + 1, s->d_max_code + 1, max_blindex + 1);
        compress_block(s, s->dyn_ltree, s->dyn_dtree);
    }

    // This must follow compress_block: init_block zeroes freq_or_code, which holds the codes
    // compress_block reads.
    init_block(s);

    if (last) {
        if (s->counting) {
            // In counting mode, a partly filled last byte counts as one whole byte.
            if (s->bi_valid != 0) s->pending += 1;
            s->bi_valid = 0;
            s->bi_buf = 0;
        } else {
            bi_windup(s);
        }
    }
    if (s->counting) {
        // Each counted block moves its byte count into total_out, so pending is back at zero after
        // every block.
        s->strm->total_out += s->pending;
        s->pending = 0;
    }
}

}  // namespace zdeflate
