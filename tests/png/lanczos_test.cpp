/*
 * Checks lanczos_resampler::resample against a plain double-precision Lanczos-3 written here.
 * reference_weights builds a tap list for each output index, and reference_resample applies those
 * lists vertically, then horizontally. The tests require agreement within one level, and check
 * in-place use and reuse of one object. They also cover constant and same-size inputs, empty
 * sizes, and row strides inside padded buffers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lanczos.h"
#include "pixel_fixture.h"

namespace {

using fixture::Image;

// Plain double-precision Lanczos-3: pixel centres mapped onto each other,
// the kernel stretched by the scale when reducing, edges replicated, weights
// normalised to sum 1.
std::vector<std::vector<std::pair<int, double>>> reference_weights(int from, int to)
{
    // s is source pixels per output pixel. Above 1 the image is being reduced and the kernel
    // widens by s: going from 40 to 20 gives s = 2 and a support of 6 source pixels on each side.
    const double s = static_cast<double>(from) / to;
    const double stretch = std::max(1.0, s);
    const double support = 3 * stretch;
    auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); };
    std::vector<std::vector<std::pair<int, double>>> all(to);
    for (int i = 0; i < to; ++i) {
        // Centre of output pixel i in source coordinates. With s = 2, i = 0 gives p = 0.5, lo = -6
        // and hi = 7; j = -6 and j = 7 have |x| = 3.25 and are skipped.
        const double p = (i + 0.5) * s - 0.5;
        const int lo = static_cast<int>(std::floor(p - support)), hi = static_cast<int>(std::ceil(p + support));
        double sum = 0;
        for (int j = lo; j <= hi; ++j) {
            const double x = (j - p) / stretch;
            if (std::fabs(x) > 3) continue;
            const double w = sinc(x) * sinc(x / 3);
            // Taps before the first pixel or after the last are clamped onto the edge pixel, so
            // one index can appear several times; its weights simply add up when applied.
            all[i].emplace_back(std::min(std::max(j, 0), from - 1), w);
            sum += w;
        }
        // Dividing by the sum makes any constant row come out unchanged.
        for (auto& e : all[i]) e.second /= sum;
    }
    return all;
}

Image reference_resample(const Image& src, int sw, int sh, int dw, int dh, int ch)
{
    const auto wy = reference_weights(sh, dh);
    const auto wx = reference_weights(sw, dw);
    // The vertical pass keeps unrounded doubles, so each value is rounded only once, at the end.
    std::vector<double> mid(size_t(dh) * sw * ch, 0.0);
    for (int y = 0; y < dh; ++y)
        for (auto [row, w] : wy[y])
            for (int i = 0; i < sw * ch; ++i) mid[size_t(y) * sw * ch + i] += w * src[size_t(row) * sw * ch + i];
    Image out(size_t(dw) * dh * ch);
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x)
            for (int c = 0; c < ch; ++c) {
                double v = 0;
                for (auto [col, w] : wx[x]) v += w * mid[(size_t(y) * sw + col) * ch + c];
                // The negative lobes can push a value past 0 or 255 near an edge, so it is clamped
                // before rounding.
                out[(size_t(y) * dw + x) * ch + c] = static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
            }
    return out;
}

// A smooth picture with an edge, so ringing and clipping are exercised too.
Image picture(int w, int h, int ch)
{
    Image img(size_t(w) * h * ch);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c) {
                // A sine over x, y and channel, plus a jump of 80 at x = w/2; the cast truncates
                // after clamping.
                const double v = 127.5 + 100 * std::sin(0.31 * x + 0.17 * y + c) + (x > w / 2 ? 40 : -40);
                img[(size_t(y) * w + x) * ch + c] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, v)));
            }
    return img;
}

TEST(Lanczos, MatchesDoublePrecisionReferenceWithinOne)
{
    struct Case {
        int sw, sh, dw, dh, ch;
        bool noise;
    };
    const Case cases[] = {
        {40, 30, 13, 11, 1, false}, {40, 30, 20, 15, 2, true},  {37, 23, 5, 7, 3, false},  {64, 64, 9, 9, 4, true},
        {10, 10, 25, 25, 4, false}, {17, 9, 17, 9, 3, true},    {300, 200, 43, 29, 4, false}, {5, 80, 3, 11, 3, false},
        {33, 1, 7, 1, 4, false},
        {300, 6000, 3, 2, 4, false},  // a kernel of 18,000 rows: the vertical pass goes in column strips
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " ch " << c.ch);
        const Image src = c.noise ? fixture::noise(c.sw, c.sh, c.ch, 5, true) : picture(c.sw, c.sh, c.ch);
        const Image want = reference_resample(src, c.sw, c.sh, c.dw, c.dh, c.ch);
        // Prefilled with 0xAB, so any byte the resampler leaves unwritten shows as a large
        // difference.
        Image out(size_t(c.dw) * c.dh * c.ch, 0xAB);
        lanczos_resampler r;
        r.resample(src.data(), c.sw, c.sh, 0, out.data(), c.dw, c.dh, 0, c.ch);
        int worst = 0;
        // Largest absolute difference over all bytes.
        for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(int(out[i]) - int(want[i])));
        EXPECT_LE(worst, 1);

        // The same buffer as source and destination, when the result is not larger.
        if (size_t(c.dw) * c.dh <= size_t(c.sw) * c.sh) {
            Image in_place = src;
            lanczos_resampler again;
            again.resample(in_place.data(), c.sw, c.sh, 0, in_place.data(), c.dw, c.dh, 0, c.ch);
            // Only the first dw*dh*ch bytes hold the result; the rest of the source-sized buffer
            // is dropped before comparing.
            in_place.resize(out.size());
            EXPECT_EQ(in_place, out);
        }
        // A reused object gives the same bytes (its caches are keyed right).
        Image second(out.size());
        // A second call on the same object r with the same sizes.
        r.resample(src.data(), c.sw, c.sh, 0, second.data(), c.dw, c.dh, 0, c.ch);
        EXPECT_EQ(second, out);
    }
}

TEST(Lanczos, ConstantImagesStayConstantAndSameSizeIsIdentity)
{
    for (int ch = 1; ch <= 4; ++ch) {
        for (uint8_t v : {0, 1, 77, 254, 255}) {
            Image src(size_t(50) * 31 * ch, v);
            Image out(size_t(7) * 12 * ch);
            lanczos_resampler r;
            r.resample(src.data(), 50, 31, 0, out.data(), 7, 12, 0, ch);
            // Exact equality is required: normalised weights map a constant input to the same
            // constant when reducing to 7x12 and when enlarging to 80x45.
            for (uint8_t o : out) ASSERT_EQ(o, v) << "channels " << ch;
            Image big(size_t(80) * 45 * ch);
            r.resample(src.data(), 50, 31, 0, big.data(), 80, 45, 0, ch);
            for (uint8_t o : big) ASSERT_EQ(o, v) << "channels " << ch;
        }
        const Image src = fixture::noise(23, 19, ch, 9, true);
        Image same(src.size());
        lanczos_resampler r;
        // At equal sizes s = 1 and p = i, so every x is an integer. sinc is zero at every nonzero
        // integer, leaving a single weight of 1 on the pixel itself.
        r.resample(src.data(), 23, 19, 0, same.data(), 23, 19, 0, ch);
        EXPECT_EQ(same, src);
    }
}

TEST(Lanczos, EmptySourceClearsDestinationAndEmptyDestinationIsLeft)
{
    Image out(6 * 4 * 3, 0x55);
    lanczos_resampler r;
    // A zero-width source with a null pointer: every byte of the 6x4x3 destination is expected to
    // be zero.
    r.resample(nullptr, 0, 10, 0, out.data(), 6, 4, 0, 3);
    for (uint8_t o : out) EXPECT_EQ(o, 0);
    Image untouched(12, 0x55);
    const Image src(30, 9);
    // Zero destination width: none of the 12 bytes may change.
    r.resample(src.data(), 10, 1, 0, untouched.data(), 0, 4, 0, 3);
    for (uint8_t o : untouched) EXPECT_EQ(o, 0x55);
}

TEST(Lanczos, StridesAddressRowsInsideLargerBuffers)
{
    const Image src = picture(20, 10, 3);
    Image padded(size_t(10) * 70, 0);
    // Copies each 60-byte row of the 20-pixel, 3-channel source into a 70-byte row, leaving 10
    // padding bytes.
    for (int y = 0; y < 10; ++y) std::copy_n(src.begin() + y * 60, 60, padded.begin() + y * 70);
    Image want(8 * 4 * 3), got(size_t(4) * 30, 0xCC);
    lanczos_resampler r;
    r.resample(src.data(), 20, 10, 0, want.data(), 8, 4, 0, 3);
    // Source stride 70 and destination stride 30. The stride-0 call above produces packed 24-byte
    // rows to compare against.
    r.resample(padded.data(), 20, 10, 70, got.data(), 8, 4, 30, 3);
    for (int y = 0; y < 4; ++y) {
        EXPECT_TRUE(std::equal(want.begin() + y * 24, want.begin() + y * 24 + 24, got.begin() + y * 30));
        // Bytes 24 to 29 of each destination row are padding and must keep 0xCC.
        for (int i = 24; i < 30; ++i) EXPECT_EQ(got[y * 30 + i], 0xCC);
    }
}

}  // namespace
