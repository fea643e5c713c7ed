// Separable Lanczos-3 resampler: a vertical pass into a float image of
// destination height x padded source width, then a horizontal pass into the
// destination. Every source byte is read before the first destination byte is
// written, so the two may share one buffer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "lanczos.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLobes = 3;
constexpr int kRowsPerBlock = 256;
constexpr size_t kBlockFloats = size_t{1} << 20;  // a block of rows holds at most 4 MB unless one row is longer
constexpr size_t kRingFloats = size_t{1} << 22;   // the vertical pass's source rows: 16 MB at most
constexpr int kPhases = 1000;

size_t round_up4(size_t n) { return (n + 3) & ~size_t{3}; }

// A float pointer inside v aligned to 16 bytes; v holds 4 floats of slack.
float* align16(std::vector<float>& v)
{
    auto address = reinterpret_cast<uintptr_t>(v.data());
    return reinterpret_cast<float*>((address + 15) & ~uintptr_t{15});
}

// Grows v to hold at least n floats plus alignment slack; returns the aligned start.
float* reserve_aligned(std::vector<float>& v, float* aligned, size_t n)
{
    if (v.size() >= n + 16 && aligned) return aligned;
    v.assign(n + 16, 0.0f);
    return align16(v);
}

// Limits to 0..255 and rounds halves to even, four samples at a time; the
// samples left over at the end round halves up.
void store_row(uint8_t* out, const float* in, size_t count)
{
    const size_t vectors = count & ~size_t{3};
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps();
    const __m128 top = _mm_set1_ps(255.0f);
    for (; i < vectors; i += 4) {
        const __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i), zero), top);
        const __m128i n = _mm_cvtps_epi32(v);
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), n);
        for (int k = 0; k < 4; ++k) out[i + k] = static_cast<uint8_t>(lanes[k]);
    }
#else
    for (; i < vectors; ++i) {
        const float v = std::min(std::max(in[i], 0.0f), 255.0f);
        out[i] = static_cast<uint8_t>(std::lrint(v));
    }
#endif
    for (; i < count; ++i) {
        const float v = in[i];
        out[i] = v < 0.5f ? 0 : static_cast<uint8_t>(std::min(255, static_cast<int>(v + 0.5f)));
    }
}

}  // namespace

// Coefficient rows of one scale: one row per phase (1001 phases), each row
// taps x channels floats, aligned to 16 bytes.
struct lanczos_filter {
    int taps = 0;
    double kernel_u = 0;
    double kernel_w = 0;
    double support = 0;
    int radius = 0;
    int phases = 1000;
    int row_stride = 0;  // floats per row: taps x channels rounded up to 4
    int channels = 0;
    // Rows are stored in blocks of up to 256 (fewer when rows are very long,
    // so a wide kernel does not allocate rows it never uses).
    std::vector<std::vector<float>> blocks;
    std::vector<float*> aligned;
    int rows_per_block = 256;
    int block_index = 0;
    int rows_in_block = 0;
    std::vector<const float*> phase_rows;  // 1001 entries, null until computed
    double cached_lobes = 0;
    double cached_scale = 0;
    int cached_channels = 0;

    // Builds the kernel for scale s unless it is already the cached one;
    // returns true when it was rebuilt.
    bool build(double scale, int channels);
    // The row of phase ph (0..1000), computed on first use.
    const float* row(int phase);
};

struct lanczos_contributor {
    uint64_t byte_offset;   // of the first source pixel in the padded line (floats x 4)
    const float* weights;   // coefficient row
    int first;              // index of the first source pixel in the padded line
};

// Where each destination position of one axis reads the source.
struct resample_axis {
    int pad_before = 0;
    int pad_after = 0;
    std::vector<lanczos_contributor> contributors;
    int cached_source = -1;
    int cached_destination = -1;
    double cached_offset = 0;
    const lanczos_filter* cached_filter = nullptr;

    void invalidate() { cached_source = -1; }
    void prepare(int source_size, int destination_size, double offset, lanczos_filter* filter);
};

struct lanczos_resampler::cache {
    std::vector<float> intermediate;  // destination height x padded source width samples
    float* intermediate_aligned = nullptr;
    std::vector<float> column;        // the source rows (as floats) that one destination row reads
    float* column_aligned = nullptr;
    lanczos_filter vertical_filter;
    lanczos_filter horizontal_filter;
    resample_axis vertical_axis;
    resample_axis horizontal_axis;

    void resample(const uint8_t* source, int source_width, int source_height, int source_stride,
                  uint8_t* destination, int destination_width, int destination_height, int destination_stride,
                  int channels, double scale_x, double scale_y, double offset_x, double offset_y);
};

lanczos_resampler::lanczos_resampler() = default;
lanczos_resampler::~lanczos_resampler() = default;

void lanczos_resampler::resample(const uint8_t* source, int source_width, int source_height, int source_stride,
                                 uint8_t* destination, int destination_width, int destination_height,
                                 int destination_stride, int channels, double scale_x, double scale_y,
                                 double offset_x, double offset_y)
{
    if (!cache_) cache_ = std::make_unique<cache>();
    cache_->resample(source, source_width, source_height, source_stride, destination, destination_width,
                     destination_height, destination_stride, channels, scale_x, scale_y, offset_x, offset_y);
}

bool lanczos_filter::build(double scale, int channel_count)
{
    if (taps > 0 && cached_lobes == kLobes && cached_scale == scale && cached_channels == channel_count) return false;
    if (scale > 1) {
        kernel_u = kPi / scale;
        kernel_w = kPi / (kLobes * scale);
        support = kLobes * scale;
        radius = static_cast<int>(std::ceil(kLobes * scale));
    } else {
        kernel_u = kPi;
        kernel_w = kPi / kLobes;
        support = kLobes;
        radius = static_cast<int>(kLobes);
    }
    taps = 2 * radius;
    phases = kPhases;
    channels = channel_count;
    row_stride = static_cast<int>(round_up4(static_cast<size_t>(taps) * channels));
    blocks.clear();
    aligned.clear();
    rows_per_block = static_cast<int>(std::min<size_t>(kRowsPerBlock, std::max<size_t>(1, kBlockFloats / row_stride)));
    block_index = -1;
    rows_in_block = rows_per_block;
    phase_rows.assign(kPhases + 1, nullptr);
    cached_lobes = kLobes;
    cached_scale = scale;
    cached_channels = channel_count;
    return true;
}

const float* lanczos_filter::row(int phase)
{
    phase = std::min(std::max(phase, 0), kPhases);
    if (phase_rows[phase]) return phase_rows[phase];
    if (rows_in_block == rows_per_block) {
        ++block_index;
        blocks.emplace_back(size_t{static_cast<unsigned>(rows_per_block)} * row_stride + 16, 0.0f);
        aligned.push_back(align16(blocks.back()));
        rows_in_block = 0;
    }
    float* out = aligned[block_index] + size_t{static_cast<unsigned>(rows_in_block)} * row_stride;
    ++rows_in_block;

    const double v = 1.0 - phase / static_cast<double>(kPhases);
    std::vector<float> k(static_cast<size_t>(taps));
    double sum = 0;
    for (int m = 0; m < taps; ++m) {
        const double x = (m - radius) + v;
        double value;
        if (x == 0)
            value = kernel_u * kernel_w;
        else
            value = std::sin(kernel_u * x) * std::sin(kernel_w * x) / (x * x);
        if ((m == 0 && x < -support) || (m == taps - 1 && x > support)) value = 0;
        k[m] = static_cast<float>(value);
        sum += k[m];
    }
    const double inverse = sum != 0 ? 1.0 / sum : 0.0;
    for (int m = 0; m < taps; ++m) {
        const float normalised = static_cast<float>(static_cast<double>(k[m]) * inverse);
        for (int c = 0; c < channels; ++c) out[m * channels + c] = normalised;
    }
    for (int i = taps * channels; i < row_stride; ++i) out[i] = 0;
    phase_rows[phase] = out;
    return out;
}

void resample_axis::prepare(int source_size, int destination_size, double offset, lanczos_filter* filter)
{
    if (cached_source == source_size && cached_destination == destination_size && cached_offset == offset &&
        cached_filter == filter)
        return;
    const int r = filter->radius;
    const double s = filter->cached_scale;
    std::vector<long long> centre(static_cast<size_t>(destination_size));
    for (int i = 0; i < destination_size; ++i) centre[i] = static_cast<long long>(std::floor(i * s + offset));
    long long before = std::max(0LL, r - 1 - static_cast<long long>(std::floor(offset)));
    long long after =
        std::max(0LL, r + 1 + static_cast<long long>(std::floor((destination_size - 1) * s + offset)) - source_size);
    // The taps of every position must lie inside the padded line, whatever
    // rounding did to the formulas above.
    for (int i = 0; i < destination_size; ++i) {
        before = std::max(before, -(centre[i] - r + 1));
        after = std::max(after, centre[i] + r + 1 - source_size);
    }
    pad_before = static_cast<int>(before);
    pad_after = static_cast<int>(after);
    contributors.resize(static_cast<size_t>(destination_size));
    for (int i = 0; i < destination_size; ++i) {
        const long long c = centre[i];
        const int first = static_cast<int>(c - r + 1 + pad_before);
        const int phase = static_cast<int>((i * s - static_cast<double>(c) + offset) * kPhases + 0.5);
        contributors[i].first = first;
        contributors[i].byte_offset = static_cast<uint64_t>(first) * static_cast<uint64_t>(filter->channels) * 4;
        contributors[i].weights = filter->row(phase);
    }
    cached_source = source_size;
    cached_destination = destination_size;
    cached_offset = offset;
    cached_filter = filter;
}

void lanczos_resampler::cache::resample(const uint8_t* source, int source_width, int source_height, int source_stride,
                                        uint8_t* destination, int destination_width, int destination_height,
                                        int destination_stride, int channels, double scale_x, double scale_y,
                                        double offset_x, double offset_y)
{
    if (destination_width <= 0 || destination_height <= 0 || channels < 1 || channels > 4) return;
    const size_t ch = static_cast<size_t>(channels);
    const size_t out_stride =
        destination_stride > 0 ? static_cast<size_t>(destination_stride) : destination_width * ch;
    if (source_width <= 0 || source_height <= 0) {
        std::memset(destination, 0, static_cast<size_t>(destination_height) * out_stride);
        return;
    }
    const size_t in_stride = source_stride > 0 ? static_cast<size_t>(source_stride) : source_width * ch;

    // Destination pixel centres land on source pixel centres:
    // position(i) = (i + 1/2) * s - 1/2.
    auto scale_and_offset = [](double scale, double* offset, int from, int to) {
        if (scale == 0) scale = static_cast<double>(from) / to;
        if (scale > 0)
            *offset += (scale - 1) / 2;
        else
            scale = -scale;
        return scale;
    };
    const double sx = scale_and_offset(scale_x, &offset_x, source_width, destination_width);
    const double sy = scale_and_offset(scale_y, &offset_y, source_height, destination_height);

    if (vertical_filter.build(sy, channels)) {
        vertical_axis.invalidate();
        horizontal_axis.invalidate();
    }
    lanczos_filter* hfilter = &vertical_filter;
    if (sx != sy) {
        hfilter = &horizontal_filter;
        if (horizontal_filter.build(sx, channels)) horizontal_axis.invalidate();
    }
    vertical_axis.prepare(source_height, destination_height, offset_y, &vertical_filter);
    horizontal_axis.prepare(source_width, destination_width, offset_x, hfilter);

    const size_t vtaps = static_cast<size_t>(vertical_filter.taps);
    const size_t htaps = static_cast<size_t>(hfilter->taps);
    const size_t row_samples = source_width * ch;
    const size_t ring_row = round_up4(row_samples);
    const size_t padded_width =
        static_cast<size_t>(horizontal_axis.pad_before) + source_width + horizontal_axis.pad_after;
    const size_t inter_row = round_up4(padded_width * ch);
    const size_t out_row = round_up4(destination_width * ch);

    // The vertical pass works on strips of columns, so the ring of source
    // rows that one destination row reads stays bounded however tall the
    // kernel is; each strip's source rows are converted to floats once.
    const size_t strip = std::min(ring_row, std::max<size_t>(64, kRingFloats / (vtaps + 1)) & ~size_t{3});
    column_aligned = reserve_aligned(column, column_aligned, (vtaps + 1) * strip);
    intermediate_aligned =
        reserve_aligned(intermediate, intermediate_aligned, static_cast<uint64_t>(destination_height) * inter_row +
                                                                std::max(out_row, inter_row));
    float* const ring = column_aligned;
    float* const vrow = ring + vtaps * strip;
    std::vector<long long> loaded(vtaps);

    for (size_t x0 = 0; x0 < row_samples; x0 += strip) {
        const size_t length = std::min(strip, row_samples - x0);
        const size_t length4 = round_up4(length);
        std::fill(loaded.begin(), loaded.end(), -1);
        for (int y = 0; y < destination_height; ++y) {
            const lanczos_contributor& con = vertical_axis.contributors[y];
            const float* weights = con.weights;
            for (size_t t = 0; t < vtaps; ++t) {
                const long long padded = con.first + static_cast<long long>(t);
                const size_t slot = static_cast<size_t>(padded) % vtaps;
                if (loaded[slot] == padded) continue;
                loaded[slot] = padded;
                const long long row = std::min<long long>(std::max<long long>(padded - vertical_axis.pad_before, 0),
                                                          source_height - 1);
                const uint8_t* in = source + static_cast<size_t>(row) * in_stride + x0;
                float* out = ring + slot * strip;
                for (size_t i = 0; i < length; ++i) out[i] = in[i];
                for (size_t i = length; i < length4; ++i) out[i] = 0;
            }
            const size_t base_slot = static_cast<size_t>(con.first) % vtaps;
            size_t i = 0;
#if defined(__SSE2__)
            for (; i + 8 <= length4; i += 8) {
                __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
                size_t slot = base_slot;
                for (size_t t = 0; t < vtaps; ++t) {
                    const __m128 w = _mm_set1_ps(weights[t * ch]);
                    const float* in = ring + slot * strip + i;
                    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(in), w));
                    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(in + 4), w));
                    if (++slot == vtaps) slot = 0;
                }
                _mm_store_ps(vrow + i, a0);
                _mm_store_ps(vrow + i + 4, a1);
            }
#endif
            for (; i < length4; ++i) {
                float a = 0;
                size_t slot = base_slot;
                for (size_t t = 0; t < vtaps; ++t) {
                    a += ring[slot * strip + i] * weights[t * ch];
                    if (++slot == vtaps) slot = 0;
                }
                vrow[i] = a;
            }
            std::memcpy(intermediate_aligned + static_cast<size_t>(y) * inter_row +
                            static_cast<size_t>(horizontal_axis.pad_before) * ch + x0,
                        vrow, length * sizeof(float));
        }
    }

    // Horizontal pass, row by row into the destination.
    float* const hrow = intermediate_aligned + static_cast<size_t>(destination_height) * inter_row;
    const size_t before = static_cast<size_t>(horizontal_axis.pad_before);
    const size_t after = static_cast<size_t>(horizontal_axis.pad_after);
    for (int y = 0; y < destination_height; ++y) {
        float* line = intermediate_aligned + static_cast<size_t>(y) * inter_row;
        const float* first = line + before * ch;
        const float* last = line + (before + source_width - 1) * ch;
        for (size_t p = 0; p < before; ++p) std::memcpy(line + p * ch, first, ch * sizeof(float));
        for (size_t p = 0; p < after; ++p)
            std::memcpy(line + (before + source_width + p) * ch, last, ch * sizeof(float));
        for (int x = 0; x < destination_width; ++x) {
            const lanczos_contributor& con = horizontal_axis.contributors[x];
            const float* in = line + static_cast<size_t>(con.first) * ch;
            const float* w = con.weights;
            float* out = hrow + static_cast<size_t>(x) * ch;
#if defined(__SSE2__)
            if (ch == 4) {
                __m128 a = _mm_setzero_ps();
                for (size_t t = 0; t < htaps; ++t)
                    a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(in + 4 * t), _mm_load_ps(w + 4 * t)));
                _mm_storeu_ps(out, a);
                continue;
            }
#endif
            for (size_t c = 0; c < ch; ++c) {
                float a = 0;
                for (size_t t = 0; t < htaps; ++t) a += in[t * ch + c] * w[t * ch + c];
                out[c] = a;
            }
        }
        store_row(destination + static_cast<size_t>(y) * out_stride, hrow, destination_width * ch);
    }
}
