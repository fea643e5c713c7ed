// In-place pixel operations the roads apply on request or after the analysis:
// grayscale conversion, sharpening, compositing onto white and snapping nearly
// black or white pixels.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "encode_steps.h"
#include "pixel_ops.h"
#include "record.h"
#include "transparent_fill.h"

namespace {

// Nearest integer, halves away from zero, limited to a byte.
uint8_t to_byte(double v)
{
    const long r = std::lround(v);
    return static_cast<uint8_t>(std::min(255L, std::max(0L, r)));
}

uint8_t gray_value(int r, int g, int b, uint8_t mode)
{
    if (mode == 1) {
        const float y = static_cast<float>(0.35 * r) + static_cast<float>(0.55 * g) + static_cast<float>(0.1 * b);
        return to_byte(y);
    }
    const float sum = static_cast<float>(0.212655 * std::pow(r, 2.2)) +
                      static_cast<float>(0.715158 * std::pow(g, 2.2)) +
                      static_cast<float>(0.072187 * std::pow(b, 2.2));
    return to_byte(std::pow(static_cast<double>(sum), 0.454545));
}

}  // namespace

void convert_range_to_gray(uint8_t* pixels, unsigned bytes_per_pixel, size_t first, size_t end, uint8_t gray_mode)
{
    if (bytes_per_pixel < 3) return;
    bool have_run = false;
    uint8_t run_r = 0, run_g = 0, run_b = 0, run_y = 0;
    for (size_t i = first; i < end; ++i) {
        uint8_t* p = pixels + i * bytes_per_pixel;
        if (p[0] == p[1] && p[1] == p[2]) continue;
        // A run of one colour costs one conversion.
        if (!have_run || p[0] != run_r || p[1] != run_g || p[2] != run_b) {
            run_r = p[0];
            run_g = p[1];
            run_b = p[2];
            run_y = gray_value(run_r, run_g, run_b, gray_mode);
            have_run = true;
        }
        p[0] = p[1] = p[2] = run_y;
    }
}

void convert_to_gray(std::vector<uint8_t>& image, file_flags* ff)
{
    if (ff->gray_mode == 0) ff->gray_mode = 1;
    const unsigned bpp = ff->channels ? ff->channels : 4;
    const size_t n = std::min<size_t>(ff->pixel_count, image.size() / bpp);
    const size_t q = n / 4;
    uint8_t* px = image.data();
    const uint8_t mode = ff->gray_mode;
    // Four disjoint ranges, side by side where the file's threads and free
    // compute slots allow; nothing in a section allocates or throws.
    (void)run_sections({[=] { convert_range_to_gray(px, bpp, 0, q, mode); },
                        [=] { convert_range_to_gray(px, bpp, q, 2 * q, mode); },
                        [=] { convert_range_to_gray(px, bpp, 2 * q, 3 * q, mode); },
                        [=] { convert_range_to_gray(px, bpp, 3 * q, n, mode); }},
                       true, ff);
    ff->keep_icc = 0;
}

void sharpen_pixels(std::vector<uint8_t>& pixels, const file_flags* ff, bool packed_rgb)
{
    const size_t bpp = packed_rgb ? 3 : 4;
    const size_t w = ff->width;
    size_t h = ff->height;
    if (w <= 2 || h <= 2) return;
    h = std::min<size_t>(h, pixels.size() / bpp / w);
    if (h <= 2) return;

    double side, centre;
    const uint8_t strength = ff->sharpen;
    if (strength >= 6) {
        side = -0.0875f;
        centre = 1.35f;
    } else if (strength == 5) {
        side = -0.075f;
        centre = 1.3f;
    } else {
        const float d = strength < 2 ? 0.10f : strength == 2 ? 0.15f : strength == 3 ? 0.20f : 0.25f;
        side = -(static_cast<double>(d) * 0.25);
        centre = static_cast<double>(1.0f + d);
    }

    uint8_t* px = pixels.data();
    const size_t row = w * bpp;
    for (size_t y = 1; y + 1 < h; ++y) {
        for (size_t x = 1; x + 1 < w; ++x) {
            uint8_t* p = px + y * row + x * bpp;
            if (!packed_rgb && p[3] == 0) continue;
            // Left column, middle column top to bottom, right column; the
            // corner taps weigh nothing.
            const uint8_t* taps[5] = {p - bpp, p - row, p, p + row, p + bpp};
            const double weights[5] = {side, side, centre, side, side};
            int result[3];
            for (int c = 0; c < 3; ++c) {
                int acc = 0;
                for (int t = 0; t < 5; ++t) {
                    if (!packed_rgb && taps[t][3] == 0) continue;
                    acc = static_cast<int>(acc + taps[t][c] * weights[t]);
                }
                result[c] = std::min(255, std::max(0, acc));
            }
            const int v = result[0] + result[1] + result[2];
            const uint8_t* right = p + bpp;
            const int d = right[0] + right[1] + right[2];
            if (v >= 99 && v <= 468 && std::abs(v - d) > 21) {
                p[0] = static_cast<uint8_t>(result[0]);
                p[1] = static_cast<uint8_t>(result[1]);
                p[2] = static_cast<uint8_t>(result[2]);
            }
        }
    }
}

void flatten_alpha(std::vector<uint8_t>& image, const file_flags* ff)
{
    const size_t n = std::min<size_t>(ff->pixel_count, image.size() / 4);
    uint8_t* p = image.data();
    for (size_t i = 0; i < n; ++i, p += 4) {
        if (p[3] == 255) continue;
        if (p[3] == 0) {
            p[0] = p[1] = p[2] = 255;
        } else {
            // Opacity in percent.
            const int a = static_cast<int>(std::lround(static_cast<float>(p[3]) * 0.3921569f));
            for (int c = 0; c < 3; ++c)
                p[c] = to_byte(static_cast<float>(p[c] * a + (100 - a) * 255) * 0.01f);
        }
        p[3] = 255;
    }
}

void snap_black_white(std::vector<uint8_t>& image, const file_flags* ff)
{
    const size_t bpp = ff->channels ? ff->channels : 4;
    if (bpp < 3) return;
    const size_t n = std::min<size_t>(ff->pixel_count, image.size() / bpp);
    uint8_t* p = image.data();
    for (size_t i = 0; i < n; ++i, p += bpp) {
        const int t = p[0] + p[1] + p[2];
        if (t > 755)
            p[0] = p[1] = p[2] = 255;
        else if (t <= 9)
            p[0] = p[1] = p[2] = 0;
    }
}

namespace {

// Coefficients of the third-order recursive Gaussian (forward pass, then the
// same backward): y[n] = b * x[n] + a1 * y[n-1] + a2 * y[n-2] + a3 * y[n-3].
struct recursive_gaussian {
    double b, a1, a2, a3;

    explicit recursive_gaussian(double sigma)
    {
        const double q = sigma >= 2.5 ? 0.98711 * sigma - 0.96330 : 3.97156 - 4.14554 * std::sqrt(1 - 0.26891 * sigma);
        const double q2 = q * q, q3 = q2 * q;
        const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3;
        a1 = (2.44413 * q + 2.85619 * q2 + 1.26661 * q3) / b0;
        a2 = -(1.4281 * q2 + 1.26661 * q3) / b0;
        a3 = 0.422205 * q3 / b0;
        b = 1 - (a1 + a2 + a3);
    }

    // Filters the n samples of one line, in place, both directions. The state
    // starts from the edge sample, so a constant line stays constant.
    void run(double* v, size_t n) const
    {
        double y1 = v[0], y2 = v[0], y3 = v[0];
        for (size_t i = 0; i < n; ++i) {
            v[i] = b * v[i] + a1 * y1 + a2 * y2 + a3 * y3;
            y3 = y2, y2 = y1, y1 = v[i];
        }
        y1 = y2 = y3 = v[n - 1];
        for (size_t i = n; i-- > 0;) {
            v[i] = b * v[i] + a1 * y1 + a2 * y2 + a3 * y3;
            y3 = y2, y2 = y1, y1 = v[i];
        }
    }

    // The same on n floats spaced stride apart, through a line buffer.
    void run(float* v, size_t n, size_t stride, std::vector<double>& line) const
    {
        for (size_t i = 0; i < n; ++i) line[i] = v[i * stride];
        run(line.data(), n);
        for (size_t i = 0; i < n; ++i) v[i * stride] = static_cast<float>(line[i]);
    }
};

}  // namespace

std::vector<float> gaussian_blur_recursive(const uint8_t* pixels, uint32_t width, uint32_t height,
                                           unsigned channels, double sigma)
{
    if (!pixels || width == 0 || height == 0 || channels == 0 || !(sigma >= 0.5)) return {};
    const recursive_gaussian g(sigma);
    const size_t row = size_t{width} * channels;
    std::vector<float> out(pixels, pixels + row * height);
    std::vector<double> line(std::max<size_t>(width, height));
    for (size_t y = 0; y < height; ++y)
        for (unsigned c = 0; c < channels; ++c) g.run(out.data() + y * row + c, width, channels, line);
    for (size_t x = 0; x < row; ++x) g.run(out.data() + x, height, row, line);
    return out;
}

void posterize_rgba_smooth(std::vector<uint8_t>& image, const file_flags* ff)
{
    const size_t w = ff->width;
    const size_t h = w ? std::min<size_t>(ff->height, image.size() / 4 / w) : 0;
    if (h == 0) return;
    uint8_t* px = image.data();
    const size_t n = w * h;
    // Less than one alpha step from transparent (unless the colours there are kept).
    if (!transparent_colors_kept(ff))
        for (size_t i = 0; i < n; ++i)
            if (px[i * 4 + 3] < 3) std::fill(px + i * 4, px + i * 4 + 4, uint8_t{0});
    // Row neighbours' colours under transparent pixels keep the blur from
    // pulling visible edges toward black.
    fill_transparent_from_neighbors(image, ff);

    const std::vector<float> smooth = gaussian_blur_recursive(px, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                                              4, 0.5);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            uint8_t& v = px[i * 4 + c];
            if (v != 0 && v != 255) v = to_byte(smooth[i * 4 + c]);
        }

    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            uint8_t* p = px + (y * w + x) * 4;
            if (p[3] == 0 || p[3] == 255) continue;
            const int up = y ? p[3 - static_cast<std::ptrdiff_t>(w * 4)] : 0;
            const int left = x ? p[3 - 4] : 0;
            const int pred = (up + left) >> 1;
            const int t = p[3] - pred + 1;
            const int next = t - t % 3 + pred;  // % keeps the sign of t
            if (next >= 0 && next <= 255) p[3] = static_cast<uint8_t>(next);
        }
}
