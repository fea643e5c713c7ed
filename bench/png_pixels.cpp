// bench-libs: png mirtpng
// The colour quantiser against pngquant (time and PSNR at 256 colours) and
// the Lanczos-3 resampler against ImageMagick's Lanczos resize (source
// megapixels per second at 1/2 and 1/7), on real pictures from Debian
// packages. WebP and JPEG inputs are first turned into PNG with dwebp or
// ImageMagick. Usage: bench_png_pixels [picture ...]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lanczos.h"
#include "mirtpng.h"
#include "quantizer.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

const char* const kDefaultPictures[] = {
    "/usr/share/backgrounds/gnome/wood-d.webp",
    "/usr/share/backgrounds/gnome/adwaita-l.webp",
    "/usr/share/backgrounds/xfce/xfce-teal.jpg",
    "/usr/share/backgrounds/xfce/xfce-verticals.png",
    "/usr/share/backgrounds/xfce/xfce-stripes.png",
    "/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png",
    "/usr/share/icons/Adwaita/512x512/places/folder-pictures.png",
    "/usr/share/icons/Adwaita/512x512/mimetypes/x-office-document.png",
};

struct Picture {
    std::string name;
    std::string png;  // a PNG copy in the work folder
    Bytes rgba;
    unsigned w = 0, h = 0;
};

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Wall time of a shell command, the best of `runs`; negative when it failed.
double time_command(const std::string& cmd, int runs)
{
    // A failing run returns -1 at once, even after earlier successes.
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = clock_type::now();
        if (std::system(cmd.c_str()) != 0) return -1;
        const double t = seconds_since(t0);
        if (best < 0 || t < best) best = t;
    }
    return best;
}

// PSNR over alpha-premultiplied RGBA, so the invisible colour of a fully
// transparent pixel does not count.
double psnr(const Bytes& a, const Bytes& b)
{
    // Differing sizes or empty input give 0, which callers also use for "not measured".
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        for (int c = 0; c < 4; ++c) {
            // Colour is scaled by alpha, so alpha 0 makes colour count as 0; alpha itself is
            // compared unscaled.
            const double va = c == 3 ? a[i + 3] : a[i + c] * (a[i + 3] / 255.0);
            const double vb = c == 3 ? b[i + 3] : b[i + c] * (b[i + 3] / 255.0);
            sum += (va - vb) * (va - vb);
        }
    }
    // Identical images get 99 instead of an infinite value.
    if (sum == 0) return 99;
    // MSE is sum over a.size() samples, 4 per pixel; an MSE of 25 gives 10 * log10(65025 / 25) =
    // 34.15 dB.
    return 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

bool decode_file(const std::string& path, Bytes* rgba, unsigned* w, unsigned* h)
{
    Bytes file;
    mirtpng::load_file(file, path);
    rgba->clear();
    return !file.empty() && mirtpng::decode(*rgba, *w, *h, file) == 0;
}

std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

// ImageMagick's own binary when the command name is a stand-in script.
std::string magick()
{
    // Takes the first executable candidate, or else the bare name from PATH.
    for (const char* p : {"/usr/bin/convert-im6.q16", "/usr/bin/convert"})
        if (access(p, X_OK) == 0) return p;
    return "convert";
}

bool load(const std::string& source, const fs::path& dir, Picture* p)
{
    p->name = fs::path(source).filename().string();
    const std::string ext = fs::path(source).extension().string();
    // The copy is named by the source's stem, so two sources with the same stem share one file in
    // dir.
    p->png = (dir / (fs::path(source).stem().string() + ".png")).string();
    std::string cmd;
    if (ext == ".webp")
        cmd = "dwebp -quiet " + shell_quoted(source) + " -o " + shell_quoted(p->png);
    else if (ext == ".png")
        cmd = "cp " + shell_quoted(source) + " " + shell_quoted(p->png);
    else
        cmd = magick() + " " + shell_quoted(source) + " " + shell_quoted(p->png);
    // Fails when the conversion fails or its PNG does not decode; main then skips the source.
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return false;
    return decode_file(p->png, &p->rgba, &p->w, &p->h);
}

struct QuantRow {
    double our_seconds = 0, our_psnr = 0;
    unsigned our_colors = 0;
    double q90_seconds = 0, q90_psnr = 0;
    unsigned q90_colors = 0;
    // Times start at -1 and stay -1 when pngquant fails; its PSNR then stays 0.
    double pq_seconds = -1, pq_psnr = 0, pq_nofs_seconds = -1, pq_nofs_psnr = 0;
};

// Maps the palette back to RGBA for the PSNR.
Bytes expand(const std::vector<uint8_t>& index, const std::vector<uint8_t>& palette)
{
    Bytes out(index.size() * 4);
    for (size_t i = 0; i < index.size(); ++i)
        for (int c = 0; c < 4; ++c) out[4 * i + c] = palette[4 * index[i] + c];
    return out;
}

void run_ours(const Picture& p, uint8_t quality, double* seconds, double* quality_db, unsigned* colors)
{
    // A 1024-byte palette holds 256 RGBA entries.
    std::vector<uint8_t> index(size_t{p.w} * p.h), palette(1024);
    double best = 1e9;
    uint16_t bytes = 0;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = clock_type::now();
        // The return value is the palette size in bytes, so 1024 means 256 colours; the index and
        // palette from the last of the three runs feed the PSNR.
        bytes = quantize_colors(p.rgba.data(), &index, palette.data(), p.w, p.h, 256, quality, 0, 0, false);
        best = std::min(best, seconds_since(t0));
    }
    *seconds = best;
    *colors = bytes / 4u;
    *quality_db = psnr(expand(index, palette), p.rgba);
}

QuantRow quantize_row(const Picture& p, const fs::path& dir)
{
    QuantRow row;
    run_ours(p, 100, &row.our_seconds, &row.our_psnr, &row.our_colors);
    run_ours(p, 90, &row.q90_seconds, &row.q90_psnr, &row.q90_colors);
    const std::string out = (dir / "pq.png").string();
    // pngquant runs with dithering, then with --nofs; both write pq.png, and a PSNR is taken only
    // if the run succeeded and its output decodes.
    for (bool nofs : {false, true}) {
        const std::string cmd = std::string("pngquant ") + (nofs ? "--nofs " : "") + "--force --output " +
                                shell_quoted(out) + " 256 " + shell_quoted(p.png) + " >/dev/null 2>&1";
        const double t = time_command(cmd, 3);
        Bytes rgba;
        unsigned w = 0, h = 0;
        const double db = t >= 0 && decode_file(out, &rgba, &w, &h) ? psnr(rgba, p.rgba) : 0;
        (nofs ? row.pq_nofs_seconds : row.pq_seconds) = t;
        (nofs ? row.pq_nofs_psnr : row.pq_psnr) = db;
    }
    return row;
}

// Source megapixels per second of our resampler reducing by `divisor`.
double our_resample_rate(const Picture& p, int divisor)
{
    // Target size is at least 1 x 1: for example, 1920 x 1080 divided by 7 gives 274 x 154.
    const int dw = std::max(1, int(p.w) / divisor), dh = std::max(1, int(p.h) / divisor);
    Bytes out(size_t(dw) * dh * 4);
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        // A new resampler each run, built before t0, so its construction is not timed.
        lanczos_resampler r;
        const auto t0 = clock_type::now();
        r.resample(p.rgba.data(), int(p.w), int(p.h), 0, out.data(), dw, dh, 0, 4);
        best = std::min(best, seconds_since(t0));
    }
    // Source megapixels over the best time: 2.07 MP in 0.02 s gives 103.7.
    return p.w * double(p.h) / 1e6 / best;
}

// ImageMagick's resize time is its run with the resize minus its run without.
double magick_resample_rate(const Picture& p, const fs::path& dir, int divisor, bool one_thread)
{
    // Both timed runs read the same PAM, so subtracting the base run cancels the cost of loading
    // it and starting the process.
    const std::string pam = (dir / "in.pam").string();
    if (std::system((magick() + " " + shell_quoted(p.png) + " " + shell_quoted(pam) + " >/dev/null 2>&1").c_str()) != 0)
        return 0;
    const int dw = std::max(1, int(p.w) / divisor), dh = std::max(1, int(p.h) / divisor);
    // With "-limit thread 1", ImageMagick uses one thread.
    const std::string head = magick() + (one_thread ? " -limit thread 1 " : " ") + shell_quoted(pam);
    const double base = time_command(head + " null: >/dev/null 2>&1", 5);
    // The "!" forces exactly dw x dh, ignoring the aspect ratio, to match our resampler's target.
    const double full = time_command(head + " -filter Lanczos -resize " + std::to_string(dw) + "x" +
                                         std::to_string(dh) + "! null: >/dev/null 2>&1",
                                     5);
    // Gives 0 when the PAM or base run failed, or when the resize run was not slower, which avoids
    // a negative or infinite rate.
    if (base < 0 || full <= base) return 0;
    return p.w * double(p.h) / 1e6 / (full - base);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> sources;
    for (int i = 1; i < argc; ++i) sources.push_back(argv[i]);
    if (sources.empty())
        for (const char* p : kDefaultPictures) sources.push_back(p);
    if (std::system("pngquant --version >/dev/null 2>&1") != 0 ||
        std::system("dwebp -version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "needs pngquant, dwebp (webp) and ImageMagick\n");
        return 1;
    }
    // The pid in the name keeps runs made at the same time from sharing a folder.
    const fs::path dir = fs::temp_directory_path() / ("quarn-bench-pixels-" + std::to_string(getpid()));
    fs::create_directories(dir);

    std::vector<Picture> pictures;
    for (const std::string& s : sources) {
        Picture p;
        if (load(s, dir, &p))
            pictures.push_back(std::move(p));
        else
            std::fprintf(stderr, "skipped %s\n", s.c_str());
    }

    std::printf("Quantiser to 256 colours (ours: quality 100 = up to 256 colours, and quality 90 = the road's "
                "count; pngquant 256 with and without dithering; pngquant times include its PNG I/O)\n");
    std::printf("%-26s %10s | %7s %7s %4s | %7s %7s %4s | %7s %7s | %7s %7s\n", "picture", "size", "ours s", "dB",
                "n", "q90 s", "dB", "n", "pq s", "dB", "nofs s", "dB");
    for (const Picture& p : pictures) {
        const QuantRow r = quantize_row(p, dir);
        std::printf("%-26s %4ux%-5u | %7.3f %7.2f %4u | %7.3f %7.2f %4u | %7.3f %7.2f | %7.3f %7.2f\n",
                    p.name.c_str(), p.w, p.h, r.our_seconds, r.our_psnr, r.our_colors, r.q90_seconds, r.q90_psnr,
                    r.q90_colors, r.pq_seconds, r.pq_psnr, r.pq_nofs_seconds, r.pq_nofs_psnr);
        // Flushing after each row lets results appear as each picture finishes, even when stdout
        // is a pipe.
        std::fflush(stdout);
    }

    std::printf("\nLanczos-3 reduction, source megapixels per second (ImageMagick: its run with the resize minus "
                "its run without; default threads and one thread)\n");
    std::printf("%-26s %10s | %8s %8s %8s | %8s %8s %8s\n", "picture", "size", "ours/2", "IM/2", "IM1t/2", "ours/7",
                "IM/7", "IM1t/7");
    for (const Picture& p : pictures) {
        std::printf("%-26s %4ux%-5u | %8.1f %8.1f %8.1f | %8.1f %8.1f %8.1f\n", p.name.c_str(), p.w, p.h,
                    our_resample_rate(p, 2), magick_resample_rate(p, dir, 2, false),
                    magick_resample_rate(p, dir, 2, true), our_resample_rate(p, 7),
                    magick_resample_rate(p, dir, 7, false), magick_resample_rate(p, dir, 7, true));
        std::fflush(stdout);
    }
    // The error_code overload stops a failed clean-up from throwing at exit.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
