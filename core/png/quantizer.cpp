// Colour quantiser: picks palette entries among the colours that occur, one at
// a time, always the colour whose pixels currently lie farthest (weighted by
// their number and by the pixels in the surrounding grid cells) from every
// entry chosen so far.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "color_table.h"
#include "quantizer.h"

namespace {

constexpr int kLevels = 7;
constexpr int kBuckets = 16384;
constexpr int32_t kFarAway = 2147483647;

int round_half_away(float v) { return static_cast<int>(std::lround(v)); }

// Spreads the 8 bits of a byte to every fourth bit of a 32-bit value.
struct spread_table {
    uint32_t v[256];
    constexpr spread_table() : v()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t s = 0;
            for (uint32_t b = 0; b < 8; ++b)
                if (i & (1u << b)) s |= 1u << (4 * b);
            v[i] = s;
        }
    }
};
constexpr spread_table kSpread;
static_assert(sizeof(kSpread.v) / sizeof(kSpread.v[0]) == 256, "one entry per byte");

struct quantizer {
    // Per unique colour, indexed by colour number.
    std::vector<uint32_t> rgba;      // stored R, G, B, A as R << 24 | G << 16 | B << 8 | A
    std::vector<uint16_t> coord[4];  // weighted R', G', B' and A; G' may exceed 255 with weighting 1
    std::vector<int32_t> count;
    std::vector<int32_t> dist;
    std::vector<int32_t> assign;
    std::vector<uint8_t> chosen;
    std::vector<int32_t> extent;     // kLevels per colour
    std::vector<int64_t> ring;       // kLevels per colour

    std::vector<uint32_t> centers;
    int64_t total_error = 0;
    bool track_error = false;
    // Kept transparent colours and visible ones never share an entry.
    bool separate_transparent = false;

    size_t colors() const { return count.size(); }

    int32_t distance(size_t a, size_t b) const
    {
        int32_t d = 0;
        for (int k = 0; k < 4; ++k) {
            const int32_t e = int32_t{coord[k][a]} - int32_t{coord[k][b]};
            d += e * e;
        }
        return d;
    }

    void add_palette_center(uint32_t c, uint32_t j)
    {
        if (centers.size() <= j) centers.resize(j + 1);
        centers[j] = c;
        assign[c] = static_cast<int32_t>(j);
        if (track_error) total_error -= int64_t{count[c]} * dist[c];
        dist[c] = 0;
        const uint16_t c0 = coord[0][c], c1 = coord[1][c], c2 = coord[2][c], c3 = coord[3][c];
        const size_t n = colors();
        for (size_t i = 0; i < n; ++i) {
            const int32_t di = dist[i];
            if (di <= 0) continue;
            if (separate_transparent && (coord[3][i] == 0) != (c3 == 0)) continue;
            const int32_t e0 = int32_t{coord[0][i]} - c0, e1 = int32_t{coord[1][i]} - c1;
            const int32_t e2 = int32_t{coord[2][i]} - c2, e3 = int32_t{coord[3][i]} - c3;
            const int32_t d = e0 * e0 + e1 * e1 + e2 * e2 + e3 * e3;
            if (d < di) {
                if (track_error) total_error += int64_t{d - di} * count[i];
                dist[i] = d;
                assign[i] = static_cast<int32_t>(j);
            }
        }
    }

    int64_t priority(size_t c) const
    {
        const int64_t r = static_cast<int64_t>(std::sqrt(0.2 * dist[c]) + 0.5);
        int64_t p = int64_t{count[c]} * r;
        for (int k = 0; k < kLevels; ++k) {
            const int64_t e = extent[c * kLevels + k];
            if (e < r) p += (r - e) * ring[c * kLevels + k];
        }
        return p;
    }
};

int bucket_of(int64_t priority) { return static_cast<int>(std::min<int64_t>(priority >> 4, kBuckets - 1)); }

uint8_t clamp_byte(uint16_t v) { return v > 255 ? 255 : static_cast<uint8_t>(v); }

// Weighted, alpha-premultiplied coordinates of one colour.
void weigh(const uint8_t p[4], uint8_t quality, uint8_t weighting, const float* gamma, uint16_t out[4])
{
    const int r = p[0], g = p[1], b = p[2], a = p[3];
    if (quality == 100 && weighting == 0) {
        if ((r == g && g == b) || a <= 180 || a == 255) {
            out[0] = static_cast<uint16_t>((r * a) >> 8);
            out[1] = static_cast<uint16_t>((g * a) >> 8);
            out[2] = static_cast<uint16_t>((b * a) >> 8);
        } else {
            out[0] = static_cast<uint16_t>((r * a) >> 8);
            const double t = std::pow(static_cast<double>(gamma[g]), 0.8266048431396484);
            const int w = static_cast<int>(std::min(256.0 * t, 255.0));
            out[1] = static_cast<uint16_t>((g * w) >> 8);
            out[2] = static_cast<uint16_t>((b * round_half_away(0.2f * static_cast<float>(a))) >> 8);
        }
    } else {
        const float af = static_cast<float>(a);
        out[0] = static_cast<uint16_t>((r * round_half_away(0.5f * af)) >> 8);
        out[1] = static_cast<uint16_t>(weighting == 1 ? (g * round_half_away(1.95f * af)) >> 8 : (g * a) >> 8);
        out[2] = static_cast<uint16_t>(weighting == 2 ? (b * round_half_away(0.9f * af)) >> 8
                                                      : (b * round_half_away(0.45f * af)) >> 8);
    }
    out[3] = static_cast<uint16_t>(a);
}

int64_t error_target(uint64_t pixels, uint8_t quality, bool animated)
{
    const float p = static_cast<float>(pixels);
    float d;
    if (quality >= 95) return 0;
    if (quality >= 90) {
        d = 5.9f;
    } else if (quality <= 49 && animated) {
        d = quality >= 45 ? 1.7f : quality >= 40 ? 1.6f : quality >= 35 ? 1.5f : 1.4f;
    } else if (quality <= 59) {
        d = 2.5f;
    } else {
        static constexpr float kDivisors[6] = {3.0f, 3.5f, 4.0f, 4.5f, 5.0f, 5.5f};
        d = kDivisors[(quality - 60) / 5];
    }
    return static_cast<int64_t>(p / d);
}

// The first of the colours with the most pixels among the fully transparent
// ones (or among the others), or colors() when there is none.
size_t most_common(const quantizer& q, bool transparent)
{
    size_t best = q.colors();
    for (size_t c = 0; c < q.colors(); ++c)
        if ((q.coord[3][c] == 0) == transparent && (best == q.colors() || q.count[c] > q.count[best])) best = c;
    return best;
}

// Output: the number of centres in count-only mode; otherwise the palette
// in centre order and every pixel's index, and the palette's byte length.
uint16_t finish(const quantizer& q, const std::vector<uint32_t>& pixel_color, std::vector<uint8_t>* index,
                uint8_t* palette, uint64_t pixels, bool count_only)
{
    const size_t entries = q.centers.size();
    if (count_only) return static_cast<uint16_t>(entries);
    for (size_t j = 0; j < entries; ++j) {
        const uint32_t v = q.rgba[q.centers[j]];
        palette[4 * j + 0] = static_cast<uint8_t>(v >> 24);
        palette[4 * j + 1] = static_cast<uint8_t>(v >> 16);
        palette[4 * j + 2] = static_cast<uint8_t>(v >> 8);
        palette[4 * j + 3] = static_cast<uint8_t>(v);
    }
    uint8_t* out = index->data();
    for (uint64_t i = 0; i < pixels; ++i) out[i] = static_cast<uint8_t>(q.assign[pixel_color[i]]);
    return static_cast<uint16_t>(4 * entries);
}

uint16_t quantize(const uint8_t* image, std::vector<uint8_t>* index, uint8_t* palette, uint64_t pixels,
                  uint16_t max_colors, uint8_t quality, uint8_t weighting, bool animated, bool count_only,
                  bool keep_transparent, bool reduce_fitting)
{
    quantizer q;
    std::vector<uint32_t> pixel_color(pixels);

    float gamma[256] = {};
    if (quality == 100)
        for (int j = 1; j < 256; ++j)
            gamma[j] = static_cast<float>(std::pow(j / 255.0, 1.2097678920404704));

    // Unique colours in order of first appearance; every fully
    // transparent pixel is the one colour of key 0, unless its colour is kept:
    // then it is weighed as the opaque colour would be, with alpha 0.
    color_table table(std::min<uint64_t>(pixels, 1 << 16));
    uint32_t previous_key = 0, previous_color = 0;
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint8_t* p = image + 4 * i;
        const uint32_t key = p[3] == 0 && !keep_transparent
                                 ? 0u
                                 : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
        uint32_t color;
        if (i > 0 && key == previous_key) {
            color = previous_color;
        } else {
            bool inserted = false;
            color = table.find_or_insert(key, static_cast<uint32_t>(q.colors()), &inserted);
            if (inserted) {
                q.rgba.push_back(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
                uint16_t c[4];
                const uint8_t seen[4] = {p[0], p[1], p[2], 255};
                weigh(p[3] == 0 && keep_transparent ? seen : p, quality, weighting, gamma, c);
                if (p[3] == 0) c[3] = 0;
                for (int k = 0; k < 4; ++k) q.coord[k].push_back(c[k]);
                q.count.push_back(0);
            }
            previous_key = key;
            previous_color = color;
        }
        ++q.count[color];
        pixel_color[i] = color;
    }
    const size_t n = q.colors();
    q.dist.assign(n, kFarAway);
    q.assign.assign(n, 0);
    q.chosen.assign(n, 0);
    q.centers.reserve(max_colors);
    const bool both_kinds = keep_transparent && most_common(q, true) != n && most_common(q, false) != n;
    q.separate_transparent = both_kinds;
    if (both_kinds && max_colors < 2) return 0;

    // A picture whose colours all fit is its own palette: every colour stays,
    // in order of first appearance. Reduced further, a picture this quantiser
    // wrote would lose colours again on every later run, since its colours
    // no longer carry the error of the colours they stand for. The count for
    // the mode choice still measures how far the colours could be reduced,
    // and colours that are not yet any palette's (a resize's blends) are
    // reduced as far as the quality allows.
    if (n <= max_colors && !count_only && !reduce_fitting) {
        for (size_t c = 0; c < n; ++c) {
            q.centers.push_back(static_cast<uint32_t>(c));
            q.assign[c] = static_cast<int32_t>(c);
        }
        return finish(q, pixel_color, index, palette, pixels, count_only);
    }

    // Error target.
    const int64_t target = error_target(pixels, quality, animated);

    // First selection: every colour with more pixels than the threshold.
    const uint64_t threshold = n > 256 ? (4 * pixels) / max_colors : n;
    // Room is left for the kind the selection may miss.
    const size_t first_limit = both_kinds ? max_colors - 1u : max_colors;
    for (size_t c = 0; c < n && q.centers.size() < first_limit; ++c) {
        if (static_cast<uint64_t>(q.count[c]) > threshold) {
            q.add_palette_center(static_cast<uint32_t>(c), static_cast<uint32_t>(q.centers.size()));
            q.chosen[c] = 1;
        }
    }
    if (q.centers.empty()) {
        size_t best = 0;
        for (size_t c = 1; c < n; ++c)
            if (q.count[c] > q.count[best]) best = c;
        q.add_palette_center(static_cast<uint32_t>(best), 0);
        q.chosen[best] = 1;
    }
    // Every colour needs an entry of its own kind within reach.
    for (const bool transparent : {true, false}) {
        if (!both_kinds) break;
        bool present = false;
        for (const uint32_t c : q.centers) present = present || (q.coord[3][c] == 0) == transparent;
        if (present) continue;
        const size_t c = most_common(q, transparent);
        q.add_palette_center(static_cast<uint32_t>(c), static_cast<uint32_t>(q.centers.size()));
        q.chosen[c] = 1;
    }

    // Cell keys, the pixel counts of the nested cells around each colour
    // and each colour's extent within its cell at every level.
    q.extent.assign(n * kLevels, 0);
    q.ring.assign(n * kLevels, 0);
    std::vector<std::pair<uint32_t, uint32_t>> keyed;  // cell key, colour
    for (size_t c = 0; c < n; ++c) {
        if (q.chosen[c]) continue;
        const uint32_t key = (kSpread.v[clamp_byte(q.coord[0][c])] << 3 | kSpread.v[clamp_byte(q.coord[1][c])] << 2 |
                              kSpread.v[clamp_byte(q.coord[2][c])] << 1 | kSpread.v[clamp_byte(q.coord[3][c])]) >>
                             8;
        keyed.emplace_back(key, static_cast<uint32_t>(c));
        for (int k = 0; k < kLevels; ++k) {
            const int m = (4 << k) - 1;
            int sum = 0;
            for (int ch = 0; ch < 4; ++ch) {
                const int v = clamp_byte(q.coord[ch][c]);
                const int e = std::max(v & m, (255 - v) & m);
                sum += e * e;
            }
            q.extent[c * kLevels + k] = static_cast<int32_t>(std::sqrt(0.2 * sum) + 0.5);
        }
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<int64_t> cell_count(keyed.size());
    for (int k = 0; k < kLevels; ++k) {
        // Colours of one cell are a run of the sorted keys.
        size_t start = 0;
        while (start < keyed.size()) {
            const uint32_t cell = keyed[start].first >> (4 * k);
            size_t end = start;
            int64_t sum = 0;
            while (end < keyed.size() && (keyed[end].first >> (4 * k)) == cell) sum += q.count[keyed[end++].second];
            for (size_t e = start; e < end; ++e) {
                const uint32_t c = keyed[e].second;
                const int64_t inner = k == 0 ? q.count[c] : cell_count[e];
                q.ring[c * kLevels + k] = sum - inner;
                cell_count[e] = sum;
            }
            start = end;
        }
    }

    // Total error.
    q.total_error = 0;
    for (size_t c = 0; c < n; ++c) q.total_error += int64_t{q.count[c]} * q.dist[c];
    q.track_error = true;

    // Priority buckets.
    std::vector<std::vector<uint32_t>> buckets(kBuckets);
    int top = -1;
    for (size_t c = 0; c < n; ++c) {
        if (q.chosen[c]) continue;
        const int b = bucket_of(q.priority(c));
        buckets[b].push_back(static_cast<uint32_t>(c));
        top = std::max(top, b);
    }

    // Main loop.
    const int64_t stop_measure = pixels < 200000 ? 10 : pixels > 5140767 ? 256 : static_cast<int64_t>(pixels / 20000);
    int64_t shortfall = 0;
    while (q.centers.size() < max_colors && top >= 0) {
        if (q.total_error < target) {
            shortfall += target - q.total_error;
            if (static_cast<double>(shortfall) >= static_cast<double>(stop_measure) * static_cast<double>(target))
                break;
        }
        const uint32_t c = buckets[top].back();
        const int b = bucket_of(q.priority(c));
        buckets[top].pop_back();
        if (b < top)
            buckets[b].push_back(c);
        else
            q.add_palette_center(c, static_cast<uint32_t>(q.centers.size()));
        while (top >= 0 && buckets[top].empty()) --top;
    }

    return finish(q, pixel_color, index, palette, pixels, count_only);
}

}  // namespace

uint16_t quantize_colors(const uint8_t* rgba, std::vector<uint8_t>* index, uint8_t* palette, uint32_t width,
                         uint32_t height, uint16_t max_colors, uint8_t quality, uint8_t channel_weighting,
                         uint8_t animated, bool count_only, bool keep_transparent, bool reduce_fitting)
{
    const uint64_t pixels = uint64_t{width} * height;
    // Pixel counts are held in 32-bit signed counters.
    if (!rgba || pixels == 0 || pixels > 0x7FFFFFFF || max_colors == 0 || max_colors > 256) return 0;
    if (!count_only && (!index || !palette || index->size() < pixels)) return 0;
    try {
        return quantize(rgba, index, palette, pixels, max_colors, quality, channel_weighting, animated != 0,
                        count_only, keep_transparent, reduce_fitting);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int quantizer_step(int value)
{
    if (value <= 1) return 1023;
    if (value > 1024) return 0;
    return 1024 / value - 1;
}
