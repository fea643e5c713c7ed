// Integer forward DCT: a column pass of 16-bit butterflies with fixed-point
// tangent multipliers, then a row pass of 32-bit dot products with scaled
// cosines. Output coefficients are sixteen times the T.81 transform.
#include "encoder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sjpeg {
namespace {

constexpr int16_t kT1 = 13036;   // tan(pi/16) in 1/65536
constexpr int16_t kT2 = 27146;   // tan(2pi/16)
constexpr int16_t kT3 = -21746;  // mulhi(x, kT3) + x ~ x tan(3pi/16)
// MulHi shifts by 16 while kK is scaled by 32768. Callers therefore scale their operand by 16
// instead of 8, which gives the same 8x result as the other terms.
constexpr int16_t kK = 23170;    // cos(pi/4) in 1/32768

// Round(16384 sqrt(2) c_u cos((2k+1) u pi / 16) f_r), [table][u][k]; rows
// 0/4, 1/7, 2/6 and 3/5 share a table.
alignas(16) constexpr int16_t kRowTables[4][8][8] = {
    {{16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384},
     {22725, 19266, 12873, 4520, -4520, -12873, -19266, -22725},
     {21407, 8867, -8867, -21407, -21407, -8867, 8867, 21407},
     {19266, -4520, -22725, -12873, 12873, 22725, 4520, -19266},
     {16384, -16384, -16384, 16384, 16384, -16384, -16384, 16384},
     {12873, -22725, 4520, 19266, -19266, -4520, 22725, -12873},
     {8867, -21407, 21407, -8867, -8867, 21407, -21407, 8867},
     {4520, -12873, 19266, -22725, 22725, -19266, 12873, -4520}},
    {{22725, 22725, 22725, 22725, 22725, 22725, 22725, 22725},
     {31521, 26722, 17855, 6270, -6270, -17855, -26722, -31521},
     {29692, 12299, -12299, -29692, -29692, -12299, 12299, 29692},
     {26722, -6270, -31521, -17855, 17855, 31521, 6270, -26722},
     {22725, -22725, -22725, 22725, 22725, -22725, -22725, 22725},
     {17855, -31521, 6270, 26722, -26722, -6270, 31521, -17855},
     {12299, -29692, 29692, -12299, -12299, 29692, -29692, 12299},
     {6270, -17855, 26722, -31521, 31521, -26722, 17855, -6270}},
    {{21407, 21407, 21407, 21407, 21407, 21407, 21407, 21407},
     {29692, 25172, 16819, 5906, -5906, -16819, -25172, -29692},
     {27969, 11585, -11585, -27969, -27969, -11585, 11585, 27969},
     {25172, -5906, -29692, -16819, 16819, 29692, 5906, -25172},
     {21407, -21407, -21407, 21407, 21407, -21407, -21407, 21407},
     {16819, -29692, 5906, 25172, -25172, -5906, 29692, -16819},
     {11585, -27969, 27969, -11585, -11585, 27969, -27969, 11585},
     {5906, -16819, 25172, -29692, 29692, -25172, 16819, -5906}},
    {{19266, 19266, 19266, 19266, 19266, 19266, 19266, 19266},
     {26722, 22654, 15137, 5315, -5315, -15137, -22654, -26722},
     {25172, 10426, -10426, -25172, -25172, -10426, 10426, 25172},
     {22654, -5315, -26722, -15137, 15137, 26722, 5315, -22654},
     {19266, -19266, -19266, 19266, 19266, -19266, -19266, 19266},
     {15137, -26722, 5315, 22654, -22654, -5315, 26722, -15137},
     {10426, -25172, 25172, -10426, -10426, 25172, -25172, 10426},
     {5315, -15137, 22654, -26722, 26722, -22654, 15137, -5315}},
};
static_assert(sizeof(kRowTables) == 4 * 64 * 2, "four 8x8 tables");
// Row r of the column-pass output uses table kRowTable[r], so rows 0 and 4 use table 0, rows 1 and
// 7 table 1, rows 2 and 6 table 2, and rows 3 and 5 table 3.
constexpr int kRowTable[8] = {0, 1, 2, 3, 0, 3, 2, 1};

// These three helpers reproduce the SSE2 lane operations: Wrap matches the modular 16-bit add, sub
// and shift, MulHi matches _mm_mulhi_epi16, and Sat matches the saturating _mm_adds_epi16.
inline int16_t Wrap(int v) { return int16_t(uint16_t(v)); }
inline int16_t MulHi(int16_t a, int16_t b) { return int16_t((int32_t(a) * int32_t(b)) >> 16); }
inline int16_t Sat(int v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Works in place on each of the eight columns, with elements 8 apart. It forms the sums and
// differences of rows k and 7 - k. The even outputs go to rows 0, 4, 2 and 6, and the odd outputs,
// built from the differences, go to rows 1, 7, 3 and 5.
void ColumnPass(int16_t* blk)
{
    for (int col = 0; col < 8; ++col) {
        int16_t* c = blk + col;
        const int16_t r0 = c[0], r1 = c[8], r2 = c[16], r3 = c[24];
        const int16_t r4 = c[32], r5 = c[40], r6 = c[48], r7 = c[56];
        const int16_t s07 = Wrap(r0 + r7), s16 = Wrap(r1 + r6), s25 = Wrap(r2 + r5), s34 = Wrap(r3 + r4);
        const int16_t d07 = Wrap(r0 - r7), d16 = Wrap(r1 - r6), d25 = Wrap(r2 - r5), d34 = Wrap(r3 - r4);

        // Scaling by 8 keeps three fraction bits for the fixed-point multiplies that follow.
        // Overflow wraps exactly as _mm_slli_epi16 does.
        const int16_t t0 = Wrap((s07 + s34) * 8), t1 = Wrap((s16 + s25) * 8);
        c[0] = Wrap(t0 + t1);
        c[32] = Wrap(t0 - t1);

        const int16_t e = Wrap((s07 - s34) * 8), f = Wrap((s16 - s25) * 8);
        c[16] = Wrap(e + MulHi(f, kT2));
        c[48] = Wrap(MulHi(e, kT2) - f);

        const int16_t a = Wrap(d07 * 8), b = Wrap(d34 * 8);
        const int16_t d16s = Wrap(d16 * 16), d25s = Wrap(d25 * 16);
        // Each of p and q is about 8 (d16 ± d25) cos(pi/4). For example, d16 + d25 = 100 gives
        // 1600 * 23170 >> 16 = 565, close to 800 * 0.7071 = 565.7.
        const int16_t p = MulHi(Wrap(d16s + d25s), kK);
        const int16_t q = MulHi(Wrap(d16s - d25s), kK);
        const int16_t ap = Wrap(a + p), bq = Wrap(b + q);
        const int16_t am = Wrap(a - p), bm = Wrap(b - q);
        // The "+ 1" terms correct the rounding of the fixed-point multipliers.
        c[8] = Sat(Sat(MulHi(bq, kT1) + ap) + 1);
        c[56] = Wrap(MulHi(ap, kT1) - bq);
        // mulhi(bm, kT3) + bm is about bm tan(3pi/16), as set out for kT3. The next two lines
        // reuse the same identity for am.
        const int16_t y = Sat(Sat(MulHi(bm, kT3) + bm) + 1);
        c[24] = Wrap(am - y);
        c[40] = Wrap(bm + am + MulHi(am, kT3));
    }
}

// For each row, coefficient u is the dot product of the row with w[u], summed in 32 bits, shifted
// right by 16 and saturated, matching _mm_madd_epi16, _mm_srai_epi32 and _mm_packs_epi32. For
// example, a row of eight 100s through table 0 gives 8 * 100 * 16384 >> 16 = 200 at u = 0 and 0
// elsewhere.
void RowPass(int16_t* blk)
{
    for (int r = 0; r < 8; ++r) {
        int16_t* x = blk + r * 8;
        const int16_t(*w)[8] = kRowTables[kRowTable[r]];
        int32_t in[8];
        for (int k = 0; k < 8; ++k) in[k] = x[k];
        for (int u = 0; u < 8; ++u) {
            // Sums wrap in 32 bits, as the multiply-add lanes of the SSE2 form do.
            uint32_t sum = 0;
            for (int k = 0; k < 8; ++k) sum += uint32_t(in[k] * w[u][k]);
            x[u] = Sat(int32_t(sum) >> 16);
        }
    }
}

}  // namespace

// Transforms count consecutive blocks of 64 int16 values in place, the column pass then the row
// pass. A count of zero or less does nothing.
void ForwardDct(int16_t* blocks, int count)
{
    for (int i = 0; i < count; ++i, blocks += 64) {
        ColumnPass(blocks);
        RowPass(blocks);
    }
}

#if defined(__SSE2__)
namespace {

// Lane i of the result is the sum of the four lanes of m_i (32-bit wrap).
inline __m128i SumLanes(__m128i m0, __m128i m1, __m128i m2, __m128i m3)
{
    // Interleaving m0 with m1, and m2 with m3, and adding the pairs halves the lane count. The
    // 64-bit unpack-and-add then finishes the sums in the order m0, m1, m2, m3.
    const __m128i t01 = _mm_add_epi32(_mm_unpacklo_epi32(m0, m1), _mm_unpackhi_epi32(m0, m1));
    const __m128i t23 = _mm_add_epi32(_mm_unpacklo_epi32(m2, m3), _mm_unpackhi_epi32(m2, m3));
    return _mm_add_epi32(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23));
}

// One row of column-pass output into its eight coefficients.
inline __m128i RowSse2(__m128i x, const int16_t (*w)[8])
{
    __m128i m[8];
    // _mm_madd_epi16 leaves four 32-bit partial sums per w[u]. Each table row is 16 bytes inside
    // an alignas(16) array, so every row meets the alignment that _mm_load_si128 needs.
    for (int u = 0; u < 8; ++u) m[u] = _mm_madd_epi16(x, _mm_load_si128(reinterpret_cast<const __m128i*>(w[u])));
    const __m128i lo = _mm_srai_epi32(SumLanes(m[0], m[1], m[2], m[3]), 16);
    const __m128i hi = _mm_srai_epi32(SumLanes(m[4], m[5], m[6], m[7]), 16);
    // Coefficients 0 to 3 come from lo and 4 to 7 from hi, saturated to int16 just as Sat does in
    // RowPass.
    return _mm_packs_epi32(lo, hi);
}

// Each register holds one row, so every vector operation covers all eight columns at once. The
// shifts by 3 and 4 are the scalar "* 8" and "* 16". The block itself may be unaligned, since it
// is accessed only with loadu and storeu.
void BlockSse2(int16_t* blk)
{
    __m128i* const io = reinterpret_cast<__m128i*>(blk);
    // Column pass: one register per row, the eight columns side by side.
    const __m128i r0 = _mm_loadu_si128(io + 0), r1 = _mm_loadu_si128(io + 1);
    const __m128i r2 = _mm_loadu_si128(io + 2), r3 = _mm_loadu_si128(io + 3);
    const __m128i r4 = _mm_loadu_si128(io + 4), r5 = _mm_loadu_si128(io + 5);
    const __m128i r6 = _mm_loadu_si128(io + 6), r7 = _mm_loadu_si128(io + 7);
    const __m128i t1 = _mm_set1_epi16(kT1), t2 = _mm_set1_epi16(kT2);
    const __m128i t3 = _mm_set1_epi16(kT3), k = _mm_set1_epi16(kK), one = _mm_set1_epi16(1);

    const __m128i s07 = _mm_add_epi16(r0, r7), s16 = _mm_add_epi16(r1, r6);
    const __m128i s25 = _mm_add_epi16(r2, r5), s34 = _mm_add_epi16(r3, r4);
    const __m128i d07 = _mm_sub_epi16(r0, r7), d16 = _mm_sub_epi16(r1, r6);
    const __m128i d25 = _mm_sub_epi16(r2, r5), d34 = _mm_sub_epi16(r3, r4);

    const __m128i ta = _mm_slli_epi16(_mm_add_epi16(s07, s34), 3);
    const __m128i tb = _mm_slli_epi16(_mm_add_epi16(s16, s25), 3);
    __m128i out[8];
    out[0] = _mm_add_epi16(ta, tb);
    out[4] = _mm_sub_epi16(ta, tb);

    const __m128i e = _mm_slli_epi16(_mm_sub_epi16(s07, s34), 3);
    const __m128i f = _mm_slli_epi16(_mm_sub_epi16(s16, s25), 3);
    out[2] = _mm_add_epi16(e, _mm_mulhi_epi16(f, t2));
    out[6] = _mm_sub_epi16(_mm_mulhi_epi16(e, t2), f);

    const __m128i a = _mm_slli_epi16(d07, 3), b = _mm_slli_epi16(d34, 3);
    const __m128i d16s = _mm_slli_epi16(d16, 4), d25s = _mm_slli_epi16(d25, 4);
    const __m128i p = _mm_mulhi_epi16(_mm_add_epi16(d16s, d25s), k);
    const __m128i q = _mm_mulhi_epi16(_mm_sub_epi16(d16s, d25s), k);
    const __m128i ap = _mm_add_epi16(a, p), bq = _mm_add_epi16(b, q);
    const __m128i am = _mm_sub_epi16(a, p), bm = _mm_sub_epi16(b, q);
    out[1] = _mm_adds_epi16(_mm_adds_epi16(_mm_mulhi_epi16(bq, t1), ap), one);
    out[7] = _mm_sub_epi16(_mm_mulhi_epi16(ap, t1), bq);
    const __m128i y = _mm_adds_epi16(_mm_adds_epi16(_mm_mulhi_epi16(bm, t3), bm), one);
    out[3] = _mm_sub_epi16(am, y);
    out[5] = _mm_add_epi16(_mm_add_epi16(bm, am), _mm_mulhi_epi16(am, t3));

    // Row pass straight from the registers.
    for (int r = 0; r < 8; ++r) _mm_storeu_si128(io + r, RowSse2(out[r], kRowTables[kRowTable[r]]));
}

}  // namespace

// Has the same contract as ForwardDct: count in-place blocks of 64 values, built only when SSE2 is
// enabled at compile time.
void ForwardDctSse2(int16_t* blocks, int count)
{
    for (int i = 0; i < count; ++i, blocks += 64) BlockSse2(blocks);
}
#endif

}  // namespace sjpeg
