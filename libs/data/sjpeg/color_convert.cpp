// RGB to level-shifted YCbCr blocks, and the macroblock fetch with edge
// replication.
#include <cstring>

#include "encoder.h"

namespace sjpeg {
namespace {

// JFIF weights in 1/65536; the luma weights sum to 65535.
inline int Luma(int r, int g, int b) { return ((19595 * r + 38469 * g + 7471 * b + 32768) >> 16) - 128; }
inline int Cb(int r, int g, int b) { return (-11059 * r - 21709 * g + 32768 * b + 32768) >> 16; }
inline int Cr(int r, int g, int b) { return (32768 * r - 27439 * g - 5329 * b + 32768) >> 16; }

// Every sample of `block` set to its rounded average.
void FlattenFrom(const int16_t* src, int16_t* dst)
{
    int sum = 0;
    for (int i = 0; i < 64; ++i) sum += src[i];
    const int16_t avg = int16_t((sum + 32) >> 6);
    for (int i = 0; i < 64; ++i) dst[i] = avg;
}

}  // namespace

void Rgb444Block(const uint8_t* rgb, int stride, int16_t* out)
{
    for (int y = 0; y < 8; ++y) {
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
            out[4 * 64 + y * 8 + x] = int16_t((-11059 * r4 - 21709 * g4 + 32768 * b4 + 131072) >> 18);
            out[5 * 64 + y * 8 + x] = int16_t((32768 * r4 - 27439 * g4 - 5329 * b4 + 131072) >> 18);
        }
    }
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
    const int w = width_ - int(x0) < m ? width_ - int(x0) : m;
    const int h = height_ - int(y0) < m ? height_ - int(y0) : m;
    const int row_bytes = 3 * m;
    for (int y = 0; y < h; ++y) {
        uint8_t* dst = replicated_ + y * row_bytes;
        std::memcpy(dst, rgb_ + (y0 + y) * size_t(stride_) + x0 * 3, size_t(w) * 3);
        for (int x = w; x < m; ++x) std::memcpy(dst + 3 * x, dst + 3 * (w - 1), 3);
    }
    for (int y = h; y < m; ++y) {
        std::memcpy(replicated_ + y * row_bytes, replicated_ + (h - 1) * row_bytes, size_t(row_bytes));
    }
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
