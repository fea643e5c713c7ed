// Trellis quantisation: per block, a shortest path over the choices "keep
// the rounded level", "one bit shorter" and "zero" for every AC coefficient,
// priced as squared error plus lambda times the Huffman bits.
#include "encoder.h"

namespace sjpeg {
namespace {

// One coded AC coefficient on a candidate path: `bits` and `size` are its appended bits and their
// count, `run` is the zeros before it, and `prev` is the index of the node it follows.
struct Node {
    uint32_t bits;
    int size;
    uint32_t cost;
    int run;
    int prev;
    int position;  // zigzag index, 0 for the root
    int count;     // coded coefficients on the path
};

// The root plus at most two candidates for each of the 63 AC coefficients.
constexpr int kMaxNodes = 1 + 2 * 63;

// The low byte of each code entry holds the code length in bits.
inline uint32_t CodeLength(const uint32_t* codes, int symbol) { return codes[symbol] & 0xFF; }

}  // namespace

// Quantises one block: the AC coefficients go through the trellis into `out` and `runs`, and the
// DC coefficient is rounded plainly and returned as a signed level. Each node of the path ends on
// one coded coefficient, and its cost includes all distortion and rate up to that coefficient.
int TrellisQuantizeBlock(const int16_t in[64], int idx, const Quantizer* q, DCTCoeffs* out,
                         RunLevel* runs)
{
    Node nodes[kMaxNodes];
    int nb_nodes = 1;
    nodes[0] = Node{0, 0, 0, 0, -1, 0, 0};
    // dcum[j] is the summed squared magnitude of zigzag coefficients 1..j, so the distortion of
    // zeroing positions a+1..b is dcum[b] - dcum[a].
    uint32_t dcum[64];
    dcum[0] = 0;
    const uint32_t* codes = q->codes;
    const uint32_t zrl_length = CodeLength(codes, 0xF0);

    for (int j = 1; j < 64; ++j) {
        const int pos = kZigzagOrder[j];
        const int c = in[pos];
        const uint32_t a = uint32_t(c < 0 ? -c : c);
        dcum[j] = dcum[j - 1] + a * a;
        int sum = int(a) + q->bias[pos];
        if (sum > 32767) sum = 32767;
        const int level0 = int((uint32_t(sum) * q->iquant[pos]) >> 20);
        if (level0 == 0) continue;
        // Step of one level in the units of `in`; lambda = step² / 32 weighs one bit against
        // squared error.
        const int step = 16 * q->quant[pos];
        const uint32_t lambda = uint32_t(step * step) >> 5;
        const int s0 = BitLength(uint32_t(level0));
        // The second candidate is the largest level one bit shorter: level0 5 (3 bits) also tries
        // 3 (2 bits). Level 1 has no shorter form.
        const int nb_candidates = s0 >= 2 ? 2 : 1;
        for (int k = 0; k < nb_candidates; ++k) {
            const int level = k == 0 ? level0 : (1 << (s0 - 1)) - 1;
            const int size = k == 0 ? s0 : s0 - 1;
            const int err = int(a) - step * level;
            const uint32_t err2 = uint32_t(err * err);
            // Negative values are stored as the one's complement in `size` bits: -3 gives ~3 & 3 =
            // 0.
            const uint32_t bits = c < 0 ? uint32_t(~level) & ((1u << size) - 1) : uint32_t(level);
            int best = -1;
            uint32_t best_cost = 0;
            // Newest first: an equal cost keeps the newer predecessor.
            for (int p = nb_nodes - 1; p >= 0; --p) {
                // The candidate made just before, at position j itself, gives run -1 and cannot
                // precede.
                const int run = (j - 1) - nodes[p].position;
                if (run < 0) continue;
                // Huffman code of (run mod 16, size), plus the appended bits, plus one ZRL per
                // full 16 zeros: a run of 20 at size 2 costs ZRL + code(4,2) + 2.
                const uint32_t rate = CodeLength(codes, ((run & 15) << 4) | size) + uint32_t(size) +
                                      uint32_t(run >> 4) * zrl_length;
                // This coefficient's rounding error plus the zeroed coefficients between the
                // predecessor and j.
                const uint32_t dist = err2 + dcum[j - 1] - dcum[nodes[p].position];
                const uint32_t cost = nodes[p].cost + dist + lambda * rate;
                if (best < 0 || cost < best_cost) {
                    best = p;
                    best_cost = cost;
                }
            }
            if (best < 0) continue;
            Node& n = nodes[nb_nodes++];
            n.bits = bits;
            n.size = size;
            n.cost = best_cost;
            n.run = (j - 1) - nodes[best].position;
            n.prev = best;
            n.position = j;
            n.count = nodes[best].count + 1;
        }
    }

    int end = 0;
    uint32_t end_cost = 0;
    // Any node may end the block, and every coefficient after it is then zeroed. Scanning runs
    // from the newest node, so a tie keeps the newer one.
    for (int p = nb_nodes - 1; p >= 0; --p) {
        const uint32_t cost = nodes[p].cost + dcum[63] - dcum[nodes[p].position];
        if (p == nb_nodes - 1 || cost < end_cost) {
            end = p;
            end_cost = cost;
        }
    }
    out->last = int16_t(nodes[end].position);
    out->nb_coeffs = int16_t(nodes[end].count);
    out->idx = uint8_t(idx);
    // Walks back to the root through `prev`, filling `runs` from the last coded coefficient down
    // to index 0.
    for (int p = end, i = nodes[end].count - 1; p > 0; p = nodes[p].prev, --i) {
        runs[i].run = int16_t(nodes[p].run);
        // The appended bits are packed above a 4-bit size field.
        runs[i].level = uint16_t((nodes[p].bits << 4) | uint32_t(nodes[p].size));
    }

    // DC is not trellised; it uses the same bias and reciprocal rounding as the AC levels.
    const int dc = in[0];
    int sum = (dc < 0 ? -dc : dc) + q->bias[0];
    if (sum > 32767) sum = 32767;
    const int level = int((uint32_t(sum) * q->iquant[0]) >> 20);
    return dc < 0 ? -level : level;
}

}  // namespace sjpeg
