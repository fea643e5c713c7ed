// Automatic choice between grey and 4:2:0, and the "sharp" 4:2:0 conversion
// that picks chroma and full-resolution luma together so that the result
// keeps the picture's luminance in linear light.
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "encoder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
            // to_linear spans 0..16384 for inputs 0..1023.
            const double l = x <= 0.081 ? x / 4.5 : std::pow((x + 0.099) / 1.099, 1. / 0.45);
            t.to_linear[i] = int(std::lround(16384. * l));
        }
        // from_linear samples 33 points at linear steps of 512 in 14-bit units. Entry 33 repeats
        // entry 32 so that FromLinear can interpolate at the top.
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

// Interpolates between table points: v >> 9 picks the segment, and (v * 32) & 16383 is its
// fraction at 14-bit scale. The result keeps the 8192 offset: v 16384 gives 8192 + 1023.
// Differences of two such values cancel the offset.
inline int FromLinear(const GammaTables& t, int v)
{
    const int i = v >> 9;
    return t.from_linear[i] + (((t.from_linear[i + 1] - t.from_linear[i]) * ((v * 32) & 16383)) >> 14);
}

inline int LinearLuma(const GammaTables& t, int r, int g, int b)
{
    // The three weights sum to 65536, so the weighted linear average is converted back to gamma.
    return FromLinear(t, (13933 * t.to_linear[r] + 46871 * t.to_linear[g] + 4732 * t.to_linear[b] + 32768) >> 16);
}

// Luma of every pixel and differences of every 2x2 square of `rgb` (three
// 10-bit planes of w x h), as the targets are computed.
void Analyse(const GammaTables& t, const std::vector<uint16_t> rgb[3], int w, int h, uint16_t* luma,
             std::vector<int16_t>* diff)
{
    // w and h must be even; SharpConvert pads to that.
    const size_t n = size_t(w) * size_t(h);
    for (size_t i = 0; i < n; ++i) luma[i] = uint16_t(LinearLuma(t, rgb[0][i], rgb[1][i], rgb[2][i]));
    const int hw = w / 2;
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < hw; ++x) {
            int avg[3];
            for (int c = 0; c < 3; ++c) {
                const uint16_t* p = rgb[c].data() + size_t(2 * y) * size_t(w) + size_t(2 * x);
                const int sum = t.to_linear[p[0]] + t.to_linear[p[1]] + t.to_linear[p[w]] + t.to_linear[p[w + 1]];
                // Each channel of a 2x2 square is averaged in linear light, then converted back to
                // gamma. The weights of y2 sum to 65536, so each difference cancels the 8192
                // offset.
                avg[c] = FromLinear(t, (sum + 2) >> 2);
            }
            const int y2 = (46871 * avg[1] + 13933 * avg[0] + 4732 * avg[2] + 32768) >> 16;
            for (int c = 0; c < 3; ++c) diff[c][size_t(y) * size_t(hw) + size_t(x)] = int16_t(avg[c] - y2);
        }
    }
}

// Outputs 2m and 2m + 1 of an upsampled row: 9:3:3:1 of the nearest
// differences, 3:1 vertically at the row's first and last pixel.
inline void UpsamplePair(const int16_t* near, const int16_t* vert, int m, int hw, const uint16_t* luma,
                         uint16_t* out)
{
    // Each half-resolution sample feeds two outputs. The left output mixes in the m-1 neighbours
    // and the right output the m+1 neighbours. Example: a 40, near[m-1] 8, c 24 and vert[m-1] 0
    // give (360 + 24 + 72 + 0 + 8) >> 4 = 29.
    const int a = near[m], c = vert[m];
    const int left = m == 0 ? (3 * a + c + 2) >> 2 : (9 * a + 3 * near[m - 1] + 3 * c + vert[m - 1] + 8) >> 4;
    const int right = m == hw - 1 ? (3 * a + c + 2) >> 2 : (9 * a + 3 * near[m + 1] + 3 * c + vert[m + 1] + 8) >> 4;
    // Luma is read as a signed 16-bit value, as the SSE2 form does.
    out[2 * m] = uint16_t(Clamp(int16_t(luma[2 * m]) + left, 0, 1023));
    out[2 * m + 1] = uint16_t(Clamp(int16_t(luma[2 * m + 1]) + right, 0, 1023));
}

inline int UpdateLumaOne(uint16_t target, uint16_t rec, uint16_t* luma)
{
    // The difference wraps to 16 bits, as the SSE2 subtraction does. The luma is nudged by it and
    // clamped to 0..1023, and the magnitude is returned for the error sum.
    const int delta = int16_t(uint16_t(target - rec));
    *luma = uint16_t(Clamp(int16_t(*luma) + delta, 0, 1023));
    return delta < 0 ? -delta : delta;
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
    // On odd sizes the last column and row are reused, so each chroma sample always sums four
    // pixels.
    for (int j = 0; j < (height + 1) / 2; ++j) {
        const uint8_t* row0 = rgb + size_t(2 * j) * size_t(stride);
        const uint8_t* row1 = 2 * j + 1 < height ? row0 + stride : row0;
        for (int i = 0; i < uv_w; ++i) {
            const int x0 = 2 * i, x1 = 2 * i + 1 < width ? 2 * i + 1 : 2 * i;
            int s[3];
            for (int c = 0; c < 3; ++c) s[c] = row0[3 * x0 + c] + row0[3 * x1 + c] + row1[3 * x0 + c] + row1[3 * x1 + c];
            // The shift by 18 divides both by the four summed pixels and by the 16-bit weight
            // scale; 131072 rounds the result.
            const int cb = ((32768 * s[2] - 11058 * s[0] - 21709 * s[1] + 131072) >> 18) + 128;
            const int cr = ((32768 * s[0] - 27439 * s[1] - 5328 * s[2] + 131072) >> 18) + 128;
            u[size_t(j) * size_t(uv_w) + size_t(i)] = uint8_t(cb > 255 ? 255 : cb);
            v[size_t(j) * size_t(uv_w) + size_t(i)] = uint8_t(cr > 255 ? 255 : cr);
        }
    }
}

// The refinement's kernels, chosen once for the process.
struct SharpKernels {
    void (*upsample_row)(const int16_t* near, const int16_t* vert, int hw, const uint16_t* luma, uint16_t* out);
    uint32_t (*update_luma)(const uint16_t* target, const uint16_t* rec, uint16_t* luma, int n);
    void (*update_diff)(const int16_t* target, const int16_t* rec, int16_t* diff, int n);
};

// Declared here because its definition needs the kernels defined further down.
const SharpKernels& GetSharpKernels();

// Starts from the source's targets, a plain gamma luma and the target differences. Up to four
// passes then rebuild full-resolution RGB from the differences and luma, analyse it, and move luma
// and differences by target minus rebuilt. The final differences and luma become 8-bit Y, U and V.
void SharpConvert(const uint8_t* rgb, int width, int height, int stride, uint8_t* yp, uint8_t* up,
                  uint8_t* vp)
{
    const GammaTables& t = Tables();
    const SharpKernels& k = GetSharpKernels();
    // Rounds up to even: width 5 works as 6.
    const int w = (width + 1) & ~1, h = (height + 1) & ~1;
    const int hw = w / 2, hh = h / 2;
    const size_t n = size_t(w) * size_t(h), hn = size_t(hw) * size_t(hh);
    // 10-bit samples, the last column and row repeated to even sizes.
    std::vector<uint16_t> src[3];
    for (int c = 0; c < 3; ++c) src[c].resize(n);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = rgb + size_t(y < height ? y : height - 1) * size_t(stride);
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = row + 3 * (x < width ? x : width - 1);
            // 4 * p + 2 widens 8-bit samples to 10 bits: 255 becomes 1022.
            for (int c = 0; c < 3; ++c) src[c][size_t(y) * size_t(w) + size_t(x)] = uint16_t(4 * p[c] + 2);
        }
    }
    std::vector<uint16_t> target_luma(n), luma(n), rec_luma(n);
    std::vector<int16_t> target_diff[3], diff[3], rec_diff[3];
    std::vector<uint16_t> rec[3];
    for (int c = 0; c < 3; ++c) {
        target_diff[c].resize(hn);
        rec_diff[c].resize(hn);
        rec[c].resize(n);
    }
    Analyse(t, src, w, h, target_luma.data(), target_diff);
    for (size_t i = 0; i < n; ++i) {
        luma[i] = uint16_t((13933 * src[0][i] + 46871 * src[1][i] + 4732 * src[2][i] + 32768) >> 16);
    }
    for (int c = 0; c < 3; ++c) diff[c] = target_diff[c];

    uint64_t prev_err = 0;
    for (int iter = 0; iter < 4; ++iter) {
        for (int y = 0; y < h; ++y) {
            // The vertical neighbour is the half-resolution row on this row's side.
            const int vy = Clamp((y & 1) ? y / 2 + 1 : y / 2 - 1, 0, hh - 1);
            for (int c = 0; c < 3; ++c) {
                k.upsample_row(diff[c].data() + size_t(y / 2) * size_t(hw), diff[c].data() + size_t(vy) * size_t(hw),
                               hw, luma.data() + size_t(y) * size_t(w), rec[c].data() + size_t(y) * size_t(w));
            }
        }
        Analyse(t, rec, w, h, rec_luma.data(), rec_diff);
        uint64_t err = 0;
        for (int y = 0; y < h; ++y) {
            const size_t o = size_t(y) * size_t(w);
            err += k.update_luma(target_luma.data() + o, rec_luma.data() + o, luma.data() + o, w);
        }
        for (int c = 0; c < 3; ++c) {
            for (int y = 0; y < hh; ++y) {
                const size_t o = size_t(y) * size_t(hw);
                k.update_diff(target_diff[c].data() + o, rec_diff[c].data() + o, diff[c].data() + o, hw);
            }
        }
        // At least two passes run. The loop stops once the total error grows or falls below 3 per
        // padded pixel; that pass's updates are already applied.
        if (iter > 0 && (err > prev_err || err < 3 * uint64_t(n))) break;
        prev_err = err;
    }

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t s = size_t(y / 2) * size_t(hw) + size_t(x / 2);
            // The shift by 18 removes the 16-bit weight scale and turns 10-bit values into 8-bit
            // ones.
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
            // Same formula as PlainConvert, applied to the 10-bit differences instead of 4-pixel
            // sums.
            const int cb = ((32768 * db - 11058 * dr - 21709 * dg + 131072) >> 18) + 128;
            const int cr = ((32768 * dr - 27439 * dg - 5328 * db + 131072) >> 18) + 128;
            up[size_t(y) * size_t(uv_w) + size_t(x)] = uint8_t(Clamp(cb, 0, 255));
            vp[size_t(y) * size_t(uv_w) + size_t(x)] = uint8_t(Clamp(cr, 0, 255));
        }
    }
}

}  // namespace

void SharpUpsampleRow(const int16_t* near, const int16_t* vert, int hw, const uint16_t* luma, uint16_t* out)
{
    // Writes 2 * hw outputs.
    for (int m = 0; m < hw; ++m) UpsamplePair(near, vert, m, hw, luma, out);
}

uint32_t SharpUpdateLuma(const uint16_t* target, const uint16_t* rec, uint16_t* luma, int n)
{
    uint32_t err = 0;
    for (int i = 0; i < n; ++i) err += uint32_t(UpdateLumaOne(target[i], rec[i], luma + i));
    return err;
}

void SharpUpdateDiff(const int16_t* target, const int16_t* rec, int16_t* diff, int n)
{
    // The sum wraps in 16 bits, matching the SSE2 addition.
    for (int i = 0; i < n; ++i) diff[i] = int16_t(uint16_t(diff[i] + target[i] - rec[i]));
}

#if defined(__SSE2__)
namespace {

inline __m128i LoadW(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// (k0 . (x0, y0) + k1 . (x1, y1) + bias) >> 4 for eight lanes, exact in 32
// bits; the result always fits 16 bits.
inline __m128i Taps(__m128i x0, __m128i y0, __m128i x1, __m128i y1, __m128i k0, __m128i k1, __m128i bias)
{
    const __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x0, y0), k0),
                                                   _mm_madd_epi16(_mm_unpacklo_epi16(x1, y1), k1)), bias);
    const __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x0, y0), k0),
                                                   _mm_madd_epi16(_mm_unpackhi_epi16(x1, y1), k1)), bias);
    return _mm_packs_epi32(_mm_srai_epi32(lo, 4), _mm_srai_epi32(hi, 4));
}

inline __m128i Clamp10(__m128i v) { return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(1023)); }

}  // namespace

void SharpUpsampleRowSse2(const int16_t* near, const int16_t* vert, int hw, const uint16_t* luma, uint16_t* out)
{
    // Position 0 and the last position use the edge formula and are done in scalar code. The
    // vector loop only takes blocks whose m + 1 loads stay inside the row and below hw - 1.
    UpsamplePair(near, vert, 0, hw, luma, out);
    // Eight half-resolution samples per step, their neighbours on both sides
    // inside the row.
    const __m128i k93 = _mm_set1_epi32((3 << 16) | 9), k31 = _mm_set1_epi32((1 << 16) | 3);
    const __m128i eight = _mm_set1_epi32(8);
    int m = 1;
    for (; m + 9 <= hw; m += 8) {
        const __m128i a = LoadW(near + m), c = LoadW(vert + m);
        const __m128i left = Taps(a, LoadW(near + m - 1), c, LoadW(vert + m - 1), k93, k31, eight);
        const __m128i right = Taps(a, LoadW(near + m + 1), c, LoadW(vert + m + 1), k93, k31, eight);
        const __m128i l0 = LoadW(luma + 2 * m), l1 = LoadW(luma + 2 * m + 8);
        // Interleaving left and right puts the outputs 2m and 2m + 1 next to each other before the
        // luma is added.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * m), Clamp10(_mm_adds_epi16(l0, _mm_unpacklo_epi16(left, right))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * m + 8), Clamp10(_mm_adds_epi16(l1, _mm_unpackhi_epi16(left, right))));
    }
    for (; m < hw; ++m) UpsamplePair(near, vert, m, hw, luma, out);
}

uint32_t SharpUpdateLumaSse2(const uint16_t* target, const uint16_t* rec, uint16_t* luma, int n)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i delta = _mm_sub_epi16(LoadW(target + i), LoadW(rec + i));
        const __m128i sign = _mm_srai_epi16(delta, 15);
        const __m128i mag = _mm_sub_epi16(_mm_xor_si128(delta, sign), sign);  // unsigned |delta|
        // The magnitudes are widened to 32 bits before summing, so eight lanes of up to 65535
        // cannot overflow per step.
        sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_unpacklo_epi16(mag, zero), _mm_unpackhi_epi16(mag, zero)));
        __m128i* l = reinterpret_cast<__m128i*>(luma + i);
        _mm_storeu_si128(l, Clamp10(_mm_adds_epi16(_mm_loadu_si128(l), delta)));
    }
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    uint32_t err = uint32_t(_mm_cvtsi128_si32(sum));
    for (; i < n; ++i) err += uint32_t(UpdateLumaOne(target[i], rec[i], luma + i));
    return err;
}

void SharpUpdateDiffSse2(const int16_t* target, const int16_t* rec, int16_t* diff, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i* d = reinterpret_cast<__m128i*>(diff + i);
        _mm_storeu_si128(d, _mm_add_epi16(_mm_loadu_si128(d), _mm_sub_epi16(LoadW(target + i), LoadW(rec + i))));
    }
    for (; i < n; ++i) diff[i] = int16_t(uint16_t(diff[i] + target[i] - rec[i]));
}
#endif

namespace {

const SharpKernels& GetSharpKernels()
{
    // Filled once, thread-safely; read-only afterwards.
#if defined(__SSE2__)
    static const SharpKernels kernels = {SharpUpsampleRowSse2, SharpUpdateLumaSse2, SharpUpdateDiffSse2};
#else
    static const SharpKernels kernels = {SharpUpsampleRow, SharpUpdateLuma, SharpUpdateDiff};
#endif
    return kernels;
}

}  // namespace

int ChooseYuvMode(const uint8_t* rgb, int width, int height, int stride, int* risk)
{
    // This version always reports a risk of 0.
    if (risk != nullptr) *risk = 0;
    if (rgb == nullptr || width < 1 || height < 1) return kYuv420;
    uint64_t count = 0;
    for (int y = 0; y + 1 < height; ++y) {
        const uint8_t* p = rgb + size_t(y) * size_t(stride);
        for (int x = 0; x + 1 < width; ++x, p += 3) {
            const int idx = ColorIndex(p);
            // Indices 162..174 all have v in bin 3 and u in bin 2 or 3.
            if (idx >= 162 && idx <= 174) ++count;
        }
    }
    // Only pixels with a right and a lower neighbour are counted, but the share is taken of all
    // width × height pixels. A one-pixel-wide picture therefore always gets 4:2:0.
    return double(count) / (double(width) * double(height)) > 0.995 ? kYuv400 : kYuv420;
}

void ConvertSharpYuv(const uint8_t* rgb, int width, int height, int stride, uint8_t* y, uint8_t* u,
                     uint8_t* v)
{
    // Pictures of 4 pixels or less in either dimension always take plain averaging.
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

// Converts the whole picture once into one allocation holding Y, then U, then V. The strides are
// width and ceil(width / 2), and GetSamples reads the blocks from these planes. An allocation
// failure marks the encoder failed.
EncoderSharp420::EncoderSharp420(int width, int height, int stride, const uint8_t* rgb, ByteSink* sink)
    : Encoder420(width, height, stride, rgb, sink)
{
    if (!ok() || rgb == nullptr) return;
    y_stride_ = width;
    uv_stride_ = (width + 1) / 2;
    const size_t y_size = size_t(width) * size_t(height);
    const size_t uv_size = size_t(uv_stride_) * size_t((height + 1) / 2);
    // The same allocator must free the planes in the destructor.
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

// Fills six blocks of 64 samples centred on 0: four luma blocks in the order top left, top right,
// bottom left, bottom right, then U and V. When clipped, rows and columns past the picture repeat
// the last valid one.
void EncoderSharp420::GetSamples(int mb_x, int mb_y, bool clipped, int16_t* out)
{
    const int x0 = mb_x * 16, y0 = mb_y * 16;
    const int lw = clipped ? Clamp(width_ - x0, 1, 16) : 16;
    const int lh = clipped ? Clamp(height_ - y0, 1, 16) : 16;
    for (int y = 0; y < 16; ++y) {
        const uint8_t* row = y_plane_ + size_t(y0 + (y < lh ? y : lh - 1)) * size_t(y_stride_) + size_t(x0);
        // y >> 3 picks the top or bottom pair of luma blocks and x >> 3 the block within it. For
        // example, x 10 and y 9 land at 3 * 64 + 10.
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
