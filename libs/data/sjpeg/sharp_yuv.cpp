// Automatic choice between grey and 4:2:0, and the "sharp" 4:2:0 conversion
// that picks chroma and full-resolution luma together so that the result
// keeps the picture's luminance in linear light.
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "encoder.h"

namespace sjpeg {
namespace {

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// --- Sampling analysis ------------------------------------------------------

inline int ColorIndex(const uint8_t* p)
{
    const int r = p[0], g = p[1], b = p[2];
    const int y = Clamp((19595 * r + 38469 * g + 7471 * b + 32768) >> 16, 0, 255);
    const int u = Clamp((-11059 * r - 21709 * g + 32768 * b + 8421376) >> 16, 0, 255);
    const int v = Clamp((32768 * r - 27439 * g - 5329 * b + 8421376) >> 16, 0, 255);
    return 49 * ((v * 1542) >> 16) + 7 * ((u * 1542) >> 16) + ((y * 1542) >> 16);
}

// --- Sharp conversion ---------------------------------------------------------

struct GammaTables {
    int to_linear[1024];   // 10-bit gamma to 14-bit linear (BT.709 inverse)
    int from_linear[34];   // 14-bit linear to 10-bit gamma, plus 8192
};

const GammaTables& Tables()
{
    // Filled once, thread-safely; read-only afterwards.
    static const GammaTables tables = [] {
        GammaTables t;
        for (int i = 0; i < 1024; ++i) {
            const double x = i / 1023.;
            const double l = x <= 0.081 ? x / 4.5 : std::pow((x + 0.099) / 1.099, 1. / 0.45);
            t.to_linear[i] = int(std::lround(16384. * l));
        }
        for (int j = 0; j <= 32; ++j) {
            const double x = j / 32.;
            const double g = x <= 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099;
            t.from_linear[j] = 8192 + int(1023. * g);
        }
        t.from_linear[33] = t.from_linear[32];
        return t;
    }();
    return tables;
}

inline int FromLinear(const GammaTables& t, int v)
{
    const int i = v >> 9;
    return t.from_linear[i] + (((t.from_linear[i + 1] - t.from_linear[i]) * ((v * 32) & 16383)) >> 14);
}

inline int LinearLuma(const GammaTables& t, int r, int g, int b)
{
    return FromLinear(t, (13933 * t.to_linear[r] + 46871 * t.to_linear[g] + 4732 * t.to_linear[b] + 32768) >> 16);
}


// Luma of every pixel and differences of every 2x2 square of `rgb` (three
// 10-bit planes of w x h), as the targets are computed.
void Analyse(const GammaTables& t, const std::vector<int> rgb[3], int w, int h, int* luma,
             std::vector<int>* diff)
{
    const size_t n = size_t(w) * size_t(h);
    for (size_t i = 0; i < n; ++i) luma[i] = LinearLuma(t, rgb[0][i], rgb[1][i], rgb[2][i]);
    const int hw = w / 2;
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < hw; ++x) {
            int avg[3];
            for (int c = 0; c < 3; ++c) {
                const int* p = rgb[c].data() + size_t(2 * y) * size_t(w) + size_t(2 * x);
                const int sum = t.to_linear[p[0]] + t.to_linear[p[1]] + t.to_linear[p[w]] + t.to_linear[p[w + 1]];
                avg[c] = FromLinear(t, (sum + 2) >> 2);
            }
            const int y2 = (46871 * avg[1] + 13933 * avg[0] + 4732 * avg[2] + 32768) >> 16;
            for (int c = 0; c < 3; ++c) diff[c][size_t(y) * size_t(hw) + size_t(x)] = avg[c] - y2;
        }
    }
}

// Differences upsampled to full resolution for row y (w values).
void UpsampleRow(const std::vector<int>& d, int w, int h, int y, int* out)
{
    const int hw = w / 2, hh = h / 2;
    const int* near = d.data() + size_t(y / 2) * size_t(hw);
    const int vy = Clamp((y & 1) ? y / 2 + 1 : y / 2 - 1, 0, hh - 1);
    const int* vert = d.data() + size_t(vy) * size_t(hw);
    for (int x = 0; x < w; ++x) {
        const int nx = x / 2;
        if (x == 0 || x == w - 1) {
            out[x] = (3 * near[nx] + vert[nx] + 2) >> 2;
            continue;
        }
        const int hx = (x & 1) ? nx + 1 : nx - 1;
        out[x] = (9 * near[nx] + 3 * near[hx] + 3 * vert[nx] + vert[hx] + 8) >> 4;
    }
}

void PlainConvert(const uint8_t* rgb, int width, int height, int stride, uint8_t* y, uint8_t* u,
                  uint8_t* v)
{
    for (int j = 0; j < height; ++j) {
        const uint8_t* p = rgb + size_t(j) * size_t(stride);
        for (int i = 0; i < width; ++i, p += 3) {
            y[size_t(j) * size_t(width) + size_t(i)] =
                uint8_t((19595 * p[0] + 38469 * p[1] + 7471 * p[2] + 32768) >> 16);
        }
    }
    const int uv_w = (width + 1) / 2;
    for (int j = 0; j < (height + 1) / 2; ++j) {
        const uint8_t* row0 = rgb + size_t(2 * j) * size_t(stride);
        const uint8_t* row1 = 2 * j + 1 < height ? row0 + stride : row0;
        for (int i = 0; i < uv_w; ++i) {
            const int x0 = 2 * i, x1 = 2 * i + 1 < width ? 2 * i + 1 : 2 * i;
            int s[3];
            for (int c = 0; c < 3; ++c) s[c] = row0[3 * x0 + c] + row0[3 * x1 + c] + row1[3 * x0 + c] + row1[3 * x1 + c];
            const int cb = ((32768 * s[2] - 11058 * s[0] - 21709 * s[1] + 131072) >> 18) + 128;
            const int cr = ((32768 * s[0] - 27439 * s[1] - 5328 * s[2] + 131072) >> 18) + 128;
            u[size_t(j) * size_t(uv_w) + size_t(i)] = uint8_t(cb > 255 ? 255 : cb);
            v[size_t(j) * size_t(uv_w) + size_t(i)] = uint8_t(cr > 255 ? 255 : cr);
        }
    }
}

void SharpConvert(const uint8_t* rgb, int width, int height, int stride, uint8_t* yp, uint8_t* up,
                  uint8_t* vp)
{
    const GammaTables& t = Tables();
    const int w = (width + 1) & ~1, h = (height + 1) & ~1;
    const int hw = w / 2, hh = h / 2;
    const size_t n = size_t(w) * size_t(h), hn = size_t(hw) * size_t(hh);
    std::vector<int> src[3];
    for (int c = 0; c < 3; ++c) src[c].resize(n);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = rgb + size_t(y < height ? y : height - 1) * size_t(stride);
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = row + 3 * (x < width ? x : width - 1);
            for (int c = 0; c < 3; ++c) src[c][size_t(y) * size_t(w) + size_t(x)] = 4 * p[c] + 2;
        }
    }
    std::vector<int> target_luma(n), luma(n), rec_luma(n);
    std::vector<int> target_diff[3], diff[3], rec_diff[3], rec[3];
    for (int c = 0; c < 3; ++c) {
        target_diff[c].resize(hn);
        rec_diff[c].resize(hn);
        rec[c].resize(n);
    }
    Analyse(t, src, w, h, target_luma.data(), target_diff);
    for (size_t i = 0; i < n; ++i) {
        luma[i] = (13933 * src[0][i] + 46871 * src[1][i] + 4732 * src[2][i] + 32768) >> 16;
    }
    for (int c = 0; c < 3; ++c) diff[c] = target_diff[c];

    std::vector<int> up_row(size_t(w) * 3);
    uint64_t prev_err = 0;
    for (int iter = 0; iter < 4; ++iter) {
        for (int y = 0; y < h; ++y) {
            for (int c = 0; c < 3; ++c) UpsampleRow(diff[c], w, h, y, up_row.data() + size_t(c) * size_t(w));
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                for (int c = 0; c < 3; ++c) rec[c][i] = Clamp(luma[i] + up_row[size_t(c) * size_t(w) + size_t(x)], 0, 1023);
            }
        }
        Analyse(t, rec, w, h, rec_luma.data(), rec_diff);
        uint64_t err = 0;
        for (size_t i = 0; i < n; ++i) {
            const int delta = target_luma[i] - rec_luma[i];
            err += uint64_t(std::abs(delta));
            luma[i] = Clamp(luma[i] + delta, 0, 1023);
        }
        for (int c = 0; c < 3; ++c) {
            for (size_t i = 0; i < hn; ++i) diff[c][i] += target_diff[c][i] - rec_diff[c][i];
        }
        if (iter > 0 && (err > prev_err || err < 3 * uint64_t(n))) break;
        prev_err = err;
    }

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t s = size_t(y / 2) * size_t(hw) + size_t(x / 2);
            const int v = (19595 * diff[0][s] + 38469 * diff[1][s] + 7471 * diff[2][s] +
                           65535 * luma[size_t(y) * size_t(w) + size_t(x)] + 131072) >> 18;
            yp[size_t(y) * size_t(width) + size_t(x)] = uint8_t(Clamp(v, 0, 255));
        }
    }
    const int uv_w = (width + 1) / 2;
    for (int y = 0; y < (height + 1) / 2; ++y) {
        for (int x = 0; x < uv_w; ++x) {
            const size_t s = size_t(y) * size_t(hw) + size_t(x);
            const int dr = diff[0][s], dg = diff[1][s], db = diff[2][s];
            const int cb = ((32768 * db - 11058 * dr - 21709 * dg + 131072) >> 18) + 128;
            const int cr = ((32768 * dr - 27439 * dg - 5328 * db + 131072) >> 18) + 128;
            up[size_t(y) * size_t(uv_w) + size_t(x)] = uint8_t(Clamp(cb, 0, 255));
            vp[size_t(y) * size_t(uv_w) + size_t(x)] = uint8_t(Clamp(cr, 0, 255));
        }
    }
}

}  // namespace

int ChooseYuvMode(const uint8_t* rgb, int width, int height, int stride, int* risk)
{
    if (risk != nullptr) *risk = 0;
    if (rgb == nullptr || width < 1 || height < 1) return kYuv420;
    uint64_t count = 0;
    for (int y = 0; y + 1 < height; ++y) {
        const uint8_t* p = rgb + size_t(y) * size_t(stride);
        for (int x = 0; x + 1 < width; ++x, p += 3) {
            const int idx = ColorIndex(p);
            if (idx >= 162 && idx <= 174) ++count;
        }
    }
    return double(count) / (double(width) * double(height)) > 0.995 ? kYuv400 : kYuv420;
}

void ConvertSharpYuv(const uint8_t* rgb, int width, int height, int stride, uint8_t* y, uint8_t* u,
                     uint8_t* v)
{
    if (width <= 4 || height <= 4) {
        PlainConvert(rgb, width, height, stride, y, u, v);
        return;
    }
    try {
        SharpConvert(rgb, width, height, stride, y, u, v);
    } catch (const std::bad_alloc&) {
        // Not enough memory for the work planes: plain averaging instead.
        PlainConvert(rgb, width, height, stride, y, u, v);
    }
}

EncoderSharp420::EncoderSharp420(int width, int height, int stride, const uint8_t* rgb, ByteSink* sink)
    : Encoder420(width, height, stride, rgb, sink)
{
    if (!ok() || rgb == nullptr) return;
    y_stride_ = width;
    uv_stride_ = (width + 1) / 2;
    const size_t y_size = size_t(width) * size_t(height);
    const size_t uv_size = size_t(uv_stride_) * size_t((height + 1) / 2);
    planes_memory_ = memory();
    planes_ = static_cast<uint8_t*>(planes_memory_->Alloc(y_size + 2 * uv_size));
    if (planes_ == nullptr) {
        SetFailed();
        return;
    }
    y_plane_ = planes_;
    u_plane_ = planes_ + y_size;
    v_plane_ = planes_ + y_size + uv_size;
    ConvertSharpYuv(rgb, width, height, stride, planes_, planes_ + y_size, planes_ + y_size + uv_size);
}

EncoderSharp420::~EncoderSharp420()
{
    if (planes_ != nullptr) planes_memory_->Free(planes_);
}

void EncoderSharp420::GetSamples(int mb_x, int mb_y, bool clipped, int16_t* out)
{
    const int x0 = mb_x * 16, y0 = mb_y * 16;
    const int lw = clipped ? Clamp(width_ - x0, 1, 16) : 16;
    const int lh = clipped ? Clamp(height_ - y0, 1, 16) : 16;
    for (int y = 0; y < 16; ++y) {
        const uint8_t* row = y_plane_ + size_t(y0 + (y < lh ? y : lh - 1)) * size_t(y_stride_) + size_t(x0);
        int16_t* dst = out + ((y >> 3) * 2) * 64 + (y & 7) * 8;
        for (int x = 0; x < 16; ++x) dst[(x >> 3) * 64 + (x & 7)] = int16_t(row[x < lw ? x : lw - 1] - 128);
    }
    const int cx0 = mb_x * 8, cy0 = mb_y * 8;
    const int cw = clipped ? Clamp((width_ + 1) / 2 - cx0, 1, 8) : 8;
    const int ch = clipped ? Clamp((height_ + 1) / 2 - cy0, 1, 8) : 8;
    for (int y = 0; y < 8; ++y) {
        const size_t off = size_t(cy0 + (y < ch ? y : ch - 1)) * size_t(uv_stride_) + size_t(cx0);
        for (int x = 0; x < 8; ++x) {
            const int sx = x < cw ? x : cw - 1;
            out[4 * 64 + y * 8 + x] = int16_t(u_plane_[off + size_t(sx)] - 128);
            out[5 * 64 + y * 8 + x] = int16_t(v_plane_[off + size_t(sx)] - 128);
        }
    }
    if (clipped) FlattenHiddenLuma(mb_x, mb_y, out);
}

}  // namespace sjpeg
