// bench-libs: sjpeg mozjpeg::jpeg
// Baseline JPEG encoding of real pictures at qualities 50, 75 and 90: bytes,
// PSNR against the source pixels and speed of the encoder's methods 3 and 7
// (4:2:0), beside the system's libjpeg-turbo "cjpeg -optimize" and
// "cjpeg -optimize -progressive" on the same pixels in the same run. cjpeg
// is timed as a whole process (PPM parsing and start-up included). PSNR is
// over R, G and B, decoded by the JPEG library. The summary compares bytes
// at equal PSNR, interpolating cjpeg's curve between its qualities.
// Usage: bench_sjpeg_encode [picture files...] (defaults to packaged pictures)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <jpeglib.h>

#include "sjpeg.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct Image {
    std::string name;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Parses a binary P6 header (magic, width, height, maxval) and copies the w*h*3 pixel bytes that
// follow. Only maxval 255 is accepted, so each sample is one byte.
bool ReadPpm(const std::string& path, Image* img)
{
    const std::string s = ReadFile(path);
    size_t p = 0;
    // token skips whitespace and '#' comments (each up to the end of its line), then returns the
    // run of non-space characters that follows; past the end of the data it returns an empty
    // string.
    auto token = [&]() {
        while (p < s.size() && (isspace(uint8_t(s[p])) || s[p] == '#')) {
            if (s[p] == '#') {
                while (p < s.size() && s[p] != '\n') ++p;
            } else {
                ++p;
            }
        }
        const size_t b = p;
        while (p < s.size() && !isspace(uint8_t(s[p]))) ++p;
        return s.substr(b, p - b);
    };
    // An unreadable file arrives as an empty string, so its first token is empty and the picture
    // is refused here.
    if (token() != "P6") return false;
    img->w = std::atoi(token().c_str());
    img->h = std::atoi(token().c_str());
    if (std::atoi(token().c_str()) != 255) return false;
    // Steps over the single whitespace byte that ends the header; the pixel bytes start right
    // after it.
    ++p;
    // For a 640x480 picture n is 640*480*3 = 921600 bytes; a file shorter than the header plus n
    // is refused.
    const size_t n = size_t(img->w) * img->h * 3;
    if (img->w <= 0 || img->h <= 0 || s.size() < p + n) return false;
    img->rgb.assign(s.begin() + long(p), s.begin() + long(p + n));
    return true;
}

// jpeg_error_mgr must stay the first member: the library hands back a pointer to it as c->err, and
// TrapExit casts that pointer to the whole Trap to reach the jump buffer.
struct Trap {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};
// Replaces the library's fatal-error exit. Instead of ending the process, it jumps back to the
// setjmp in DecodeRaw.
void TrapExit(j_common_ptr c) { longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1); }

// Decoded RGB of a stream; only plain data between setjmp and the jump.
bool DecodeRaw(const std::string* jpeg, std::vector<uint8_t>* out, jpeg_decompress_struct* d, Trap* t)
{
    // The error handler is installed before jpeg_create_decompress, so a failure during creation
    // also reaches the jump.
    d->err = jpeg_std_error(&t->mgr);
    t->mgr.error_exit = TrapExit;
    // setjmp returns nonzero only when TrapExit jumps. The decoder is then destroyed and the
    // stream counts as undecodable.
    if (setjmp(t->jump)) {
        jpeg_destroy_decompress(d);
        return false;
    }
    jpeg_create_decompress(d);
    jpeg_mem_src(d, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size());
    jpeg_read_header(d, TRUE);
    // Requests RGB output whatever the stream's colour space, so the result lines up byte for byte
    // with Image::rgb.
    d->out_color_space = JCS_RGB;
    jpeg_start_decompress(d);
    const size_t stride = size_t(d->output_width) * 3;
    out->resize(stride * d->output_height);
    // Each call reads one scanline straight into its place in out; output_scanline advances with
    // each call, which ends the loop.
    while (d->output_scanline < d->output_height) {
        JSAMPROW row = out->data() + stride * d->output_scanline;
        jpeg_read_scanlines(d, &row, 1);
    }
    jpeg_finish_decompress(d);
    jpeg_destroy_decompress(d);
    return true;
}

// Returns PSNR in dB over every R, G and B sample. It returns 0 when decoding fails or the decoded
// size differs from the source, and 99 for an exact match, where the logarithm would be infinite.
double Psnr(const Image& img, const std::string& jpeg)
{
    std::vector<uint8_t> dec;
    jpeg_decompress_struct d;
    Trap t;
    if (!DecodeRaw(&jpeg, &dec, &d, &t) || dec.size() != img.rgb.size()) return 0.;
    double err = 0;
    for (size_t i = 0; i < dec.size(); ++i) {
        const double e = double(dec[i]) - img.rgb[i];
        err += e * e;
    }
    // Example: a mean squared error of 6.5 gives 10*log10(65025/6.5), about 40.0 dB.
    return err == 0 ? 99. : 10. * std::log10(255. * 255. * double(dec.size()) / err);
}

// One encoder result: compressed size in bytes, PSNR in dB, and megapixels per second from the
// faster of the timed runs.
struct Point {
    double bytes = 0, psnr = 0, mps = 0;
};

// Encodes with sjpeg at 4:2:0 with adaptive quantization. Method 7 also turns on Huffman
// optimisation and trellis; method 3 leaves both off. A failed encode returns an all-zero Point.
Point Ours(const Image& img, int method, int quality)
{
    sjpeg::EncoderParam p(static_cast<float>(quality));
    p.yuv_mode = sjpeg::kYuv420;
    p.adaptive_quantization = true;
    p.huffman_optimize = method == 7;
    p.use_trellis = method == 7;
    std::string out;
    double best = 1e30;
    // Encodes twice with the same parameters and keeps the shorter time; the bytes and PSNR come
    // from the second run's output.
    for (int run = 0; run < 2; ++run) {
        const auto t0 = clock_type::now();
        if (!sjpeg::Encode(img.rgb.data(), img.w, img.h, img.w * 3, p, &out)) return {};
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    // Speed example: a 1920x1080 picture encoded in 0.05 s gives 2.0736/0.05, about 41.5 MP/s.
    return {double(out.size()), Psnr(img, out), double(img.w) * img.h / 1e6 / best};
}

// Runs cjpeg through the shell twice on the PPM file, timing each whole process and keeping the
// shorter time. A nonzero exit status gives an all-zero Point. Each run overwrites cjpeg.jpg,
// which is read after the second run.
Point Cjpeg(const Image& img, const std::string& ppm, const std::string& tmp, bool progressive, int quality)
{
    const std::string out = tmp + "/cjpeg.jpg";
    const std::string cmd = "/usr/bin/cjpeg -optimize " + std::string(progressive ? "-progressive " : "") +
                            "-quality " + std::to_string(quality) + " -outfile " + out + " " + ppm;
    double best = 1e30;
    for (int run = 0; run < 2; ++run) {
        const auto t0 = clock_type::now();
        if (std::system(cmd.c_str()) != 0) return {};
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    // The decoded output is compared with img.rgb, the same pixels that cjpeg read from the PPM.
    const std::string jpeg = ReadFile(out);
    return {double(jpeg.size()), Psnr(img, jpeg), double(img.w) * img.h / 1e6 / best};
}

// Bytes of `curve` (sorted by PSNR) at `psnr`, interpolated in log(bytes);
// 0 outside its range.
double BytesAt(const std::vector<Point>& curve, double psnr)
{
    // Walks consecutive pairs of the PSNR-sorted curve to find the segment that contains psnr. A
    // segment with equal PSNR at both ends is skipped, which avoids a division by zero.
    for (size_t i = 0; i + 1 < curve.size(); ++i) {
        const Point& a = curve[i];
        const Point& b = curve[i + 1];
        if (psnr >= a.psnr && psnr <= b.psnr && b.psnr > a.psnr) {
            const double t = (psnr - a.psnr) / (b.psnr - a.psnr);
            // Interpolates linearly in log(bytes). Between 10000 bytes at 30 dB and 40000 bytes at
            // 40 dB, a PSNR of 35 dB gives 20000 bytes rather than 25000.
            return std::exp(std::log(a.bytes) + t * (std::log(b.bytes) - std::log(a.bytes)));
        }
    }
    // A curve with fewer than two points, or a PSNR outside its span, yields 0, which the callers
    // read as no comparison.
    return 0;
}

// Writes src as an 8-bit PPM at ppm with an external tool chosen by extension: dwebp for .webp,
// djpeg for .jpg or .jpeg, and ImageMagick convert for anything else, flattening alpha onto white.
// Success means a zero exit status.
bool Convert(const std::string& src, const std::string& ppm)
{
    const std::string ext = fs::path(src).extension().string();
    std::string cmd;
    if (ext == ".webp") {
        cmd = "dwebp -quiet -ppm '" + src + "' -o '" + ppm + "'";
    } else if (ext == ".jpg" || ext == ".jpeg") {
        cmd = "djpeg -ppm -outfile '" + ppm + "' '" + src + "'";
    } else {
        cmd = "convert '" + src + "' -background white -alpha remove -alpha off -depth 8 'ppm:" + ppm + "'";
    }
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) inputs.push_back(argv[i]);
    if (inputs.empty()) {
        inputs = {"/usr/share/backgrounds/gnome/wood-d.webp",
                  "/usr/share/backgrounds/gnome/licorice-l.webp",
                  "/usr/share/backgrounds/gnome/adwaita-l.webp",
                  "/usr/share/backgrounds/xfce/xfce-teal.jpg",
                  "/usr/share/desktop-base/joy-theme/login/sddm-preview.jpg",
                  "/usr/share/desktop-base/spacefun-theme/login/sddm-preview.jpg",
                  "/usr/share/desktop-base/moonlight-theme/grub/grub-16x9.png"};
    }
    // A temporary folder named after the process id keeps concurrent runs from sharing in.ppm and
    // cjpeg.jpg. It is removed at the end.
    const std::string tmp = (fs::temp_directory_path() / ("quarn-bench-sjpeg-" + std::to_string(getpid()))).string();
    fs::create_directories(tmp);
    const int qualities[3] = {50, 75, 90};
    const char* names[4] = {"method 3", "method 7", "cjpeg -opt", "cjpeg -opt -prog"};

    std::printf("%-58s %4s  %-17s %10s %7s %8s\n", "picture", "q", "encoder", "bytes", "PSNR", "MP/s");
    double total_saving = 0, speed_ratio_sum = 0;
    int saving_count = 0, speed_count = 0;
    for (const std::string& src : inputs) {
        if (!fs::exists(src)) {
            std::printf("%s: missing, skipped\n", src.c_str());
            continue;
        }
        // Every picture reuses the same in.ppm path, which Convert overwrites.
        const std::string ppm = tmp + "/in.ppm";
        Image img;
        if (!Convert(src, ppm) || !ReadPpm(ppm, &img)) {
            std::printf("%s: cannot decode, skipped\n", src.c_str());
            continue;
        }
        // rfind at position 0 tests for the prefix; 11 is the length of "/usr/share/".
        img.name = src.rfind("/usr/share/", 0) == 0 ? src.substr(11) : src;  // the package's own path
        // curves[k] gathers encoder k's points, one per quality, in the order of names.
        std::vector<Point> curves[4];
        for (int q : qualities) {
            const Point pts[4] = {Ours(img, 3, q), Ours(img, 7, q), Cjpeg(img, ppm, tmp, false, q),
                                  Cjpeg(img, ppm, tmp, true, q)};
            for (int k = 0; k < 4; ++k) {
                curves[k].push_back(pts[k]);
                char label[64];
                std::snprintf(label, sizeof(label), "%s %dx%d", img.name.c_str(), img.w, img.h);
                // The picture label is printed only on the first encoder's row of each quality.
                // %-58.58s pads it to 58 characters and cuts it at 58.
                std::printf("%-58.58s %4d  %-17s %10.0f %7.2f %8.2f\n", k == 0 ? label : "", q, names[k],
                            pts[k].bytes, pts[k].psnr, pts[k].mps);
            }
            // Speed of method 3 over plain cjpeg -optimize, summed per picture and quality for the
            // mean printed at the end.
            speed_ratio_sum += pts[0].mps / pts[2].mps;
            ++speed_count;
        }
        // Sorting by PSNR gives BytesAt the ascending curve it expects, whatever order the
        // qualities produced.
        for (auto& c : curves) std::sort(c.begin(), c.end(), [](const Point& a, const Point& b) { return a.psnr < b.psnr; });
        // Both ways: method 7's points on cjpeg's curve and cjpeg's on method 7's.
        double saving = 0;
        int n = 0;
        // Each method-7 point inside cjpeg's PSNR range adds its fractional saving. For example,
        // 9000 bytes where cjpeg would need 10000 adds 0.1.
        for (const Point& p : curves[1]) {
            const double ref = BytesAt(curves[2], p.psnr);
            if (ref > 0) {
                saving += 1. - p.bytes / ref;
                ++n;
            }
        }
        // The reverse direction places cjpeg's points on method 7's curve, so the points of both
        // encoders enter the mean.
        for (const Point& p : curves[2]) {
            const double ours = BytesAt(curves[1], p.psnr);
            if (ours > 0) {
                saving += 1. - ours / p.bytes;
                ++n;
            }
        }
        if (n > 0) {
            // The printed percentage is the negated mean saving, so a negative value means method
            // 7 needs fewer bytes.
            std::printf("  -> method 7 vs cjpeg -optimize at equal PSNR: %+.1f%% bytes (%d points)\n",
                        -100. * saving / n, n);
            // Each picture adds its mean saving once, however many points matched.
            total_saving += saving / n;
            ++saving_count;
        } else {
            std::printf("  -> method 7 PSNRs fall outside cjpeg's range: no comparison\n");
        }
    }
    if (saving_count > 0) {
        std::printf("\nmean bytes of method 7 vs cjpeg -optimize at equal PSNR: %+.1f%%\n",
                    -100. * total_saving / saving_count);
    }
    if (speed_count > 0) {
        std::printf("mean speed of method 3 / cjpeg -optimize: %.2f\n", speed_ratio_sum / speed_count);
    }
    // The error_code overload of remove_all reports a failure there instead of throwing.
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    return 0;
}
