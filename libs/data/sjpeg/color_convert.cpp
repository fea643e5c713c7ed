// RGB to level-shifted YCbCr blocks, and the macroblock fetch with edge
// replication.
#include <cstring>

#include "encoder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sjpeg {
namespace {

// JFIF weights in 1/65536; the luma weights sum to 65535.
inline int Luma(int r, int g, int b) { return ((19595 * r + 38469 * g + 7471 * b + 32768) >> 16) - 128; }
// The functions here turn 8-bit RGB macroblocks into 16-bit JPEG samples with 128 subtracted from
// luma. 444 blocks lay out Y, Cb and Cr at offsets 0, 64 and 128, and grey blocks have Y only. 420
// blocks hold four 8x8 Y blocks (top-left, top-right, bottom-left, bottom-right), followed by Cb
// and Cr made from 2x2 sums. ConverterForKind picks the converter, using SSE2 versions when built
// with SSE2. Encoder::ConvertMacroblock feeds it either the image itself or, at the right and
// bottom edges, a copy with the last column and row repeated.
inline int Cb(int r, int g, int b) { return (-11059 * r - 21709 * g + 32768 * b + 32768) >> 16; }
inline int Cr(int r, int g, int b) { return (32768 * r - 27439 * g - 5329 * b + 32768) >> 16; }

// Every sample of `block` set to its rounded average.
void FlattenFrom(const int16_t* src, int16_t* dst)
{
    // Adding 32 before dividing by 64 rounds to nearest; a sum of 100 gives 2. The shift floors
    // negative sums.
    int sum = 0;
    for (int i = 0; i < 64; ++i) sum += src[i];
    const int16_t avg = int16_t((sum + 32) >> 6);
    for (int i = 0; i < 64; ++i) dst[i] = avg;
}

}  // namespace

void Rgb444Block(const uint8_t* rgb, int stride, int16_t* out)
{
    for (int y = 0; y < 8; ++y) {
        // stride is in bytes, and each row supplies 8 RGB pixels, 24 bytes.
        const uint8_t* p = rgb + size_t(y) * size_t(stride);
        for (int x = 0; x < 8; ++x, p += 3) {
            out[y * 8 + x] = int16_t(Luma(p[0], p[1], p[2]));
            out[64 + y * 8 + x] = int16_t(Cb(p[0], p[1], p[2]));
            out[128 + y * 8 + x] = int16_t(Cr(p[0], p[1], p[2]));
        }
    }
}

void GreyBlock(const uint8_t* rgb, int stride, int16_t* out)
{
    for (int y = 0; y < 8; ++y) {
        const uint8_t* p = rgb + size_t(y) * size_t(stride);
        for (int x = 0; x < 8; ++x, p += 3) out[y * 8 + x] = int16_t(Luma(p[0], p[1], p[2]));
    }
}

void Rgb420Block(const uint8_t* rgb, int stride, int16_t* out)
{
    for (int y = 0; y < 16; ++y) {
        const uint8_t* p = rgb + size_t(y) * size_t(stride);
        // y >> 3 picks the upper or lower pair of blocks and x >> 3 the left or right one. Pixel
        // (12, 9) goes to block 3, row 1, column 4.
        int16_t* row = out + ((y >> 3) * 2) * 64 + (y & 7) * 8;
        for (int x = 0; x < 16; ++x, p += 3) row[(x >> 3) * 64 + (x & 7)] = int16_t(Luma(p[0], p[1], p[2]));
    }
    for (int y = 0; y < 8; ++y) {
        const uint8_t* p0 = rgb + size_t(2 * y) * size_t(stride);
        const uint8_t* p1 = p0 + stride;
        for (int x = 0; x < 8; ++x, p0 += 6, p1 += 6) {
            const int r4 = p0[0] + p0[3] + p1[0] + p1[3];
            const int g4 = p0[1] + p0[4] + p1[1] + p1[4];
            const int b4 = p0[2] + p0[5] + p1[2] + p1[5];
            // The sum of four pixels folds the division by 4 into the shift: 16 + 2 = 18, with
            // 131072 = 4 * 32768 as the rounding term. The chroma weights each sum to zero, so
            // grey input such as r=g=b=255 gives 0.
            out[4 * 64 + y * 8 + x] = int16_t((-11059 * r4 - 21709 * g4 + 32768 * b4 + 131072) >> 18);
            out[5 * 64 + y * 8 + x] = int16_t((32768 * r4 - 27439 * g4 - 5329 * b4 + 131072) >> 18);
        }
    }
}

#if defined(__SSE2__)
namespace {

// Two 16-bit factors for _mm_madd_epi16: `lo` for the even lanes, `hi` for
// the odd ones.
inline __m128i Pair(int lo, int hi)
{
    // The low factor fills the low 16 bits of each 32-bit lane, so it multiplies the first value
    // of each interleaved pair.
    return _mm_set1_epi32(int32_t((uint32_t(uint16_t(hi)) << 16) | uint16_t(lo)));
}

// 32 packed RGB pixels (96 bytes in v[0..5]) into planes: v[0..1] R,
// v[2..3] G, v[4..5] B, pixel order kept. Each round is a perfect shuffle
// that moves byte k to 2k mod 95; five rounds move byte 3p + c to 32c + p.
inline void Deinterleave32(__m128i v[6])
{
    for (int round = 0; round < 5; ++round) {
        const __m128i a0 = v[0], a1 = v[1], a2 = v[2], a3 = v[3], a4 = v[4], a5 = v[5];
        v[0] = _mm_unpacklo_epi8(a0, a3);
        v[1] = _mm_unpackhi_epi8(a0, a3);
        v[2] = _mm_unpacklo_epi8(a1, a4);
        v[3] = _mm_unpackhi_epi8(a1, a4);
        v[4] = _mm_unpacklo_epi8(a2, a5);
        v[5] = _mm_unpackhi_epi8(a2, a5);
    }
}

// Y - 128 of eight pixels (16-bit lanes); G's 38469 is applied as 22085 + 16384.
inline __m128i Luma8(__m128i r, __m128i g, __m128i b)
{
    // 38469 does not fit a signed 16-bit factor, so G is weighted 22085 in the (r, g) product and
    // 16384 in the (b, g) product.
    const __m128i k_rg = Pair(19595, 22085), k_bg = Pair(7471, 16384);
    // One constant adds the rounding 32768 and subtracts 128 << 16, so the shift by 16 yields Y -
    // 128.
    const __m128i round = _mm_set1_epi32(32768 - (128 << 16));
    const __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r, g), k_rg),
                                                   _mm_madd_epi16(_mm_unpacklo_epi16(b, g), k_bg)), round);
    const __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r, g), k_rg),
                                                   _mm_madd_epi16(_mm_unpackhi_epi16(b, g), k_bg)), round);
    return _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
}

// (k_xy . (x, y) + 32768 (z + c)) >> shift for eight lanes, the 32768 term
// subtracted as -32768 so that every factor is a signed 16-bit value.
template <int shift>
inline __m128i Chroma8(__m128i x, __m128i y, __m128i z, __m128i c, __m128i k_xy)
{
    // madd of (z, c) with -32768 gives -32768(z + c), and subtracting it adds 32768 z plus the
    // rounding term 32768 c. With c = 1 that term is 32768; with c = 4 it is 131072.
    const __m128i k_z = Pair(-32768, -32768);
    const __m128i lo = _mm_sub_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x, y), k_xy),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(z, c), k_z));
    const __m128i hi = _mm_sub_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x, y), k_xy),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(z, c), k_z));
    return _mm_packs_epi32(_mm_srai_epi32(lo, shift), _mm_srai_epi32(hi, shift));
}

inline void Store8(int16_t* dst, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v); }

// Rows y..y+3 of an 8x8 macroblock; Y, and Cb, Cr unless grey.
template <bool kColour>
void Convert4Rows(const uint8_t* rgb, int stride, int y, int16_t* out)
{
    const uint8_t* p[4];
    for (int i = 0; i < 4; ++i) p[i] = rgb + size_t(y + i) * size_t(stride);
    // Each row is 24 bytes; nothing past them is read.
    auto load16 = [](const uint8_t* a) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(a)); };
    auto load8 = [](const uint8_t* a) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)); };
    // The four rows are 96 bytes. v[1] and v[4] join the last 8 bytes of one row with the first 8
    // of the next, using 8-byte loads so that no byte past a row end is read.
    __m128i v[6] = {load16(p[0]), _mm_unpacklo_epi64(load8(p[0] + 16), load8(p[1])), load16(p[1] + 8),
                    load16(p[2]), _mm_unpacklo_epi64(load8(p[2] + 16), load8(p[3])), load16(p[3] + 8)};
    Deinterleave32(v);
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    for (int i = 0; i < 4; ++i) {
        // After deinterleaving, v[h] holds R of pixels 16h to 16h + 15, and pixel k belongs to row
        // y + k / 8. The low or high half then gives exactly row y + i.
        const int h = i >> 1;
        const __m128i r = (i & 1) ? _mm_unpackhi_epi8(v[h], zero) : _mm_unpacklo_epi8(v[h], zero);
        const __m128i g = (i & 1) ? _mm_unpackhi_epi8(v[2 + h], zero) : _mm_unpacklo_epi8(v[2 + h], zero);
        const __m128i b = (i & 1) ? _mm_unpackhi_epi8(v[4 + h], zero) : _mm_unpacklo_epi8(v[4 + h], zero);
        const int pos = (y + i) * 8;
        Store8(out + pos, Luma8(r, g, b));
        if (kColour) {
            Store8(out + 64 + pos, Chroma8<16>(r, g, b, one, Pair(-11059, -21709)));
            // Passing g, b, r instead of r, g, b reuses Chroma8 for Cr: -27439 g - 5329 b + 32768
            // r + 32768.
            Store8(out + 128 + pos, Chroma8<16>(g, b, r, one, Pair(-27439, -5329)));
        }
    }
}

// Sums of horizontal byte pairs of a row of 16 pixels of one channel.
inline __m128i PairSums(__m128i v)
{
    // The low byte of each 16-bit lane is pixel 2k and the high byte is pixel 2k + 1, so the
    // result holds eight horizontal pair sums.
    return _mm_add_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), _mm_srli_epi16(v, 8));
}

}  // namespace

void Rgb444BlockSse2(const uint8_t* rgb, int stride, int16_t* out)
{
    Convert4Rows<true>(rgb, stride, 0, out);
    Convert4Rows<true>(rgb, stride, 4, out);
}

void GreyBlockSse2(const uint8_t* rgb, int stride, int16_t* out)
{
    Convert4Rows<false>(rgb, stride, 0, out);
    Convert4Rows<false>(rgb, stride, 4, out);
}

void Rgb420BlockSse2(const uint8_t* rgb, int stride, int16_t* out)
{
    const __m128i zero = _mm_setzero_si128(), four = _mm_set1_epi16(4);
    // Each iteration loads two full 48-byte rows (v[0..2] for row y, v[3..5] for row y + 1) and
    // produces one chroma row.
    for (int y = 0; y < 16; y += 2) {
        const uint8_t* p0 = rgb + size_t(y) * size_t(stride);
        const uint8_t* p1 = p0 + stride;
        __m128i v[6];
        for (int i = 0; i < 3; ++i) {
            v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 16 * i));
            v[3 + i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 16 * i));
        }
        Deinterleave32(v);  // v[0] R of row y, v[1] R of row y + 1, then G, B
        for (int row = 0; row < 2; ++row) {
            // The low 8 pixels go to the left luma block and the high 8 to the block 64 samples
            // further on.
            int16_t* dst = out + (((y + row) >> 3) * 2) * 64 + ((y + row) & 7) * 8;
            Store8(dst, Luma8(_mm_unpacklo_epi8(v[row], zero), _mm_unpacklo_epi8(v[2 + row], zero),
                              _mm_unpacklo_epi8(v[4 + row], zero)));
            Store8(dst + 64, Luma8(_mm_unpackhi_epi8(v[row], zero), _mm_unpackhi_epi8(v[2 + row], zero),
                                   _mm_unpackhi_epi8(v[4 + row], zero)));
        }
        // Adding the pair sums of the two rows gives the 2x2 sums that Chroma8<18> averages into
        // chroma row y / 2.
        const __m128i r4 = _mm_add_epi16(PairSums(v[0]), PairSums(v[1]));
        const __m128i g4 = _mm_add_epi16(PairSums(v[2]), PairSums(v[3]));
        const __m128i b4 = _mm_add_epi16(PairSums(v[4]), PairSums(v[5]));
        Store8(out + 4 * 64 + (y >> 1) * 8, Chroma8<18>(r4, g4, b4, four, Pair(-11059, -21709)));
        Store8(out + 5 * 64 + (y >> 1) * 8, Chroma8<18>(g4, b4, r4, four, Pair(-27439, -5329)));
    }
}
#endif

BlockConverter ConverterForKind(int kind)
{
#if defined(__SSE2__)
    // Kind 1 selects 420, kind 3 selects 444, and any other kind selects grey.
    return kind == 1 ? Rgb420BlockSse2 : kind == 3 ? Rgb444BlockSse2 : GreyBlockSse2;
#else
    return kind == 1 ? Rgb420Block : kind == 3 ? Rgb444Block : GreyBlock;
#endif
}

void Encoder::ConvertMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out)
{
    const int m = mb_w_px_;
    const size_t x0 = size_t(mb_x) * size_t(m);
    const size_t y0 = size_t(mb_y) * size_t(m);
    if (!clipped) {
        converter_(rgb_ + y0 * size_t(stride_) + x0 * 3, stride_, out);
        return;
    }
    // The visible extent is capped at the macroblock size. For width 20, m = 16 and mb_x = 1: x0 =
    // 16, w = 4, so columns 4 to 15 repeat column 3.
    const int w = width_ - int(x0) < m ? width_ - int(x0) : m;
    const int h = height_ - int(y0) < m ? height_ - int(y0) : m;
    const int row_bytes = 3 * m;
    for (int y = 0; y < h; ++y) {
        uint8_t* dst = replicated_ + y * row_bytes;
        std::memcpy(dst, rgb_ + (y0 + y) * size_t(stride_) + x0 * 3, size_t(w) * 3);
        for (int x = w; x < m; ++x) std::memcpy(dst + 3 * x, dst + 3 * (w - 1), 3);
    }
    // Rows past the visible ones copy the last visible row, which already includes the column
    // replication.
    for (int y = h; y < m; ++y) {
        std::memcpy(replicated_ + y * row_bytes, replicated_ + (h - 1) * row_bytes, size_t(row_bytes));
    }
    // The converter reads the copy with a stride of 3 * m bytes instead of the image stride.
    converter_(replicated_, row_bytes, out);
}

void Encoder444::GetSamples(int mb_x, int mb_y, bool clipped, int16_t* out)
{
    ConvertMacroblock(mb_x, mb_y, clipped, out);
}

void Encoder400::GetSamples(int mb_x, int mb_y, bool clipped, int16_t* out)
{
    ConvertMacroblock(mb_x, mb_y, clipped, out);
}

void Encoder420::GetSamples(int mb_x, int mb_y, bool clipped, int16_t* out)
{
    ConvertMacroblock(mb_x, mb_y, clipped, out);
    if (clipped) FlattenHiddenLuma(mb_x, mb_y, out);
}

void Encoder420::FlattenHiddenLuma(int mb_x, int mb_y, int16_t* out) const
{
    // The visible extent is not capped at 16 here.
    const int sub_w = width_ - mb_x * 16;
    const int sub_h = height_ - mb_y * 16;
    // A sub_w of 8 or less means the right-hand luma blocks lie wholly outside the image, so they
    // take the average of a block on their left. Width 20 with mb_x = 1 gives sub_w = 4.
    if (sub_w <= 8) {
        FlattenFrom(out, out + 64);
        if (sub_h <= 8) {
            FlattenFrom(out, out + 128);
            FlattenFrom(out, out + 192);
        } else {
            FlattenFrom(out + 128, out + 192);
        }
    } else if (sub_h <= 8) {
        FlattenFrom(out + 64, out + 128);
        FlattenFrom(out + 64, out + 192);
    }
}

}  // namespace sjpeg
