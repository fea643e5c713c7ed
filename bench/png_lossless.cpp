// bench-libs: png mirtpng driver zopfli
// Lossless PNG encoding at efforts 0-4 beside optipng -o2 and -o7, bytes and
// wall time, on pictures from Debian packages: a photo (gnome-backgrounds,
// decoded with dwebp and scaled to 1024 wide), a screenshot (desktop-base's
// Plasma preview), palette clip art (desktop-base emblem), an RGBA icon
// (adwaita-icon-theme) and a tall sprite strip (forty 48 x 48 Adwaita icons
// stacked with ImageMagick). Each encode is checked against the decoded
// pixels. Usage: bench_png_lossless [max effort]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver.h"
#include "fast_lossless.h"
#include "image_stats.h"
#include "lossless_trials.h"
#include "mirtpng.h"
#include "mode_decisions.h"
#include "presets.h"
#include "trial_result.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Wraps s in single quotes for sh; each embedded quote closes the quoting, adds an escaped quote
// and reopens it, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Output is discarded, and success means system returned 0.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct Picture {
    std::string name;
    std::string png;
};

// Each picture is added only when its files or tools are present, so missing ones silently shrink
// the list; the photo needs both dwebp and convert to succeed.
std::vector<Picture> prepare(const fs::path& work)
{
    std::vector<Picture> out;
    const std::string photo = (work / "photo.png").string();
    if (run("dwebp -quiet /usr/share/backgrounds/gnome/wood-d.webp -o " + quoted((work / "wood.png").string())) &&
        run("convert " + quoted((work / "wood.png").string()) + " -resize 1024x " + quoted(photo)))
        out.push_back({"photo 1024 wide (wood-d.webp)", photo});
    const char* screenshot = "/usr/share/plasma/look-and-feel/org.debian.desktop/contents/previews/preview.png";
    if (fs::exists(screenshot)) out.push_back({"screenshot (plasma preview)", screenshot});
    const char* clip = "/usr/share/icons/desktop-base/256x256/emblems/emblem-debian.png";
    if (fs::exists(clip)) out.push_back({"palette clip art (emblem)", clip});
    const char* icon = "/usr/share/icons/Adwaita/512x512/places/folder-documents.png";
    if (fs::exists(icon)) out.push_back({"RGBA icon 512 (folder)", icon});
    std::string sprites;
    int count = 0;
    for (const auto& e : fs::recursive_directory_iterator("/usr/share/icons/Adwaita/48x48")) {
        const std::string p = e.path().string();
        // Symbolic icons are skipped; the first 40 are taken in directory iteration order, which
        // is unspecified, so the set of icons can differ between systems.
        if (e.path().extension() != ".png" || p.find("symbolic") != std::string::npos) continue;
        sprites += " " + quoted(p);
        if (++count == 40) break;
    }
    const std::string strip = (work / "strip.png").string();
    // The strip is built only when all 40 icons were found.
    if (count == 40 && run("convert" + sprites + " -background none -append " + quoted(strip)))
        out.push_back({"sprite strip 48x1920", strip});
    return out;
}

struct Result {
    size_t bytes = 0;
    double seconds = -1;
    bool ok = false;
};

Result optipng(const std::string& png, const fs::path& work, const char* level)
{
    const std::string out = (work / "opti.png").string();
    // The old output is removed first, so a stale file from an earlier run can never be measured;
    // the time includes optipng's process start.
    fs::remove(out);
    const auto t0 = clock_type::now();
    Result r;
    if (!run(std::string("optipng -quiet -clobber ") + level + " -out " + quoted(out) + " " + quoted(png))) return r;
    r.seconds = seconds_since(t0);
    r.bytes = fs::file_size(out);
    r.ok = true;
    return r;
}

Result ours(const Bytes& rgba, unsigned w, unsigned h, const mirtpng::State& decoded, uint8_t level)
{
    default_flags df;
    init_default_flags(&df);
    (void)normalise_default_flags(&df);
    df.single_input = 1;
    file_flags ff;
    // The file size passed is 1 << 30; width, height and channels are then set by hand from the
    // decoded picture.
    init_file_flags(&ff, df, 1u << 30);
    ff.width = w;
    ff.height = h;
    ff.pixel_count = w * h;
    ff.channels = 4;
    ff.png_level = level;
    // The analyses work on a copy, so rgba stays untouched for the final pixel check.
    Bytes image = rgba, out;
    // Timing starts here, so the colour analyses below count as part of the encode time.
    const auto t0 = clock_type::now();
    color_class_from_state(false, decoded, &ff);
    analyze_alpha(image, &ff);
    detect_gray(image, &ff);
    decide_color_class(image, decoded, &ff);
    analyze_colors(image, &ff);
    decide_keep_transparency(&ff);
    adjust_color_options(&ff);
    ff.png_mode = png_mode::lossless;
    uint8_t status;
    // Effort 0 takes the fast encoder with a fresh state; higher efforts use encode_lossless.
    if (level == 0) {
        mirtpng::State state;
        status = encode_lossless_fast(out, image, state, &ff);
    } else {
        status = encode_lossless(out, image, &ff);
    }
    Result r;
    r.seconds = seconds_since(t0);
    r.bytes = out.size();
    // A result is ok only if the status is 0 and the written PNG decodes back to the source
    // pixels.
    r.ok = status == 0 && png_matches_rgba(out, rgba, w, h, true);
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    // Defaults to 4; a non-numeric argument reads as 0, so only effort 0 runs.
    const int max_effort = argc > 1 ? std::atoi(argv[1]) : 4;
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/quarn-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    const std::vector<Picture> pictures = prepare(work);

    std::printf("%-30s %-12s %12s %10s %9s\n", "picture", "encoder", "bytes", "seconds", "vs -o7");
    for (const Picture& p : pictures) {
        Bytes file;
        mirtpng::load_file(file, p.png);
        mirtpng::State decoded;
        Bytes rgba;
        unsigned w = 0, h = 0;
        if (file.empty() || mirtpng::decode(rgba, w, h, decoded, file) != 0) {
            std::printf("%-30s cannot be decoded\n", p.name.c_str());
            continue;
        }
        const Result o2 = optipng(p.png, work, "-o2");
        const Result o7 = optipng(p.png, work, "-o7");
        auto line = [&](const char* who, const Result& r) {
            // Percent size relative to -o7: 102 bytes against 100 gives +2.00%; 0 when either run
            // failed.
            const double vs = o7.ok && r.ok ? 100.0 * (double(r.bytes) / double(o7.bytes) - 1.0) : 0.0;
            std::printf("%-30s %-12s %12zu %10.3f %+8.2f%%%s\n", p.name.c_str(), who, r.bytes, r.seconds, vs,
                        r.ok ? "" : "  FAILED");
        };
        std::printf("%-30s %-12s %12zu\n", p.name.c_str(), "input", file.size());
        line("optipng -o2", o2);
        line("optipng -o7", o7);
        for (int level = 0; level <= max_effort; ++level) {
            const Result r = ours(rgba, w, h, decoded, static_cast<uint8_t>(level));
            const std::string who = "effort " + std::to_string(level);
            line(who.c_str(), r);
        }
        // Effort 0 is encoded again for this ratio: 1.10x means 10% more bytes than -o2.
        if (o2.ok) {
            const Result r0 = ours(rgba, w, h, decoded, 0);
            std::printf("%-30s effort 0 / optipng -o2: %.2fx the bytes, %.3fx the time\n", p.name.c_str(),
                        double(r0.bytes) / double(o2.bytes), r0.seconds / o2.seconds);
        }
    }
    fs::remove_all(work);
    return 0;
}
