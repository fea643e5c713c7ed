// Integer forward DCT: a column pass of 16-bit butterflies with fixed-point
// tangent multipliers, then a row pass of 32-bit dot products with scaled
// cosines. Output coefficients are sixteen times the T.81 transform.
#include "encoder.h"

namespace sjpeg {
namespace {

constexpr int16_t kT1 = 13036;   // tan(pi/16) in 1/65536
constexpr int16_t kT2 = 27146;   // tan(2pi/16)
constexpr int16_t kT3 = -21746;  // mulhi(x, kT3) + x ~ x tan(3pi/16)
constexpr int16_t kK = 23170;    // cos(pi/4) in 1/32768

// Round(16384 sqrt(2) c_u cos((2k+1) u pi / 16) f_r), [table][u][k]; rows
// 0/4, 1/7, 2/6 and 3/5 share a table.
constexpr int32_t kRowTables[4][8][8] = {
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
static_assert(sizeof(kRowTables) == 4 * 64 * 4, "four 8x8 tables");
constexpr int kRowTable[8] = {0, 1, 2, 3, 0, 3, 2, 1};

inline int16_t Wrap(int v) { return int16_t(uint16_t(v)); }
inline int16_t MulHi(int16_t a, int16_t b) { return int16_t((int32_t(a) * int32_t(b)) >> 16); }
inline int16_t Sat(int v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

void ColumnPass(int16_t* blk)
{
    for (int col = 0; col < 8; ++col) {
        int16_t* c = blk + col;
        const int16_t r0 = c[0], r1 = c[8], r2 = c[16], r3 = c[24];
        const int16_t r4 = c[32], r5 = c[40], r6 = c[48], r7 = c[56];
        const int16_t s07 = Wrap(r0 + r7), s16 = Wrap(r1 + r6), s25 = Wrap(r2 + r5), s34 = Wrap(r3 + r4);
        const int16_t d07 = Wrap(r0 - r7), d16 = Wrap(r1 - r6), d25 = Wrap(r2 - r5), d34 = Wrap(r3 - r4);

        const int16_t t0 = Wrap((s07 + s34) * 8), t1 = Wrap((s16 + s25) * 8);
        c[0] = Wrap(t0 + t1);
        c[32] = Wrap(t0 - t1);

        const int16_t e = Wrap((s07 - s34) * 8), f = Wrap((s16 - s25) * 8);
        c[16] = Wrap(e + MulHi(f, kT2));
        c[48] = Wrap(MulHi(e, kT2) - f);

        const int16_t a = Wrap(d07 * 8), b = Wrap(d34 * 8);
        const int16_t d16s = Wrap(d16 * 16), d25s = Wrap(d25 * 16);
        const int16_t p = MulHi(Wrap(d16s + d25s), kK);
        const int16_t q = MulHi(Wrap(d16s - d25s), kK);
        const int16_t ap = Wrap(a + p), bq = Wrap(b + q);
        const int16_t am = Wrap(a - p), bm = Wrap(b - q);
        // The "+ 1" terms correct the rounding of the fixed-point multipliers.
        c[8] = Sat(Sat(MulHi(bq, kT1) + ap) + 1);
        c[56] = Wrap(MulHi(ap, kT1) - bq);
        const int16_t y = Sat(Sat(MulHi(bm, kT3) + bm) + 1);
        c[24] = Wrap(am - y);
        c[40] = Wrap(bm + am + MulHi(am, kT3));
    }
}

void RowPass(int16_t* blk)
{
    for (int r = 0; r < 8; ++r) {
        int16_t* x = blk + r * 8;
        const int32_t(*w)[8] = kRowTables[kRowTable[r]];
        int32_t in[8];
        for (int k = 0; k < 8; ++k) in[k] = x[k];
        for (int u = 0; u < 8; ++u) {
            int32_t sum = 0;
            for (int k = 0; k < 8; ++k) sum += in[k] * w[u][k];
            x[u] = Sat(sum >> 16);
        }
    }
}

}  // namespace

void ForwardDct(int16_t* blocks, int count)
{
    for (int i = 0; i < count; ++i, blocks += 64) {
        ColumnPass(blocks);
        RowPass(blocks);
    }
}

}  // namespace sjpeg
