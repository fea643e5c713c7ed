// Quantisers, the block quantisation, histogram and error kernels, and the
// adaptation of the matrices to the picture's coefficient statistics.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sjpeg {

// Entry j is the natural, row-major index of zigzag position j.
const uint8_t kZigzagOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Counts significant bits: 0 gives 0, 5 gives 3 and 255 gives 8.
int BitLength(uint32_t v)
{
    int n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Picks the SSE2 kernels when the build targets SSE2, otherwise the scalar ones. Both sets compute
// the same levels and sums, so either can be swapped in.
const Kernels& GetKernels()
{
    // Initialised once, thread-safely, on first use; never written after.
#if defined(__SSE2__)
    static const Kernels kernels = {ForwardDctSse2, QuantizeBlockSse2, StoreHistogramSse2, QuantizeErrorSse2};
#else
    static const Kernels kernels = {ForwardDct, QuantizeBlock, StoreHistogram, QuantizeError};
#endif
    return kernels;
}

// Lowers m by tolerance/256, with the tolerance clamped to 0..100 and the result kept in 1..255.
// For example, m 40 and tolerance 20 give (40 * 236) >> 8 = 36.
uint8_t MinimumEntry(int m, int tolerance)
{
    tolerance = tolerance < 0 ? 0 : tolerance > 100 ? 100 : tolerance;
    const int v = (m * (256 - tolerance)) >> 8;
    return uint8_t(v < 1 ? 1 : v > 255 ? 255 : v);
}

// Raises each entry to its minimum, then derives what Level needs. iquant is 65536/v rounded, and
// qthresh is ceil(2^20 / iquant) minus the bias. Inputs carry four fractional bits (Level and
// QuantizeError shift by 4), so the DC bias of 8v is half a step and DC rounds to nearest. AC
// entries add bias/256 of a step: v 16 gives iquant 4096, and an AC bias equal to the bias
// argument. Entries of 0 or 1 become step 1 with fixed values.
void FinalizeQuantMatrix(Quantizer* q, int bias)
{
    for (int i = 0; i < 64; ++i) {
        if (q->quant[i] < q->min_quant[i]) q->quant[i] = q->min_quant[i];
        const unsigned v = q->quant[i];
        if (v <= 1) {
            q->quant[i] = 1;
            q->iquant[i] = 65535;
            q->bias[i] = 8;
            q->qthresh[i] = 9;
            continue;
        }
        const unsigned iquant = (65536 + v / 2) / v;
        const unsigned t = (iquant + 1048575) / iquant;
        const unsigned b = i == 0 ? 8 * v : (v * unsigned(bias) * 16 + 128) >> 8;
        q->iquant[i] = uint16_t(iquant);
        q->bias[i] = uint16_t(b);
        q->qthresh[i] = uint16_t(t - b);
    }
}

namespace {

// Computes (min(a + bias, 32767) * iquant) >> 20. The cap keeps the product below 2^31. Example
// for DC with step 16: a 200 gives (328 * 4096) >> 16 = 20, then 20 >> 4 = 1.
inline int Level(int a, const Quantizer* q, int i)
{
    int s = a + q->bias[i];
    if (s > 32767) s = 32767;
    return int((uint32_t(s) * q->iquant[i]) >> 16) >> 4;
}

// The run-level entry of the non-zero AC level at zigzag index j, coded
// after the one at *prev.
inline RunLevel CodeRun(int j, int coeff, int level, int* prev)
{
    // Stores the zero run since the previous coded position together with a value holding the bit
    // size in its low 4 bits and the amplitude bits above. A negative coefficient stores the ones'
    // complement of its level within size bits. Example: level 3, negative, at j 5 after prev 2
    // gives run 2, size 2 and bits 0.
    const int size = 32 - __builtin_clz(uint32_t(level));  // level > 0
    const int bits = coeff < 0 ? (~level) & ((1 << size) - 1) : level;
    const RunLevel r = {int16_t(j - *prev - 1), uint16_t((bits << 4) | size)};
    *prev = j;
    return r;
}

}  // namespace

// Walks AC positions 1..63 in zigzag order and writes one run-level per non-zero level, so runs
// needs room for 63 entries. last is the zigzag index of the last non-zero AC, 0 when there is
// none. Returns the signed DC level.
int QuantizeBlock(const int16_t in[64], int idx, const Quantizer* q, DCTCoeffs* out,
                  RunLevel* runs)
{
    int prev = 0;
    int nb = 0;
    for (int j = 1; j < 64; ++j) {
        const int c = in[kZigzagOrder[j]];
        const int a = c < 0 ? -c : c;
        // bias and iquant are stored in natural order, hence the natural index here.
        const int level = Level(a, q, kZigzagOrder[j]);
        if (level != 0) runs[nb++] = CodeRun(j, c, level, &prev);
    }
    out->last = int16_t(prev);
    out->nb_coeffs = int16_t(nb);
    out->idx = uint8_t(idx);
    const int dc = in[0];
    const int level = Level(dc < 0 ? -dc : dc, q, 0);
    return dc < 0 ? -level : level;
}

// Bins each coefficient magnitude by 4 per natural index: -37 goes to bin 9, and magnitudes of 512
// and up share bin 128. Each row therefore needs 129 bins; AdaptQuantMatrices reads only bins
// 0..127.
void StoreHistogram(const int16_t* blocks, Histogram& histo, int nb_blocks)
{
    for (int b = 0; b < nb_blocks; ++b, blocks += 64) {
        for (int i = 0; i < 64; ++i) {
            const int c = blocks[i];
            int bin = (c < 0 ? -c : c) >> 2;
            if (bin > 128) bin = 128;
            ++histo[i][bin];
        }
    }
}

// Squares, per coefficient, the gap between the magnitude at sample scale (a >> 4) and level times
// step, then sums the squares. Working on magnitudes makes the sign irrelevant.
uint32_t QuantizeError(const int16_t in[64], const Quantizer* q)
{
    uint32_t sum = 0;
    for (int i = 0; i < 64; ++i) {
        const int c = in[i];
        const int a = c < 0 ? -c : c;
        const int level = Level(a, q, i);
        const int16_t err = int16_t(uint16_t((a >> 4) - level * q->quant[i]));
        sum += uint32_t(int32_t(err) * int32_t(err));
    }
    return sum;
}

#if defined(__SSE2__)
namespace {

inline __m128i Load8(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// |c| as unsigned 16-bit lanes (-32768 gives 32768).
inline __m128i Magnitude(__m128i c)
{
    const __m128i sign = _mm_srai_epi16(c, 15);
    return _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
}

// Levels of eight magnitudes: (min(a + bias, 32767) * iquant) >> 20.
inline __m128i Levels(__m128i a, const Quantizer* q, int i)
{
    // Saturating add, then subtracting the excess over 32767, gives min(a + bias, 32767). mulhi
    // gives the product >> 16, and the final shift by 4 matches Level.
    __m128i s = _mm_adds_epu16(a, Load8(q->bias + i));
    s = _mm_sub_epi16(s, _mm_subs_epu16(s, _mm_set1_epi16(32767)));
    return _mm_srli_epi16(_mm_mulhi_epu16(s, Load8(q->iquant + i)), 4);
}

}  // namespace

// Computes all 64 levels in natural order and sets one mask bit per non-zero level. The mask is
// moved to zigzag positions and its set bits are walked from the lowest, so the run-levels come
// out in the same order as the scalar QuantizeBlock.
int QuantizeBlockSse2(const int16_t in[64], int idx, const Quantizer* q, DCTCoeffs* out,
                      RunLevel* runs)
{
    // Zigzag position of each natural index.
    static const auto zigzag_pos = [] {
        struct { uint8_t pos[64]; } t{};
        for (int j = 0; j < 64; ++j) t.pos[kZigzagOrder[j]] = uint8_t(j);
        return t;
    }();
    alignas(16) uint16_t level[64];
    uint64_t natural = 0;  // bit i: natural index i has a non-zero level
    for (int i = 0; i < 64; i += 8) {
        const __m128i lv = Levels(Magnitude(Load8(in + i)), q, i);
        _mm_store_si128(reinterpret_cast<__m128i*>(level + i), lv);
        const __m128i zero = _mm_cmpeq_epi16(lv, _mm_setzero_si128());
        // Zero lanes compare to 0xFFFF; packing and movemask leave one bit per lane, and the xor
        // flips it to mark non-zero lanes.
        const uint32_t bits = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(zero, zero))) & 0xFF;
        natural |= uint64_t(bits ^ 0xFF) << i;
    }
    uint64_t zz = 0;
    // Clearing bit 0 drops the DC, which is returned rather than run-coded.
    for (uint64_t m = natural & ~uint64_t(1); m != 0; m &= m - 1) {
        zz |= uint64_t(1) << zigzag_pos.pos[__builtin_ctzll(m)];
    }
    int prev = 0;
    int nb = 0;
    for (; zz != 0; zz &= zz - 1) {
        const int j = __builtin_ctzll(zz);
        const int n = kZigzagOrder[j];
        runs[nb++] = CodeRun(j, in[n], level[n], &prev);
    }
    out->last = int16_t(prev);
    out->nb_coeffs = int16_t(nb);
    out->idx = uint8_t(idx);
    return in[0] < 0 ? -int(level[0]) : int(level[0]);
}

void StoreHistogramSse2(const int16_t* blocks, Histogram& histo, int nb_blocks)
{
    const __m128i top = _mm_set1_epi16(128);
    for (int b = 0; b < nb_blocks; ++b, blocks += 64) {
        alignas(16) uint16_t bins[64];
        for (int i = 0; i < 64; i += 8) {
            // The signed minimum is correct here because magnitude >> 2 is at most 8192.
            const __m128i bin = _mm_min_epi16(_mm_srli_epi16(Magnitude(Load8(blocks + i)), 2), top);
            _mm_store_si128(reinterpret_cast<__m128i*>(bins + i), bin);
        }
        for (int i = 0; i < 64; ++i) ++histo[i][bins[i]];
    }
}

uint32_t QuantizeErrorSse2(const int16_t in[64], const Quantizer* q)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    for (int i = 0; i < 64; i += 8) {
        const __m128i a = Magnitude(Load8(in + i));
        const __m128i lv = Levels(a, q, i);
        // The step bytes are widened to 16 bits. madd then adds pairs of squared errors into
        // 32-bit lanes, and the two shuffles below fold the four lanes into one.
        const __m128i step = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q->quant + i)), zero);
        const __m128i err = _mm_sub_epi16(_mm_srli_epi16(a, 4), _mm_mullo_epi16(lv, step));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(err, err));
    }
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    return uint32_t(_mm_cvtsi128_si32(sum));
}
#endif

// Tunes each table from its histograms, chroma first when present, then luma. Every eligible
// coefficient is scored at each candidate step around its current one. A weighted linear fit of
// distortion and rate against the delta keeps only coefficients whose distortion clearly follows
// the delta. Their slopes give lambda, and each kept coefficient moves to the delta minimising
// rate * lambda + distortion.
void Encoder::AdaptQuantMatrices()
{
    // Weights of the deltas -7..+7 in the fit of distortion and rate.
    static const int kWeights[15] = {1, 5, 16, 43, 94, 164, 228, 255, 228, 164, 94, 43, 16, 5, 1};
    constexpr int kDeltas = 2 * kAdaptiveReach + 1;
    for (int idx = nb_comps_ > 1 ? 1 : 0; idx >= 0; --idx) {
        Quantizer* const q = &quants_[idx];
        const Histogram& histo = histos_[idx];
        const int dmax = idx == 0 ? qdelta_max_luma_ : qdelta_max_chroma_;
        double slope_d = 0., slope_r = 0.;
        bool used[64] = {};
        float dist[64][kDeltas], rate[64][kDeltas];
        bool valid[64][kDeltas];
        for (int i = 0; i < 64; ++i) {
            if (AdaptiveQuantKeeps(i)) continue;
            const uint32_t* h = histo[i];
            uint64_t total = 0;
            int last = 0;
            for (int j = 0; j < 128; ++j) {
                total += h[j];
                if (h[j] != 0) last = j + 1;
            }
            // Skips sparse coefficients: a non-zero span of 40 bins needs at least 20 samples.
            if (last * 0.5 > double(total)) continue;
            for (int n = 0; n < kDeltas; ++n) {
                const int k = q->quant[i] + n - kAdaptiveReach;
                // A candidate step must lie in 1..255 and not below the coefficient's minimum.
                // Invalid candidates are left out of the fit and the choice.
                valid[i][n] = k >= q->min_quant[i] && k <= 255 && k >= 1;
                dist[i][n] = 0.f;
                rate[i][n] = 0.f;
                if (!valid[i][n]) continue;
                const int64_t iq = (k + 65535) / k;
                int64_t d = 0, r = 0;
                for (int j = 0; j < last; ++j) {
                    const int64_t cnt = h[j];
                    if (cnt == 0) continue;
                    // Bin j holds magnitudes 4j..4j+3 and is evaluated at 4j+2. Example at step 16
                    // (iq 4096), bin 10: v 42 gives level 3, error -6 and 2 rate bits per sample.
                    // Zero levels cost no rate bits.
                    const int64_t v = 4 * j + 2;
                    const int64_t level = (v * iq + 32768) >> 16;
                    if (level > 0) {
                        const int64_t e = v - level * k;
                        d += cnt * e * e;
                        r += cnt * BitLength(uint32_t(level));
                    } else {
                        d += cnt * v * v;
                    }
                }
                dist[i][n] = float(d);
                rate[i][n] = float(r);
            }
            double sw = 0, sx = 0, sxx = 0, sd = 0, sdd = 0, sxd = 0, sr = 0, sxr = 0;
            for (int dlt = -7; dlt <= 7; ++dlt) {
                const int n = dlt + kAdaptiveReach;
                if (!valid[i][n]) continue;
                const double w = kWeights[dlt + 7];
                const double dd = dist[i][n], rr = rate[i][n];
                sw += w;
                sx += w * dlt;
                sxx += w * dlt * dlt;
                sd += w * dd;
                sdd += w * dd * dd;
                sxd += w * dlt * dd;
                sr += w * rr;
                sxr += w * dlt * rr;
            }
            // These are sw times the weighted variances and covariances. The test below keeps a
            // coefficient only when the squared correlation of delta and distortion is at least
            // 0.5.
            const double cxx = sw * sxx - sx * sx;
            const double cdd = sw * sdd - sd * sd;
            const double cxd = sw * sxd - sx * sd;
            const double cxr = sw * sxr - sx * sr;
            // Too weak a correlation between delta and distortion.
            if (cxx * 0.5 * cdd > cxd * cxd) continue;
            slope_d += cxd;
            slope_r += cxr;
            used[i] = true;
        }
        double lambda = 128.;
        // lambda comes from the slopes only when distortion rises and rate falls clearly with the
        // delta. It is floored at 1, and otherwise stays 128.
        if (slope_d > 1000. && slope_r < -10.) {
            lambda = -slope_d / slope_r;
            if (lambda < 1.) lambda = 1.;
        }
        // Upward moves are limited by the table's dmax; downward moves always use the full reach.
        const int top = dmax < kAdaptiveReach ? dmax : kAdaptiveReach;
        for (int i = 0; i < 64; ++i) {
            if (!used[i]) continue;
            int best = 0;
            bool found = false;
            float best_score = 0.f;
            for (int dlt = -kAdaptiveReach; dlt <= top; ++dlt) {
                const int n = dlt + kAdaptiveReach;
                if (!valid[i][n]) continue;
                const float score = float(double(rate[i][n]) * lambda + double(dist[i][n]));
                // The strict comparison keeps the smaller delta on ties.
                if (!found || score < best_score) {
                    found = true;
                    best_score = score;
                    best = dlt;
                }
            }
            q->quant[i] = uint8_t(q->quant[i] + best);
        }
        FinalizeQuantMatrix(q, q_bias_);
        q->codes = ac_codes_[idx];
    }
}

// Checks whether quant could result from adapting param.quant. Each entry's start is raised to 1
// and to its minimum. Returns true only when adaptation is on, at least one entry differs from its
// start, and every differing entry is adaptable and within the reach below and the capped reach
// above. Grey pictures check only table 0.
bool MatricesAdaptedFromQuality(const uint8_t quant[2][64], const EncoderParam& param)
{
    if (!param.adaptive_quantization) return false;
    const int tables = param.yuv_mode == kYuv400 ? 1 : 2;
    bool moved = false;
    for (int t = 0; t < tables; ++t) {
        const int dmax = t == 0 ? param.qdelta_max_luma : param.qdelta_max_chroma;
        const int up = dmax < kAdaptiveReach ? dmax : kAdaptiveReach;
        for (int i = 0; i < 64; ++i) {
            // The entry as the encoder starts from it: raised to 1 and to its lower limit.
            const int limit = param.use_min_quant ? MinimumEntry(param.min_quant[t][i], param.min_quant_tolerance) : 1;
            const int start = std::max({1, int(param.quant[t][i]), limit});
            const int entry = quant[t][i];
            if (entry == start) continue;
            if (AdaptiveQuantKeeps(i)) return false;
            if (entry < std::max(limit, start - kAdaptiveReach) || entry > std::min(255, start + up)) return false;
            moved = true;
        }
    }
    return moved;
}

}  // namespace sjpeg
