// bench-libs: deflator
// Speed and ratio of every compressor level on filtered PNG rows, text and
// binary data, beside the system zlib's deflate at levels 1, 6 and 9 (reached
// through dlopen, so it is the system library whatever else the binary holds).
// Prints one table; every output is checked by inflating it. A second table
// compresses the Sub-filtered rows of real pictures from Debian packages, one
// stream per picture as the PNG encoder would, beside zlib at the same level.
#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "deflator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Function pointers into the system zlib, typed with decltype of zlib.h's own declarations so
// every call is checked against the header's signatures. load_zlib fills them, and each zlib call
// in this file goes through the global g_zlib rather than through linked symbols.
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
  // RTLD_DEEPBIND makes the loaded library resolve its own symbols before the executable's, so
  // zlib's internal calls stay inside libz.so.1 even if the binary defines functions of the same
  // names. RTLD_LOCAL keeps its symbols out of the global scope.
  void* lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (lib == nullptr) return false;
  // The underscored names are looked up because deflateInit2 and inflateInit2 are macros in zlib.h
  // that call these with a version string and the struct size. dlsym gives nullptr for a missing
  // symbol.
  z->deflate_init2 = reinterpret_cast<decltype(&deflateInit2_)>(dlsym(lib, "deflateInit2_"));
  z->deflate_fn = reinterpret_cast<decltype(&deflate)>(dlsym(lib, "deflate"));
  z->deflate_end = reinterpret_cast<decltype(&deflateEnd)>(dlsym(lib, "deflateEnd"));
  z->deflate_bound = reinterpret_cast<decltype(&deflateBound)>(dlsym(lib, "deflateBound"));
  z->inflate_init2 = reinterpret_cast<decltype(&inflateInit2_)>(dlsym(lib, "inflateInit2_"));
  z->inflate_fn = reinterpret_cast<decltype(&inflate)>(dlsym(lib, "inflate"));
  z->inflate_end = reinterpret_cast<decltype(&inflateEnd)>(dlsym(lib, "inflateEnd"));
  z->version = reinterpret_cast<decltype(&zlibVersion)>(dlsym(lib, "zlibVersion"));
  // Succeeds only when all eight pointers resolved, so later calls use them without checking.
  return z->deflate_init2 && z->deflate_fn && z->deflate_end && z->deflate_bound && z->inflate_init2 &&
         z->inflate_fn && z->inflate_end && z->version;
}

// Filled once at the start of main. zlib_compress, inflates_to and the version string all assume
// load_zlib succeeded.
SystemZlib g_zlib;

// Raw DEFLATE, zlib's default window and memory level.
size_t zlib_compress(int level, const Bytes& in, Bytes* out) {
  // Value-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream s{};
  // windowBits -15 selects raw DEFLATE with a 32 KiB window and no header or checksum, the format
  // inflates_to expects from both compressors. Passing version() and sizeof(z_stream) does what
  // the deflateInit2 macro would do.
  if (g_zlib.deflate_init2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, g_zlib.version(),
                           static_cast<int>(sizeof(z_stream))) != Z_OK)
    return 0;
  // deflateBound gives the largest output possible for in.size() bytes at these settings, so one
  // Z_FINISH call has room to end the stream. out keeps this size, and only its first n bytes are
  // the stream.
  out->resize(g_zlib.deflate_bound(&s, in.size()));
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out->data();
  s.avail_out = static_cast<uInt>(out->size());
  // A single call: anything but Z_STREAM_END yields 0, and measure counts 0 as a failure.
  const int rc = g_zlib.deflate_fn(&s, Z_FINISH);
  // total_out counts every byte written since init, so it is the stream's length.
  const size_t n = rc == Z_STREAM_END ? s.total_out : 0;
  // Frees zlib's state on success and failure alike.
  g_zlib.deflate_end(&s);
  return n;
}

// True when the first size bytes of stream decode, as raw DEFLATE, to exactly expect.
bool inflates_to(const Bytes& stream, size_t size, const Bytes& expect) {
  z_stream s{};
  if (g_zlib.inflate_init2(&s, -15, g_zlib.version(), static_cast<int>(sizeof(z_stream))) != Z_OK) return false;
  // One byte above expect's size, so the output buffer is never empty, even when expect is.
  Bytes out(expect.size() + 1);
  s.next_in = const_cast<uint8_t*>(stream.data());
  s.avail_in = static_cast<uInt>(size);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH in one call: Z_STREAM_END comes back only when the whole stream, final block
  // included, decoded within the buffer.
  const int rc = g_zlib.inflate_fn(&s, Z_FINISH);
  // Both the length and the content must match, so a stream that ends early or decodes to more
  // fails.
  const bool ok = rc == Z_STREAM_END && s.total_out == expect.size() &&
                  std::memcmp(out.data(), expect.data(), expect.size()) == 0;
  g_zlib.inflate_end(&s);
  return ok;
}

// A fixed nonzero seed gives the same picture on every run. An xorshift state of zero would stay
// zero.
uint64_t g_rng = 0x243F6A8885A308D3ull;
// xorshift64 with shifts 13, 7 and 17. The result is bits 16 to 47 of the state.
uint32_t rnd() {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return static_cast<uint32_t>(g_rng >> 16);
}

// PNG's Paeth predictor: a is left, b above, c upper-left. It picks the neighbour closest to p = a
// + b - c, with ties going to a, then b. Example: a=10, b=20, c=15 gives p=15, pa=5, pb=5, pc=0,
// so the result is 15.
uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// A 1024x768 RGB picture (gradients, soft shapes, mild noise, flat areas),
// rows Paeth-filtered with their filter-type byte, as a PNG encoder feeds them.
Bytes png_rows() {
  // stride is 3072 bytes per row for 1024 RGB pixels.
  const int w = 1024, h = 768, bpp = 3, stride = w * bpp;
  Bytes img(static_cast<size_t>(stride) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = &img[static_cast<size_t>(y) * stride + x * bpp];
      // disc is a circle of radius 180 centred at (600, 300). flat is a block of uniform 240 in
      // the lower-left corner.
      const double cx = x - 600.0, cy = y - 300.0;
      const bool disc = cx * cx + cy * cy < 180.0 * 180.0;
      const bool flat = x < 200 && y > 500;
      // rnd() % 7 is 0..6, so noise is -3..3. It is drawn for every pixel, flat ones too, so each
      // pixel consumes one number whatever its region.
      const int noise = static_cast<int>(rnd() % 7) - 3;
      // Inside the disc, red falls with distance from the centre: at distance 100 it is 200 - 50 =
      // 150. Elsewhere the channels follow linear gradients in x and y.
      int r = flat ? 240 : disc ? 200 - static_cast<int>(std::sqrt(cx * cx + cy * cy) / 2) : x / 4 + y / 8;
      int g = flat ? 240 : disc ? 80 + y / 10 : 255 - y / 3;
      int b = flat ? 240 : disc ? 40 : (x + y) / 8;
      // The flat block gets no noise, so it stays exactly 240 in all three channels.
      if (!flat) {
        r += noise;
        g += noise / 2;
        b -= noise;
      }
      // Clamp to 0..255, because gradient plus noise can leave that range: g at y=0 with noise 3
      // is 255 + 1 = 256.
      p[0] = static_cast<uint8_t>(std::min(255, std::max(0, r)));
      p[1] = static_cast<uint8_t>(std::min(255, std::max(0, g)));
      p[2] = static_cast<uint8_t>(std::min(255, std::max(0, b)));
    }
  Bytes rows;
  // Each row is one filter-type byte followed by stride filtered bytes.
  rows.reserve(static_cast<size_t>(stride + 1) * h);
  for (int y = 0; y < h; y++) {
    // Filter type 4 is Paeth.
    rows.push_back(4);
    for (int i = 0; i < stride; i++) {
      // Neighbours outside the picture count as 0: the left one for the first pixel of a row, and
      // the upper ones on the first row. The left neighbour is bpp bytes back, the same channel of
      // the previous pixel.
      const int a = i >= bpp ? img[static_cast<size_t>(y) * stride + i - bpp] : 0;
      const int b = y > 0 ? img[static_cast<size_t>(y - 1) * stride + i] : 0;
      const int c = (i >= bpp && y > 0) ? img[static_cast<size_t>(y - 1) * stride + i - bpp] : 0;
      // The uint8_t cast wraps the difference modulo 256, as PNG filtering defines it.
      rows.push_back(static_cast<uint8_t>(img[static_cast<size_t>(y) * stride + i] - paeth(a, b, c)));
    }
  }
  return rows;
}

// A file that cannot be opened gives an empty vector, since the stream then yields no characters.
Bytes read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The licence texts every Debian system carries.
Bytes text() {
  Bytes t;
  // Missing files add nothing, so the text input can be shorter, or empty, on another system.
  for (const char* name : {"GPL-3", "GPL-2", "LGPL-3", "LGPL-2.1", "Apache-2.0", "Artistic", "GFDL-1.3", "MPL-2.0"}) {
    const Bytes b = read_file((std::string("/usr/share/common-licenses/") + name).c_str());
    t.insert(t.end(), b.begin(), b.end());
  }
  return t;
}

// Falls back to this program's own executable when that library path is missing. The result is
// capped at 2,000,000 bytes.
Bytes binary() {
  Bytes b = read_file("/usr/lib/x86_64-linux-gnu/libstdc++.so.6");
  if (b.empty()) b = read_file("/proc/self/exe");
  if (b.size() > 2000000) b.resize(2000000);
  return b;
}

// Decoded pixels, row-major, width * height * 4 bytes.
struct Picture {
  std::string name;
  int width = 0, height = 0;
  Bytes rgba;  // 4 bytes per pixel
};

// Pictures are decoded by outside tools into PAM on a pipe: dwebp (libwebp)
// for WebP and ImageMagick for PNG. Neither libpng nor a second zlib may be
// linked here: the system zlib is reached through dlopen alone.
bool load_pam(const std::string& cmd, Picture* pic) {
  // unique_ptr with pclose closes the pipe on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
  if (!f) return false;
  int w = 0, h = 0, depth = 0, maxval = 0;
  // Reads the PAM header fields in their fixed order. %*s skips the TUPLTYPE value, and spaces in
  // the format match any whitespace, newlines included. Only 8-bit samples with 1 to 4 channels
  // and sides from 1 to 16384 are accepted. The single newline after ENDHDR is consumed before the
  // raster.
  if (std::fscanf(f.get(), "P7 WIDTH %d HEIGHT %d DEPTH %d MAXVAL %d TUPLTYPE %*s ENDHDR", &w, &h, &depth,
                  &maxval) != 4 ||
      depth < 1 || depth > 4 || maxval != 255 || w <= 0 || h <= 0 || w > 16384 || h > 16384 ||
      std::fgetc(f.get()) != '\n')
    return false;
  // depth bytes per tuple. The bounds above keep w*h*depth at most 16384*16384*4 bytes.
  Bytes raw(static_cast<size_t>(w) * h * depth);
  // A short read, from a decoder that failed or stopped early, fails the load.
  if (std::fread(raw.data(), 1, raw.size(), f.get()) != raw.size()) return false;
  pic->width = w;
  pic->height = h;
  pic->rgba.resize(static_cast<size_t>(w) * h * 4);
  // Expands each tuple to RGBA. Depth 1 is gray, 2 is gray plus alpha, 3 is RGB and 4 is RGBA.
  // Gray is copied into R, G and B, and alpha is 255 when the input has none.
  for (size_t i = 0; i < static_cast<size_t>(w) * h; i++) {
    const uint8_t* s = &raw[i * depth];
    uint8_t* d = &pic->rgba[i * 4];
    const bool colour = depth >= 3;
    d[0] = s[0];
    d[1] = colour ? s[1] : s[0];
    d[2] = colour ? s[2] : s[0];
    d[3] = depth == 4 ? s[3] : depth == 2 ? s[1] : 255;
  }
  return true;
}

// webp selects dwebp, otherwise ImageMagick's convert. Both write PAM to stdout. stderr is
// discarded, so a failure shows only as a bad or short header.
bool load_picture(const std::string& path, bool webp, Picture* pic) {
  const std::string cmd = webp ? "dwebp -quiet -pam -o - '" + path + "' 2>/dev/null"
                               : "convert '" + path + "' -depth 8 pam:- 2>/dev/null";
  return load_pam(cmd, pic);
}

// The centre of the picture, at most side x side pixels.
void crop(Picture* pic, int side) {
  // A side shorter than side keeps its length. x0 and y0 centre the window: width 1920 with side
  // 512 gives x0 = 704.
  const int w = std::min(pic->width, side), h = std::min(pic->height, side);
  const int x0 = (pic->width - w) / 2, y0 = (pic->height - h) / 2;
  Bytes out(static_cast<size_t>(w) * h * 4);
  // Copies one cropped row at a time out of the source rows.
  for (int y = 0; y < h; y++)
    std::memcpy(&out[static_cast<size_t>(y) * w * 4], &pic->rgba[(static_cast<size_t>(y0 + y) * pic->width + x0) * 4],
                static_cast<size_t>(w) * 4);
  // Width and height are updated only after the copy, because the loop reads the old width.
  pic->rgba.swap(out);
  pic->width = w;
  pic->height = h;
}

// Drops the alpha channel when the picture has none worth keeping (as RGB).
Bytes sub_rows(const Picture& pic, bool keep_alpha) {
  // bpp 4 keeps alpha. bpp 3 copies only R, G and B from each RGBA pixel.
  const int bpp = keep_alpha ? 4 : 3;
  const size_t stride = static_cast<size_t>(pic.width) * bpp;
  Bytes rows;
  rows.reserve((stride + 1) * pic.height);
  Bytes line(stride);
  // Each row is first packed into line at bpp bytes per pixel, then emitted with filter byte 1
  // (Sub). Each byte has the byte bpp to its left subtracted, 0 for the first pixel, with the
  // result wrapped modulo 256.
  for (int y = 0; y < pic.height; y++) {
    for (int x = 0; x < pic.width; x++)
      std::memcpy(&line[static_cast<size_t>(x) * bpp], &pic.rgba[(static_cast<size_t>(y) * pic.width + x) * 4], bpp);
    rows.push_back(1);
    for (size_t i = 0; i < stride; i++)
      rows.push_back(static_cast<uint8_t>(line[i] - (i >= static_cast<size_t>(bpp) ? line[i - bpp] : 0)));
  }
  return rows;
}

// True only when every alpha byte is 255. An empty picture counts as opaque.
bool opaque(const Picture& pic) {
  for (size_t i = 3; i < pic.rgba.size(); i += 4)
    if (pic.rgba[i] != 255) return false;
  return true;
}

// One picture's filtered rows with the name shown in the tables.
struct RowSet {
  std::string name;
  Bytes rows;
};

// Photographs, renders and clip art from installed Debian packages; each
// picture is cut to its central 512x512 pixels. A grayscale copy of one photo,
// expanded to RGBA, stands for the gray pictures stored as colour.
std::vector<RowSet> picture_rows() {
  // webp selects the decoder that load_picture runs.
  struct Source {
    const char* path;
    bool webp;
  };
  const Source sources[] = {
      {"/usr/share/backgrounds/gnome/wood-l.webp", true},
      {"/usr/share/backgrounds/gnome/adwaita-l.webp", true},
      {"/usr/share/backgrounds/gnome/licorice-d.webp", true},
      {"/usr/share/backgrounds/gnome/pixels-l.webp", true},
      {"/usr/share/backgrounds/gnome/truchet-d.webp", true},
      {"/usr/share/desktop-base/emerald-theme/grub/grub-16x9.png", false},
      {"/usr/share/desktop-base/softwaves-theme/grub/grub-4x3.png", false},
      {"/usr/share/desktop-base/homeworld-theme/grub/grub-16x9.png", false},
      {"/usr/share/backgrounds/xfce/xfce-verticals.png", false},
      {"/usr/share/icons/Adwaita/512x512/devices/camera-web.png", false},
      {"/usr/share/icons/Adwaita/512x512/mimetypes/image-x-generic.png", false},
      {"/usr/share/icons/Adwaita/512x512/devices/audio-headphones.png", false},
  };
  // Pictures that fail to decode are skipped with a note, so sets may hold fewer entries, or none.
  std::vector<RowSet> sets;
  for (const Source& s : sources) {
    Picture pic;
    if (!load_picture(s.path, s.webp, &pic)) {
      std::printf("(skipped %s: cannot decode)\n", s.path);
      continue;
    }
    crop(&pic, 512);
    // The table name is the part after the last slash; every source path contains one.
    const char* slash = std::strrchr(s.path, '/');
    // Alpha is kept only when some pixel is not fully opaque.
    const bool alpha = !opaque(pic);
    sets.push_back({std::string(slash + 1), sub_rows(pic, alpha)});
    // Runs only right after the first picture that loaded, so its gray copy follows it as the
    // second set.
    if (sets.size() == 1) {
      for (size_t i = 0; i < pic.rgba.size(); i += 4) {
        // The weights sum to 256, so the shift by 8 gives a weighted mean in 0..255: white gives
        // 255*256 >> 8 = 255. Alpha becomes 255, and the rows keep 4 bytes per pixel.
        const uint8_t g = static_cast<uint8_t>((pic.rgba[i] * 77 + pic.rgba[i + 1] * 150 + pic.rgba[i + 2] * 29) >> 8);
        pic.rgba[i] = pic.rgba[i + 1] = pic.rgba[i + 2] = g;
        pic.rgba[i + 3] = 255;
      }
      sets.push_back({"gray-rgba:" + sets.back().name, sub_rows(pic, true)});
    }
  }
  return sets;
}

// One measurement: throughput of the fastest run, size of the last output, and whether that output
// was nonzero and decoded back to the input.
struct Result {
  double mb_per_s;
  size_t size;
  bool ok;
};

// compress fills out and returns the stream's length, 0 on failure. out is reused across runs, and
// only the last run's output is checked.
template <class Fn>
Result measure(const Bytes& in, Fn compress, double min_seconds = 0.3) {
  Bytes out;
  size_t size = 0;
  int runs = 0;
  double best = 1e30;
  const auto start = std::chrono::steady_clock::now();
  // The fastest of at least 3 runs and min_seconds.
  while (runs < 3 || std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < min_seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    size = compress(in, &out);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = dt < best ? dt : best;
    runs++;
    // At most 50 runs, however fast each one is.
    if (runs >= 50) break;
  }
  // MB/s comes from the best time. ok needs a nonzero size and the last output inflating back to
  // exactly in.
  return {in.size() / best / 1e6, size, size != 0 && inflates_to(out, size, in)};
}

}  // namespace

// Exits with 1 when zlib cannot be loaded or any output failed its round trip, else 0.
int main() {
  if (!load_zlib(&g_zlib)) {
    std::printf("system zlib (libz.so.1) not available\n");
    return 1;
  }
  struct Input {
    const char* name;
    Bytes data;
  };
  // Each input is built once, before any timing. text and binary depend on files of the running
  // system.
  const Input inputs[] = {{"png-rows", png_rows()}, {"text", text()}, {"binary", binary()}};
  // Every level is run on every input and checked in the same way as zlib's output.
  const int levels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};

  std::printf("system zlib %s; raw DEFLATE; MB/s = input megabytes per second (best run); ratio = output/input\n",
              g_zlib.version());
  std::printf("%-9s %9s  %-12s %9s %8s %9s\n", "input", "bytes", "compressor", "out", "ratio", "MB/s");
  bool all_ok = true;
  for (const Input& in : inputs) {
    for (int zl : {1, 6, 9}) {
      // zlib at levels 1, 6 and 9 comes first, as the reference rows for each input.
      const Result r = measure(in.data, [zl](const Bytes& src, Bytes* out) { return zlib_compress(zl, src, out); });
      std::printf("%-9s %9zu  zlib-%-7d %9zu %7.2f%% %9.1f%s\n", in.name, in.data.size(), zl, r.size,
                  100.0 * r.size / in.data.size(), r.mb_per_s, r.ok ? "" : "  FAILED");
      all_ok &= r.ok;
    }
    for (int level : levels) {
      // A fresh compressor per level. The lambda holds the pointer, so measure finishes before
      // deflator_free runs.
      deflator* d = deflator_alloc(level);
      const Result r = measure(in.data, [d](const Bytes& src, Bytes* out) {
        // out is resized to deflator_bound before each call. The returned length, not out's size,
        // is what gets measured and checked.
        out->resize(deflator_bound(d, src.size()));
        return deflator_compress(d, src.data(), src.size(), out->data(), out->size());
      });
      deflator_free(d);
      std::printf("%-9s %9zu  deflator-%-3d %9zu %7.2f%% %9.1f%s\n", in.name, in.data.size(), level, r.size,
                  100.0 * r.size / in.data.size(), r.mb_per_s, r.ok ? "" : "  FAILED");
      all_ok &= r.ok;
    }
  }

  // Real pictures: per level, the sum over pictures of each one's stream.
  const std::vector<RowSet> sets = picture_rows();
  // The sum of all pictures' row bytes, the numerator of the combined MB/s.
  size_t total_in = 0;
  for (const RowSet& r : sets) total_in += r.rows.size();
  std::printf("\n%zu pictures (%s ... ), %zu bytes of Sub-filtered rows; one raw stream per picture\n",
              sets.size(), sets.empty() ? "none" : sets.front().name.c_str(), total_in);
  std::printf("%-6s %11s %9s %11s %9s %8s\n", "level", "deflator", "MB/s", "zlib", "MB/s", "size");
  // The same level number goes to both libraries, so each row compares them at one nominal level.
  for (int level : {1, 4, 5, 6, 7, 8, 9}) {
    size_t ours = 0, theirs = 0;
    double our_time = 0, their_time = 0;
    deflator* d = deflator_alloc(level);
    for (const RowSet& r : sets) {
      // Each picture is timed for at least 0.05 s rather than 0.3, because pictures times levels
      // makes many measurements.
      const Result a = measure(r.rows, [d](const Bytes& src, Bytes* out) {
        out->resize(deflator_bound(d, src.size()));
        return deflator_compress(d, src.data(), src.size(), out->data(), out->size());
      }, 0.05);
      const Result z =
          measure(r.rows, [level](const Bytes& src, Bytes* out) { return zlib_compress(level, src, out); }, 0.05);
      // Sizes add up per level. A failed compression adds 0 bytes but is reported as FAILED.
      ours += a.size;
      theirs += z.size;
      // Each picture's best time is recovered from its MB/s as bytes / (MB/s * 1e6). The combined
      // speed is then total bytes over total time, not a mean of speeds.
      our_time += r.rows.size() / a.mb_per_s / 1e6;
      their_time += r.rows.size() / z.mb_per_s / 1e6;
      if (!a.ok || !z.ok) std::printf("%s at level %d: FAILED\n", r.name.c_str(), level);
      all_ok &= a.ok && z.ok;
    }
    deflator_free(d);
    // The last column is deflator's total against zlib's: 980 against 1000 bytes prints -2.00%.
    std::printf("%-6d %11zu %9.1f %11zu %9.1f %+7.2f%%\n", level, ours, total_in / our_time / 1e6, theirs,
                total_in / their_time / 1e6, 100.0 * (static_cast<double>(ours) / theirs - 1.0));
  }
  // Sizes per picture at four levels, one call each, neither timed nor checked.
  if (!sets.empty()) {
    std::printf("\nper picture, level 4 / 5 / 6 / 7 (deflator)\n");
    for (const RowSet& r : sets) {
      std::printf("%-40s %9zu", r.name.c_str(), r.rows.size());
      for (int level : {4, 5, 6, 7}) {
        deflator* d = deflator_alloc(level);
        Bytes out(deflator_bound(d, r.rows.size()));
        // Prints the returned length directly.
        std::printf(" %9zu", deflator_compress(d, r.rows.data(), r.rows.size(), out.data(), out.size()));
        deflator_free(d);
      }
      std::printf("\n");
    }
  }
  // Nonzero when any output in either table failed its round trip.
  return all_ok ? 0 : 1;
}
