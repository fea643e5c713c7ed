// bench-libs: zopfli deflator PNG::PNG ZLIB::ZLIB
// The exhaustive optimiser on filtered PNG rows of real pictures from Debian
// packages (a photo, a desktop screenshot, a palette image, and a 20 MB slice
// of the photo), at the product's settings and 1, 2, 4 and 8 block threads:
// output size beside zlib level 9 and our deflator level 12, wall and CPU time,
// speed-up over one thread, and peak RSS. Each optimiser run is a child
// process so its peak RSS is its own; every output is checked by inflating it.
// Pictures: the photo is /usr/share/backgrounds/gnome/wood-l.webp
// (gnome-backgrounds, decoded with dwebp), the screenshot the Debian desktop
// preview of plasma's look-and-feel, the palette image a plymouth background.
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deflator.h"
#include "zopfli.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Packed 8-bit pixels with rows of width*bpp bytes and no padding; with bpp 1 the bytes are
// palette indices.
struct Picture {
  size_t width = 0, height = 0, bpp = 0;  // bytes per pixel
  Bytes pixels;
};

// P6 from dwebp, optionally cropped.
bool load_webp(const char* path, int x, int y, int w, int h, Picture* p) {
  // mkstemp creates the file and fills in the XXXXXX of tmp. Only the name is needed, so the
  // descriptor is closed and dwebp writes to that path.
  char tmp[] = "/tmp/zopfli-bench-XXXXXX";
  const int fd = mkstemp(tmp);
  if (fd < 0) return false;
  close(fd);
  // dwebp crops the rectangle at (x, y) of size w by h before writing the PPM.
  std::string cmd = std::string("dwebp -quiet -ppm -crop ") + std::to_string(x) + " " + std::to_string(y) + " " +
                    std::to_string(w) + " " + std::to_string(h) + " '" + path + "' -o " + tmp;
  bool ok = std::system(cmd.c_str()) == 0;
  FILE* f = ok ? std::fopen(tmp, "rb") : nullptr;
  if (f) {
    unsigned W, H, M;
    // Reads the magic, width, height and maxval, accepting maxval 255 only.
    ok = std::fscanf(f, "P6 %u %u %u", &W, &H, &M) == 3 && M == 255;
    // Consumes the single whitespace byte that ends the header.
    std::fgetc(f);
    p->width = W;
    p->height = H;
    p->bpp = 3;
    p->pixels.resize(static_cast<size_t>(W) * H * 3);
    // The read must fill exactly W*H*3 bytes.
    ok = ok && std::fread(p->pixels.data(), 1, p->pixels.size(), f) == p->pixels.size();
    std::fclose(f);
  } else {
    ok = false;
  }
  // The temporary file is removed on success and on failure.
  std::remove(tmp);
  return ok;
}

// 8-bit PNG as stored: palette indices stay indices; alpha is kept when asked.
bool load_png(const char* path, Picture* p, bool alpha = false) {
  png_image img;
  std::memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path)) return false;
  // begin_read reports the stored format. A palette image is read with a colormap format, so
  // finish_read writes one index byte per pixel and puts the colours in cmap, which is then
  // discarded.
  const bool palette = img.format & PNG_FORMAT_FLAG_COLORMAP;
  if (palette) {
    img.format = PNG_FORMAT_RGB_COLORMAP;
    Bytes cmap(PNG_IMAGE_COLORMAP_SIZE(img));
    p->pixels.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, p->pixels.data(), 0, cmap.data())) return false;
    p->bpp = 1;
  } else {
    // Other images are converted to 8-bit RGB, or to RGBA when alpha is asked for.
    img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    p->pixels.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 lets libpng use the tight row size, which matches the packed layout of
    // Picture.
    if (!png_image_finish_read(&img, nullptr, p->pixels.data(), 0, nullptr)) return false;
    p->bpp = alpha ? 4 : 3;
  }
  p->width = img.width;
  p->height = img.height;
  return true;
}

// Rows filtered as a PNG encoder would: per row the filter with the smallest
// sum of absolute values (palette rows unfiltered), filter byte first.
Bytes filter_rows(const Picture& p, size_t max_rows) {
  // Filters at most max_rows rows, counted from the top.
  const size_t rows = std::min(p.height, max_rows);
  const size_t stride = p.width * p.bpp;
  Bytes out;
  out.reserve(rows * (stride + 1));
  Bytes zero(stride, 0), cand(stride);
  for (size_t y = 0; y < rows; ++y) {
    const unsigned char* row = &p.pixels[y * stride];
    // The first row's upper neighbour is a row of zeros, as in PNG.
    const unsigned char* up = y ? &p.pixels[(y - 1) * stride] : zero.data();
    int best_f = 0;
    // Palette rows (bpp 1) keep filter 0 and their raw bytes.
    Bytes best(row, row + stride);
    if (p.bpp > 1) {
      long best_sum = -1;
      // Tries filters 0 to 4 (none, sub, up, average, Paeth) and keeps the one whose residuals
      // have the smallest sum of magnitudes. The first filter wins ties.
      for (int f = 0; f < 5; ++f) {
        long sum = 0;
        for (size_t i = 0; i < stride; ++i) {
          const int a = i >= p.bpp ? row[i - p.bpp] : 0, b = up[i], c = i >= p.bpp ? up[i - p.bpp] : 0;
          int pred = 0;
          if (f == 1) pred = a;
          if (f == 2) pred = b;
          if (f == 3) pred = (a + b) / 2;
          if (f == 4) {
            const int pp = a + b - c, pa = std::abs(pp - a), pb = std::abs(pp - b), pc = std::abs(pp - c);
            pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          }
          cand[i] = static_cast<unsigned char>(row[i] - pred);
          // A residual byte counts as its distance from zero modulo 256: 250 counts 6 and 3 counts
          // 3.
          sum += cand[i] < 128 ? cand[i] : 256 - cand[i];
        }
        if (best_sum < 0 || sum < best_sum) {
          best_sum = sum;
          best_f = f;
          // best is copied only when a filter wins; cand is rewritten by each candidate.
          best = cand;
        }
      }
    }
    out.push_back(static_cast<unsigned char>(best_f));
    out.insert(out.end(), best.begin(), best.end());
  }
  return out;
}

// Size of level-9 raw deflate (window bits -15, so no zlib header or checksum), the same stream
// form that inflates_to accepts.
size_t zlib9(const Bytes& in) {
  z_stream s;
  std::memset(&s, 0, sizeof(s));
  deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&s, in.size()));
  s.next_in = const_cast<unsigned char*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  // The output length is the buffer size minus the space left unused.
  const size_t n = out.size() - s.avail_out;
  deflateEnd(&s);
  return n;
}

// Size of our deflator's output at level 12, written into a buffer of its own bound.
size_t deflator12(const Bytes& in) {
  deflator* d = deflator_alloc(12);
  Bytes out(deflator_bound(d, in.size()));
  const size_t n = deflator_compress(d, in.data(), in.size(), out.data(), out.size());
  deflator_free(d);
  return n;
}

// True only when the raw stream ends and inflates to exactly want. The one spare byte in back
// means longer output shows up as a size mismatch instead of filling the buffer exactly.
bool inflates_to(const unsigned char* data, size_t size, const Bytes& want) {
  z_stream s;
  std::memset(&s, 0, sizeof(s));
  inflateInit2(&s, -15);
  Bytes back(want.size() + 1);
  s.next_in = const_cast<unsigned char*>(data);
  s.avail_in = static_cast<uInt>(size);
  s.next_out = back.data();
  s.avail_out = static_cast<uInt>(back.size());
  const int rc = inflate(&s, Z_FINISH);
  const size_t n = back.size() - s.avail_out;
  inflateEnd(&s);
  return rc == Z_STREAM_END && n == want.size() && std::memcmp(back.data(), want.data(), n) == 0;
}

// size is in compressed bytes, and wall is steady-clock seconds around ZopfliDeflate. cpu is the
// user plus system seconds of that call, and rss_kb is the child's peak resident size as getrusage
// reports it. ok is nonzero when the output inflated back to the input.
struct Result {
  size_t size;
  double wall, cpu;
  long rss_kb;
  int ok;
};

// One compression in a child process.
Result run(const Bytes& in, uint32_t level, int iterations, uint32_t threads) {
  // The child compresses, measures itself and writes one Result through the pipe as raw bytes;
  // both ends run the same program, so the layout matches. If the read comes up short, for example
  // because the child died, the parent returns an all-zero Result.
  int fds[2];
  Result r{};
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  // Child branch; it sees the input through fork's copy of the parent's memory.
  if (pid == 0) {
    close(fds[0]);
    Zopflioptions o;
    // Level, thread count and iteration count come from the caller's setting.
    ZopfliInitOptions(&o, level, threads, 1, iterations, 0);
    rusage u0, u1;
    // CPU time is the difference between two getrusage readings around the single compression
    // call, so only that call is counted.
    getrusage(RUSAGE_SELF, &u0);
    const auto t0 = std::chrono::steady_clock::now();
    unsigned char* out = nullptr;
    size_t outsize = 0;
    unsigned char bp = 0;
    const int status = ZopfliDeflate(&o, 1, in.data(), in.size(), &bp, &out, &outsize);
    const auto t1 = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &u1);
    Result c{};
    c.size = outsize;
    c.wall = std::chrono::duration<double>(t1 - t0).count();
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    c.cpu = secs(u1.ru_utime) - secs(u0.ru_utime) + secs(u1.ru_stime) - secs(u0.ru_stime);
    c.rss_kb = u1.ru_maxrss;
    c.ok = status == ZOPFLI_OK && inflates_to(out, outsize, in);
    std::free(out);
    if (write(fds[1], &c, sizeof(c)) != static_cast<ssize_t>(sizeof(c))) _exit(1);
    // _exit skips atexit handlers and the flushing of stdio buffers inherited from the parent, so
    // buffered output is not written twice.
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) r = Result{};
  close(fds[0]);
  int st;
  // Reaps the child so that no zombie process remains.
  waitpid(pid, &st, 0);
  return r;
}

// A Zopfli level and iteration count to run.
struct Setting {
  uint32_t level;
  int iterations;
};

// Prints the zlib 9 and deflator 12 references, then one row per setting and thread count.
// Speed-up is relative to the first entry of thread_counts for the same setting: 10 s with one
// thread and 3 s with four prints 3.33x.
void bench_input(const char* name, const Bytes& in, const std::vector<Setting>& settings,
                 const std::vector<uint32_t>& thread_counts) {
  const size_t z9 = zlib9(in), d12 = deflator12(in);
  std::printf("\n%s: %zu bytes of filtered rows; zlib 9: %zu, deflator 12: %zu\n", name, in.size(), z9, d12);
  std::printf("%-12s %7s %10s %9s %9s %8s %8s %8s %8s %s\n", "setting", "threads", "size", "vs zlib9",
              "vs defl12", "wall s", "cpu s", "speedup", "RSS MB", "check");
  for (const Setting& s : settings) {
    double wall1 = 0;
    for (uint32_t t : thread_counts) {
      const Result r = run(in, s.level, s.iterations, t);
      if (t == thread_counts.front()) wall1 = r.wall;
      char label[32];
      std::snprintf(label, sizeof(label), "L%u i%d", s.level, s.iterations);
      // The vs columns are percent differences: 98000 bytes against zlib's 100000 prints -2.00%.
      std::printf("%-12s %7u %10zu %8.2f%% %8.2f%% %8.2f %8.2f %7.2fx %8.1f %s\n", label, t, r.size,
                  100.0 * (static_cast<double>(r.size) / z9 - 1), 100.0 * (static_cast<double>(r.size) / d12 - 1),
                  r.wall, r.cpu, r.wall > 0 ? wall1 / r.wall : 0.0, r.rss_kb / 1024.0, r.ok ? "ok" : "FAILED");
      // Flushing after each row shows progress during long runs.
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "quick" runs fewer settings (level 5 with 1 and 16 iterations); "big" only the 20 MB input;
  // "runs" only the whole palette picture, whose rows are long runs of one index.
  const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
  const bool big_only = argc > 1 && std::strcmp(argv[1], "big") == 0;
  const bool runs_only = argc > 1 && std::strcmp(argv[1], "runs") == 0;
  const char* photo_path = "/usr/share/backgrounds/gnome/wood-l.webp";
  const char* screen_path = "/usr/share/plasma/look-and-feel/org.debian.desktop/contents/previews/preview.png";
  const char* palette_path = "/usr/share/plymouth/themes/spacefun/background.png";
  Picture photo, screen, palette, big;
  // All four pictures are loaded before any mode is checked, so a missing file stops every mode.
  // The photo is read twice: as a 640x480 crop at (1024, 1024) and as a 4096x1720 region from the
  // origin.
  if (!load_webp(photo_path, 1024, 1024, 640, 480, &photo) || !load_png(screen_path, &screen) ||
      !load_png(palette_path, &palette) || !load_webp(photo_path, 0, 0, 4096, 1720, &big)) {
    std::fprintf(stderr, "pictures missing (gnome-backgrounds, plasma look-and-feel, plymouth themes, dwebp)\n");
    return 1;
  }
  // Each pair is a level and an iteration count.
  std::vector<Setting> settings = {{2, 1}, {5, 1}, {5, 2}, {5, 4}, {5, 8}, {5, 16}, {5, 60}, {5, 80}};
  if (quick) settings = {{5, 1}, {5, 16}};
  const std::vector<uint32_t> threads = {1, 2, 4, 8};
  if (runs_only) {
    bench_input("palette (spacefun background, all 1542 rows)", filter_rows(palette, palette.height), {{2, 1}, {5, 1}},
                {1, 8});
    // Icons on transparent ground: long runs of zero bytes between short shapes.
    static const char* icons[] = {"audio-headphones", "camera-web", "computer", "drive-harddisk", "input-gaming",
                                  "input-keyboard", "media-floppy", "phone", "printer", "video-display"};
    // The filtered rows of all the icons are joined into one input.
    Bytes sheet;
    for (const char* name : icons) {
      Picture icon;
      const std::string path = std::string("/usr/share/icons/Adwaita/512x512/devices/") + name + ".png";
      // Icons are read with alpha, so filter_rows works on 4 bytes per pixel.
      if (!load_png(path.c_str(), &icon, true)) {
        std::fprintf(stderr, "icon missing (adwaita-icon-theme): %s\n", path.c_str());
        return 1;
      }
      const Bytes rows = filter_rows(icon, icon.height);
      sheet.insert(sheet.end(), rows.begin(), rows.end());
    }
    bench_input("10 Adwaita 512x512 RGBA icons", sheet, {{2, 1}, {5, 1}}, {1, 8});
    return 0;
  }
  if (big_only) {
    bench_input("20 MB photo (wood-l.webp 4096x1720)", filter_rows(big, 1720), {{2, 1}, {5, 1}}, threads);
    return 0;
  }
  bench_input("photo (wood-l.webp 640x480 crop)", filter_rows(photo, 480), settings, threads);
  bench_input("screenshot (debian desktop preview 600x338)", filter_rows(screen, 338), settings, threads);
  bench_input("palette (spacefun background, 600 rows)", filter_rows(palette, 600), settings, threads);
  // In the default mode the large input runs only at level 5 with 1 iteration, on 1 and 8 threads.
  bench_input("20 MB photo (wood-l.webp 4096x1720)", filter_rows(big, 1720), {{5, 1}}, {1, 8});
  return 0;
}
