// bench-libs: mirtpng PNG::PNG
// Decode speed to 8-bit RGBA, ours against libpng, on the same generated
// files. Prints one table; MB/s counts raw RGBA output bytes.
#include "mirtpng.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Destination handed to libpng through png_set_write_fn: write_cb appends every chunk libpng emits
// to *out, so the whole encoded file builds up in memory.
struct Sink {
    Bytes* out;
};

void write_cb(png_structp png, png_bytep data, png_size_t n)
{
    auto* s = static_cast<Sink*>(png_get_io_ptr(png));
    s->out->insert(s->out->end(), data, data + n);
}
// Everything is already in the vector, so a flush has nothing to do.
void flush_cb(png_structp) {}

// Read cursor over an in-memory file: read_cb copies from pos and advances it, so each decode
// needs a fresh Source whose pos starts at 0.
struct Source {
    const unsigned char* data;
    size_t size, pos;
};

void read_cb(png_structp png, png_bytep data, png_size_t n)
{
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    // Written as n > size - pos so the test cannot wrap, since pos never passes size; png_error
    // longjmps back to the setjmp in libpng_decode, which then returns false.
    if (n > s->size - s->pos) png_error(png, "truncated");
    std::memcpy(data, s->data + s->pos, n);
    s->pos += n;
}

struct ImageShape {
    unsigned w, h;
    int color_type, depth, interlace;
    const unsigned char* rows;
    const unsigned char* palette; // 256 RGB triples or null
};

// Any libpng error jumps back to the setjmp branch, which destroys both structs and returns false;
// rowp must hold shape->h row pointers into the pixel rows.
bool write_png(const ImageShape* shape, png_bytep* rowp, Sink* sink)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, write_cb, flush_cb);
    png_set_IHDR(png, info, shape->w, shape->h, shape->depth, shape->color_type,
                 shape->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color pal[256];
    // A palette is always written with 256 entries, read from 768 bytes of RGB triples.
    if (shape->palette) {
        for (int i = 0; i < 256; ++i) {
            pal[i].red = shape->palette[i * 3];
            pal[i].green = shape->palette[i * 3 + 1];
            pal[i].blue = shape->palette[i * 3 + 2];
        }
        png_set_PLTE(png, info, pal, 256);
    }
    // All five row filters are enabled, so libpng picks per row and the test files carry every
    // filter type a decoder must undo.
    png_set_filter(png, 0, PNG_ALL_FILTERS);
    png_write_info(png, info);
    png_write_image(png, rowp);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The transforms turn every input into 8-bit RGBA: expand covers palette, low-depth gray and tRNS;
// strip_16 drops 16-bit; gray_to_rgb widens gray; add_alpha adds an opaque 0xFF only where no
// alpha exists. out must hold h * rowbytes bytes.
bool libpng_decode(Source* src, unsigned char* out, png_bytep* rowp, unsigned h)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, src, read_cb);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    // This makes png_read_image run all seven Adam7 passes, so an interlaced file comes out as
    // whole rows.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Read after png_read_update_info, so it is the width after the transforms: w * 4.
    const size_t rowbytes = png_get_rowbytes(png, info);
    for (unsigned y = 0; y < h; ++y) rowp[y] = out + y * rowbytes;
    png_read_image(png, rowp);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

struct Input {
    std::string name;
    unsigned w, h;
    Bytes file;
};

Input make(const std::string& name, unsigned w, unsigned h, int color_type, int interlace, std::mt19937& rng)
{
    // Colour type 2 gives 3 channels, type 6 gives 4, and any other type (3 here) gives one
    // palette index byte per pixel.
    const int channels = color_type == 2 ? 3 : color_type == 6 ? 4 : 1;
    Bytes rows(size_t(w) * h * channels);
    Bytes palette;
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            unsigned char* p = &rows[(size_t(y) * w + x) * channels];
            // The name picks the pattern: "interlaced" shares the photo pattern, and any name not
            // listed falls through to palette indices.
            if (name == "photo" || name == "interlaced") {
                // Smooth shapes plus sensor-like noise.
                for (int c = 0; c < channels; ++c) {
                    float v = 128 + 90 * std::sin(x * 0.011f * (c + 1) + y * 0.007f) * std::cos(y * 0.013f - c);
                    v += noise(rng);
                    p[c] = uint8_t(std::clamp(v, 0.0f, 255.0f));
                }
                // The leftmost eighth of the columns ramps alpha up from 0; for w = 1280 that is
                // 160 columns, and x = 80 gets 80 * 255 / 160 = 127.
                if (channels == 4) p[3] = uint8_t(x < w / 8 ? (x * 255) / (w / 8) : 255);
            } else if (name == "screenshot") {
                // Flat panels, thin lines and text-like speckle.
                unsigned panel = (x / 160 + y / 120) % 4;
                const uint8_t base[4][3] = {{240, 240, 240}, {32, 36, 48}, {250, 250, 255}, {200, 210, 225}};
                for (int c = 0; c < 3; ++c) p[c] = base[panel][c];
                if (y % 18 > 12 && (x * 7 + y) % 11 < 4) p[0] = p[1] = p[2] = uint8_t(panel == 1 ? 220 : 20);
                if (x % 160 == 0 || y % 120 == 0) p[0] = 90, p[1] = 110, p[2] = 200;
                if (channels == 4) p[3] = 255;
            } else {
                // Palette: 200 colours in patches.
                unsigned v = ((x / 9) * 13 + (y / 7) * 7 + (rng() % 16 == 0 ? rng() % 5 : 0)) % 200;
                p[0] = uint8_t(v);
            }
        }
    }
    if (color_type == 3) {
        palette.resize(768);
        // The palette colours are random; only the index pattern shapes the compressed data.
        for (auto& b : palette) b = uint8_t(rng());
    }
    ImageShape shape{w, h, color_type, 8, interlace, rows.data(), palette.empty() ? nullptr : palette.data()};
    std::vector<png_bytep> rowp(h);
    for (unsigned y = 0; y < h; ++y) rowp[y] = rows.data() + size_t(y) * w * channels;
    Input in{name, w, h, {}};
    Sink sink{&in.file};
    // An empty file makes libpng's read fail in read_cb, so that input marks the run as not ok.
    if (!write_png(&shape, rowp.data(), &sink)) in.file.clear();
    return in;
}

// Runs f runs times and keeps the fastest, which filters out scheduling noise.
template <class F>
double best_ms(F&& f, int runs)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    // Clamped to at least 1, so best_ms never returns its 1e30 start value.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    // The fixed seed makes the generated files the same on every run.
    std::mt19937 rng(2024);
    std::vector<Input> inputs;
    inputs.push_back(make("photo", 1920, 1080, 2, 0, rng));
    inputs.push_back(make("screenshot", 1600, 1000, 6, 0, rng));
    inputs.push_back(make("palette", 1200, 900, 3, 0, rng));
    inputs.push_back(make("interlaced", 1280, 960, 6, 1, rng));

    std::printf("%-11s %10s %9s %8s | %9s %9s | %9s %9s | %6s\n", "input", "size", "file KB", "raw MB", "ours ms",
                "ours MB/s", "libpng ms", "lib MB/s", "ratio");
    bool ok = true;
    for (const Input& in : inputs) {
        // Raw output size: for the photo, 1920 * 1080 * 4 / 1e6 = 8.29 MB.
        const double raw_mb = double(in.w) * in.h * 4 / 1e6;
        Bytes ours;
        unsigned w = 0, h = 0;
        double ours_ms = best_ms(
            [&] {
                ours.clear();
                mirtpng::State state;
                // A nonzero result from mirtpng::decode counts as a failure.
                if (mirtpng::decode(ours, w, h, state, in.file)) ok = false;
            },
            runs);
        // Allocated once, outside the timed lambda, so libpng's times exclude this allocation.
        Bytes theirs(size_t(in.w) * in.h * 4);
        std::vector<png_bytep> rowp(in.h);
        double lib_ms = best_ms(
            [&] {
                Source src{in.file.data(), in.file.size(), 0};
                if (!libpng_decode(&src, theirs.data(), rowp.data(), in.h)) ok = false;
            },
            runs);
        // Whole-vector equality, so a size difference also counts as a mismatch.
        if (ours != theirs) {
            std::printf("%s: pixels differ from libpng\n", in.name.c_str());
            ok = false;
        }
        char size[32];
        std::snprintf(size, sizeof size, "%ux%u", in.w, in.h);
        // MB/s is raw_mb / ms * 1000, and a ratio above 1 means ours took longer.
        std::printf("%-11s %10s %9.1f %8.2f | %9.2f %9.1f | %9.2f %9.1f | %6.2f\n", in.name.c_str(), size,
                    in.file.size() / 1024.0, raw_mb, ours_ms, raw_mb / ours_ms * 1000, lib_ms, raw_mb / lib_ms * 1000,
                    ours_ms / lib_ms);
    }
    std::printf("ratio = our time / libpng time (best of %d runs)\n", runs);
    return ok ? 0 : 1;
}
