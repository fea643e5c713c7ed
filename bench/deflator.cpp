// bench-libs: deflator
// Speed and ratio of every compressor level on filtered PNG rows, text and
// binary data, beside the system zlib's deflate at levels 1, 6 and 9 (reached
// through dlopen, so it is the system library whatever else the binary holds).
// Prints one table; every output is checked by inflating it.
#include <dlfcn.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "deflator.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct SystemZlib {
  decltype(&deflateInit2_) deflate_init2;
  decltype(&deflate) deflate_fn;
  decltype(&deflateEnd) deflate_end;
  decltype(&deflateBound) deflate_bound;
  decltype(&inflateInit2_) inflate_init2;
  decltype(&inflate) inflate_fn;
  decltype(&inflateEnd) inflate_end;
  decltype(&zlibVersion) version;
};

bool load_zlib(SystemZlib* z) {
  void* lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (lib == nullptr) return false;
  z->deflate_init2 = reinterpret_cast<decltype(&deflateInit2_)>(dlsym(lib, "deflateInit2_"));
  z->deflate_fn = reinterpret_cast<decltype(&deflate)>(dlsym(lib, "deflate"));
  z->deflate_end = reinterpret_cast<decltype(&deflateEnd)>(dlsym(lib, "deflateEnd"));
  z->deflate_bound = reinterpret_cast<decltype(&deflateBound)>(dlsym(lib, "deflateBound"));
  z->inflate_init2 = reinterpret_cast<decltype(&inflateInit2_)>(dlsym(lib, "inflateInit2_"));
  z->inflate_fn = reinterpret_cast<decltype(&inflate)>(dlsym(lib, "inflate"));
  z->inflate_end = reinterpret_cast<decltype(&inflateEnd)>(dlsym(lib, "inflateEnd"));
  z->version = reinterpret_cast<decltype(&zlibVersion)>(dlsym(lib, "zlibVersion"));
  return z->deflate_init2 && z->deflate_fn && z->deflate_end && z->deflate_bound && z->inflate_init2 &&
         z->inflate_fn && z->inflate_end && z->version;
}

SystemZlib g_zlib;

// Raw DEFLATE, zlib's default window and memory level.
size_t zlib_compress(int level, const Bytes& in, Bytes* out) {
  z_stream s{};
  if (g_zlib.deflate_init2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, g_zlib.version(),
                           static_cast<int>(sizeof(z_stream))) != Z_OK)
    return 0;
  out->resize(g_zlib.deflate_bound(&s, in.size()));
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out->data();
  s.avail_out = static_cast<uInt>(out->size());
  const int rc = g_zlib.deflate_fn(&s, Z_FINISH);
  const size_t n = rc == Z_STREAM_END ? s.total_out : 0;
  g_zlib.deflate_end(&s);
  return n;
}

bool inflates_to(const Bytes& stream, size_t size, const Bytes& expect) {
  z_stream s{};
  if (g_zlib.inflate_init2(&s, -15, g_zlib.version(), static_cast<int>(sizeof(z_stream))) != Z_OK) return false;
  Bytes out(expect.size() + 1);
  s.next_in = const_cast<uint8_t*>(stream.data());
  s.avail_in = static_cast<uInt>(size);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = g_zlib.inflate_fn(&s, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && s.total_out == expect.size() &&
                  std::memcmp(out.data(), expect.data(), expect.size()) == 0;
  g_zlib.inflate_end(&s);
  return ok;
}

uint64_t g_rng = 0x243F6A8885A308D3ull;
uint32_t rnd() {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return static_cast<uint32_t>(g_rng >> 16);
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// A 1024x768 RGB picture (gradients, soft shapes, mild noise, flat areas),
// rows Paeth-filtered with their filter-type byte, as a PNG encoder feeds them.
Bytes png_rows() {
  const int w = 1024, h = 768, bpp = 3, stride = w * bpp;
  Bytes img(static_cast<size_t>(stride) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = &img[static_cast<size_t>(y) * stride + x * bpp];
      const double cx = x - 600.0, cy = y - 300.0;
      const bool disc = cx * cx + cy * cy < 180.0 * 180.0;
      const bool flat = x < 200 && y > 500;
      const int noise = static_cast<int>(rnd() % 7) - 3;
      int r = flat ? 240 : disc ? 200 - static_cast<int>(std::sqrt(cx * cx + cy * cy) / 2) : x / 4 + y / 8;
      int g = flat ? 240 : disc ? 80 + y / 10 : 255 - y / 3;
      int b = flat ? 240 : disc ? 40 : (x + y) / 8;
      if (!flat) {
        r += noise;
        g += noise / 2;
        b -= noise;
      }
      p[0] = static_cast<uint8_t>(std::min(255, std::max(0, r)));
      p[1] = static_cast<uint8_t>(std::min(255, std::max(0, g)));
      p[2] = static_cast<uint8_t>(std::min(255, std::max(0, b)));
    }
  Bytes rows;
  rows.reserve(static_cast<size_t>(stride + 1) * h);
  for (int y = 0; y < h; y++) {
    rows.push_back(4);
    for (int i = 0; i < stride; i++) {
      const int a = i >= bpp ? img[static_cast<size_t>(y) * stride + i - bpp] : 0;
      const int b = y > 0 ? img[static_cast<size_t>(y - 1) * stride + i] : 0;
      const int c = (i >= bpp && y > 0) ? img[static_cast<size_t>(y - 1) * stride + i - bpp] : 0;
      rows.push_back(static_cast<uint8_t>(img[static_cast<size_t>(y) * stride + i] - paeth(a, b, c)));
    }
  }
  return rows;
}

Bytes read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The licence texts every Debian system carries.
Bytes text() {
  Bytes t;
  for (const char* name : {"GPL-3", "GPL-2", "LGPL-3", "LGPL-2.1", "Apache-2.0", "Artistic", "GFDL-1.3", "MPL-2.0"}) {
    const Bytes b = read_file((std::string("/usr/share/common-licenses/") + name).c_str());
    t.insert(t.end(), b.begin(), b.end());
  }
  return t;
}

Bytes binary() {
  Bytes b = read_file("/usr/lib/x86_64-linux-gnu/libstdc++.so.6");
  if (b.empty()) b = read_file("/proc/self/exe");
  if (b.size() > 2000000) b.resize(2000000);
  return b;
}

struct Result {
  double mb_per_s;
  size_t size;
  bool ok;
};

template <class Fn>
Result measure(const Bytes& in, Fn compress) {
  Bytes out;
  size_t size = 0;
  int runs = 0;
  double best = 1e30;
  const auto start = std::chrono::steady_clock::now();
  // The fastest of at least 3 runs and 0.3 s.
  while (runs < 3 || std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < 0.3) {
    const auto t0 = std::chrono::steady_clock::now();
    size = compress(in, &out);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = dt < best ? dt : best;
    runs++;
    if (runs >= 50) break;
  }
  return {in.size() / best / 1e6, size, size != 0 && inflates_to(out, size, in)};
}

}  // namespace

int main() {
  if (!load_zlib(&g_zlib)) {
    std::printf("system zlib (libz.so.1) not available\n");
    return 1;
  }
  struct Input {
    const char* name;
    Bytes data;
  };
  const Input inputs[] = {{"png-rows", png_rows()}, {"text", text()}, {"binary", binary()}};
  const int levels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};

  std::printf("system zlib %s; raw DEFLATE; MB/s = input megabytes per second (best run); ratio = output/input\n",
              g_zlib.version());
  std::printf("%-9s %9s  %-12s %9s %8s %9s\n", "input", "bytes", "compressor", "out", "ratio", "MB/s");
  bool all_ok = true;
  for (const Input& in : inputs) {
    for (int zl : {1, 6, 9}) {
      const Result r = measure(in.data, [zl](const Bytes& src, Bytes* out) { return zlib_compress(zl, src, out); });
      std::printf("%-9s %9zu  zlib-%-7d %9zu %7.2f%% %9.1f%s\n", in.name, in.data.size(), zl, r.size,
                  100.0 * r.size / in.data.size(), r.mb_per_s, r.ok ? "" : "  FAILED");
      all_ok &= r.ok;
    }
    for (int level : levels) {
      deflator* d = deflator_alloc(level);
      const Result r = measure(in.data, [d](const Bytes& src, Bytes* out) {
        out->resize(deflator_bound(d, src.size()));
        return deflator_compress(d, src.data(), src.size(), out->data(), out->size());
      });
      deflator_free(d);
      std::printf("%-9s %9zu  deflator-%-3d %9zu %7.2f%% %9.1f%s\n", in.name, in.data.size(), level, r.size,
                  100.0 * r.size / in.data.size(), r.mb_per_s, r.ok ? "" : "  FAILED");
      all_ok &= r.ok;
    }
  }
  return all_ok ? 0 : 1;
}
