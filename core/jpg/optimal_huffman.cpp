#include "optimal_huffman.h"

#include <cstring>

namespace {

// The symbols and the reserved entry.
constexpr int entries = 257;
constexpr int reserved = 256;
// Joins of 257 entries never make a code longer than 256 bits.
constexpr int longest_size = 256;
constexpr int longest_code = 16;

// The entry of least nonzero count other than `other`, the larger entry on
// a tie; -1 when there is none.
int least_entry(const uint64_t* count, int other)
{
    int least = -1;
    for (int i = 0; i < entries; ++i) {
        if (count[i] != 0 && i != other && (least < 0 || count[i] <= count[least])) least = i;
    }
    return least;
}

}  // namespace

void build_optimal_huffman_code(const uint64_t* counts, huffman_code* code)
{
    std::memset(code, 0, sizeof *code);
    uint64_t count[entries];
    std::memcpy(count, counts, 256 * sizeof(uint64_t));
    count[reserved] = 1;
    int size[entries] = {};
    // The next entry of the same subtree: entries joined are chained.
    int next[entries];
    for (int& n : next) n = -1;
    for (;;) {
        int a = least_entry(count, -1);
        int b = least_entry(count, a);
        if (b < 0) break;
        count[a] += count[b];
        count[b] = 0;
        // One bit more for every entry of both subtrees; b's chain joins a's.
        for (++size[a]; next[a] >= 0; ++size[a]) a = next[a];
        next[a] = b;
        for (++size[b]; next[b] >= 0; ++size[b]) b = next[b];
    }

    int by_size[longest_size + 1] = {};
    int deepest = 0;
    for (int i = 0; i < entries; ++i) {
        if (size[i] > 0) ++by_size[size[i]];
        if (size[i] > deepest) deepest = size[i];
    }
    if (deepest == 0) return;  // nothing was counted: the reserved entry stood alone
    // Codes longer than 16 bits: two of the longest leave their prefix to one
    // of them (a bit shorter), and the other with a sibling goes below the
    // longest shorter code, which becomes their prefix.
    for (int n = deepest; n > longest_code; --n) {
        while (by_size[n] > 0) {
            int shorter = n - 2;
            while (by_size[shorter] == 0) --shorter;
            by_size[n] -= 2;
            by_size[n - 1] += 1;
            by_size[shorter + 1] += 2;
            by_size[shorter] -= 1;
        }
    }
    // The reserved code is one of the longest: it goes.
    int n = longest_code;
    while (by_size[n] == 0) --n;
    by_size[n] -= 1;
    for (int i = 1; i <= longest_code; ++i) {
        code->bits[i] = static_cast<uint8_t>(by_size[i]);
        code->count = static_cast<uint16_t>(code->count + by_size[i]);
    }
    // The symbols in the order of their sizes before shortening: the sizes
    // the counts give are handed out along it.
    int at = 0;
    for (int s = 1; s <= deepest; ++s) {
        for (int i = 0; i < 256; ++i) {
            if (size[i] == s) code->symbols[at++] = static_cast<uint8_t>(i);
        }
    }
}
