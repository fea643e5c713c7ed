// bench-libs: mirtpng zdeflate PNG::PNG
// Encoder speed and output size per row-filter strategy, all compressed by
// the same deflate (raw, level 9), on synthetic photo, screenshot and palette
// images; then the incremental strategies on tall and wide images. libpng's
// own writer at its defaults is printed beside each image as the reference.
#include <png.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mirtpng.h"
#include "zdeflate.h"

namespace {

using Bytes = std::vector<unsigned char>;

// rgba holds 4 bytes per pixel in row order, exactly as mirtpng::encode receives it.
struct Image {
  std::string name;
  unsigned w, h;
  Bytes rgba;
};

// Smooth gradients with sensor-like noise, opaque.
Image photo(unsigned w, unsigned h) {
  std::mt19937 rng(1);
  Image img{"photo", w, h, Bytes(size_t{4} * w * h)};
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      unsigned char* p = &img.rgba[4 * (size_t{y} * w + x)];
      // Noise from -4 to +4, added to each channel and then clamped to 0..255.
      const int n = static_cast<int>(rng() % 9) - 4;
      p[0] = static_cast<unsigned char>(std::min(255, std::max(0, int((x * 255) / w) + n)));
      p[1] = static_cast<unsigned char>(std::min(255, std::max(0, int((y * 255) / h) + n)));
      p[2] = static_cast<unsigned char>(std::min(255, std::max(0, int(((x + y) * 127) / (w + h)) + 64 + n)));
      p[3] = 255;
    }
  return img;
}

// Flat panels, thin lines and text-like blocks of many shades, with some
// translucent shadow: more than 256 colours, long runs.
Image screenshot(unsigned w, unsigned h) {
  Image img{"screenshot", w, h, Bytes(size_t{4} * w * h)};
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      unsigned char* p = &img.rgba[4 * (size_t{y} * w + x)];
      unsigned char r = 240, g = 240, b = 245, a = 255;
      // The top 24 rows form a title bar whose blue rises by one per row.
      if (y < 24) r = 40, g = 60, b = static_cast<unsigned char>(90 + y);
      if (x % 97 < 2 || y % 61 < 1) r = g = b = 180;
      // Every third band of 12 rows holds text-like speckle in columns of 6 pixels, with every
      // fifth column left blank.
      if ((y / 12) % 3 == 1 && (x / 6) % 5 != 4 && ((x * 7 + y * 3) % 11) < 5) {
        r = static_cast<unsigned char>((x / 6) * 13);
        g = static_cast<unsigned char>((y / 12) * 29);
        b = 20;
      }
      // The last 15 columns fade out: x = w - 15 gets alpha 240, and x = w - 1 gets 255 - 15 * 15
      // = 30.
      if (x > w - 16) a = static_cast<unsigned char>(255 - (x - (w - 16)) * 15);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  return img;
}

// At most 200 colours, a few of them translucent: written as a palette.
Image palette_image(unsigned w, unsigned h) {
  std::mt19937 rng(3);
  Image img{"palette", w, h, Bytes(size_t{4} * w * h)};
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      unsigned char* p = &img.rgba[4 * (size_t{y} * w + x)];
      // k runs over 0..199; about one pixel in 23 is shifted by 0 to 4.
      const unsigned k = ((x / 8) * 7 + (y / 8) * 13 + (rng() % 23 == 0 ? rng() % 5 : 0)) % 200;
      p[0] = static_cast<unsigned char>(k * 5);
      p[1] = static_cast<unsigned char>(255 - k);
      p[2] = static_cast<unsigned char>((k * 37) & 0xFF);
      // k below 10 gives alpha 0, 25, ... 225, so k = 0 is fully transparent.
      p[3] = k < 10 ? static_cast<unsigned char>(k * 25) : 255;
    }
  return img;
}

// Plugged in as custom_deflate: window bits -15 make raw deflate with no zlib header, at level 9.
// The output buffer is malloc'd at deflateBound size, and every failure returns 83 with *out left
// null or freed.
unsigned deflate_level9(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                        const MirtPNGCompressSettings*) {
  z_stream z{};
  if (deflateInit2_(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZDEFLATE_VERSION,
                    static_cast<int>(sizeof(z_stream))) != Z_OK)
    return 83;
  const uLong bound = deflateBound(&z, static_cast<uLong>(insize));
  *out = static_cast<unsigned char*>(std::malloc(bound));
  if (!*out) {
    deflateEnd(&z);
    return 83;
  }
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = static_cast<uInt>(insize);
  z.next_out = *out;
  z.avail_out = static_cast<uInt>(bound);
  // avail_out is deflateBound, so one Z_FINISH call should finish; anything other than
  // Z_STREAM_END counts as failure.
  const int rc = deflate(&z, Z_FINISH);
  *outsize = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    std::free(*out);
    *out = nullptr;
    return 83;
  }
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Indexed by filter_strategy; main's loop over 0..13 must stay within these 14 names.
const char* kStrategyNames[] = {"none",        "sub",          "up",          "average",     "paeth",
                                "trial-filt",  "predefined",   "minsum",      "entropy",     "trial-rle",
                                "incr-filt",   "incr-rle",     "incr-rle-fast", "trial-rle-fast"};

// Encodes repeatedly until at least 0.3 s have passed; prints one table row.
void run(const Image& img, unsigned strategy) {
  mirtpng::State state;
  state.encoder.filter_strategy = strategy;
  state.encoder.zlibsettings.custom_deflate = deflate_level9;
  // One Paeth filter per row; only the "predefined" strategy reads it, and the vector outlives
  // every encode that points at it.
  std::vector<unsigned char> filters(img.h, static_cast<unsigned char>(LFS_PAETH));
  state.encoder.predefined_filters = filters.data();
  Bytes out;
  int runs = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double t = 0;
  // At least one encode runs, and then more until 0.3 s have passed; for 512 x 512 (0.262 MP), 10
  // runs in 0.3 s give 30 ms each, or 114.4 ms/MP.
  do {
    out.clear();
    if (mirtpng::encode(out, img.rgba, img.w, img.h, state) != 0) {
      std::printf("%-12s %-15s  encode failed\n", img.name.c_str(), kStrategyNames[strategy]);
      return;
    }
    ++runs;
    t = seconds_since(t0);
  } while (t < 0.3);
  const double mp = double(img.w) * img.h / 1e6;
  std::printf("%-12s %-15s %10zu bytes %9.1f ms/MP\n", img.name.c_str(), kStrategyNames[strategy], out.size(),
              1000.0 * t / runs / mp);
}

void reference(const Image& img) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.w;
  pi.height = img.h;
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer, libpng only reports the size it needs; a row stride of 0 means packed
  // rows.
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.rgba.data(), 0, nullptr)) {
    std::printf("%-12s %-15s  reference failed\n", img.name.c_str(), "libpng");
    return;
  }
  Bytes out(size);
  int runs = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double t = 0;
  do {
    // n is reset to the buffer size each time, because the call overwrites it with the bytes
    // written.
    png_alloc_size_t n = out.size();
    png_image_write_to_memory(&pi, out.data(), &n, 0, img.rgba.data(), 0, nullptr);
    size = n;
    ++runs;
    t = seconds_since(t0);
  } while (t < 0.3);
  const double mp = double(img.w) * img.h / 1e6;
  std::printf("%-12s %-15s %10zu bytes %9.1f ms/MP   (reference: libpng defaults)\n", img.name.c_str(), "libpng",
              static_cast<size_t>(size), 1000.0 * t / runs / mp);
}

}  // namespace

int main() {
  std::printf("%-12s %-15s %16s %15s\n", "image", "strategy", "output", "encode time");
  for (const Image& img : {photo(512, 512), screenshot(512, 512), palette_image(512, 512)}) {
    for (unsigned s = 0; s <= 13; ++s) run(img, s);
    reference(img);
    std::printf("\n");
  }
  // 64 x 4096 keeps the 0.26 MP of the 512 x 512 images but changes the row shape; only the
  // incremental strategies 10-12 run on these.
  Image tall = photo(64, 4096), wide = photo(4096, 64);
  tall.name = "photo-tall";
  wide.name = "photo-wide";
  for (const Image* img : {&tall, &wide}) {
    for (unsigned s : {10u, 11u, 12u}) run(*img, s);
    reference(*img);
    std::printf("\n");
  }
  return 0;
}
