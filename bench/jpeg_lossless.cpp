// bench-libs: jpg driver platform mozjpeg::jpeg
// Lossless JPEG transcoding: bytes saved and time for each effort level of the
// JPEG road, beside the system's jpegtran with "-copy all -optimize" and
// "-copy all -progressive", on one folder of generated photographs. The
// pictures (sky, terrain, soft-edged objects, film grain) are encoded with the
// JPEG library the way cameras and common tools write them: standard tables,
// several qualities, 4:2:0 and 4:4:4, some with optimised tables, some
// progressive. Every output is checked to carry the source's coefficients.
// Prints one table. Usage: bench_jpeg_lossless [pictures] [longer side]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include <jpeglib.h>
}

#include "driver.h"
#include "jpg.h"
#include "file_probes.h"
#include "file_replace.h"
#include "whole_file.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Pictures.

struct ValueNoise {
    // Side of the square lattice; coordinates wrap modulo size.
    int size;
    std::vector<float> lattice;

    // Fills the lattice with uniform values in [0,1), so the noise depends on rng's state at
    // construction.
    ValueNoise(int n, std::mt19937& rng) : size(n), lattice(size_t(n) * n)
    {
        std::uniform_real_distribution<float> u(0.f, 1.f);
        for (float& v : lattice) v = u(rng);
    }
    float at(int x, int y) const
    {
        // The double modulo wraps negative coordinates too: x = -1 with size 256 gives ((-1 % 256)
        // + 256) % 256 = 255.
        x = ((x % size) + size) % size;
        y = ((y % size) + size) % size;
        return lattice[size_t(y) * size + x];
    }
    // Smoothly interpolated noise in 0..1.
    float sample(float x, float y) const
    {
        // floor rather than truncation, so a negative x lands in the cell to its left and the
        // fraction stays in [0,1).
        const int ix = int(std::floor(x)), iy = int(std::floor(y));
        float fx = x - float(ix), fy = y - float(iy);
        // Smoothstep 3t² - 2t³ makes the blend's slope zero at cell edges.
        fx = fx * fx * (3.f - 2.f * fx);
        fy = fy * fy * (3.f - 2.f * fy);
        // Bilinear blend of the four corners: across x on the upper and lower lattice rows, then
        // across y.
        const float a = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * fx;
        const float b = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * fx;
        return a + (b - a) * fy;
    }
    // Several octaves, roughly 0..1.
    float fbm(float x, float y, int octaves) const
    {
        // Each octave has half the previous amplitude at 2.03 times the frequency. The added
        // offsets move each octave to another part of the lattice.
        float sum = 0.f, amp = 0.5f, norm = 0.f;
        for (int o = 0; o < octaves; ++o) {
            sum += amp * sample(x, y);
            norm += amp;
            x = x * 2.03f + 17.f;
            y = y * 2.03f + 31.f;
            amp *= 0.5f;
        }
        // Dividing by the sum of the amplitudes keeps the result in a single sample's range of
        // 0..1. For 4 octaves, norm = 0.9375.
        return sum / norm;
    }
};

// An ellipse centred at cx, cy with radii rx, ry, rotated by angle radians, painted in colour.
struct Blob {
    float cx, cy, rx, ry, angle;
    float colour[3];
};

// Rounds to nearest, then clamps to 0..255.
uint8_t clamp_byte(float v) { return uint8_t(std::min(255.f, std::max(0.f, std::round(v)))); }

// A landscape-like RGB picture: sky gradient with clouds, a noisy horizon,
// textured ground, shaded soft-edged objects and grain.
Bytes make_photo(int w, int h, uint32_t seed)
{
    // Every random value comes from rng in a fixed order, so one seed gives the same picture on
    // every run with the same standard library.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const ValueNoise noise(256, rng);
    std::normal_distribution<float> grain(0.f, 1.f);
    // Grain strength is 1.5..4.5, and the horizon lies 0.35..0.65 of the way down.
    const float grain_strength = 1.5f + 3.f * u(rng);
    const float horizon = 0.35f + 0.3f * u(rng);
    const float sky_top[3] = {40 + 60 * u(rng), 90 + 60 * u(rng), 170 + 70 * u(rng)};
    const float sky_low[3] = {180 + 60 * u(rng), 190 + 50 * u(rng), 200 + 50 * u(rng)};
    const float ground[3] = {60 + 80 * u(rng), 70 + 70 * u(rng), 30 + 50 * u(rng)};
    // 4 to 9 blobs, with centres at or below the horizon.
    std::vector<Blob> blobs(4 + rng() % 6);
    for (Blob& b : blobs) {
        b.cx = u(rng) * w;
        b.cy = (horizon + (1 - horizon) * u(rng)) * h;
        b.rx = (0.04f + 0.15f * u(rng)) * w;
        b.ry = (0.04f + 0.15f * u(rng)) * h;
        b.angle = 3.14159f * u(rng);
        for (float& c : b.colour) c = 30 + 200 * u(rng);
    }
    // The longer side spans 6 noise units, so features scale with the picture.
    const float scale = 6.f / float(std::max(w, h));
    Bytes px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float fx = float(x) * scale, fy = float(y) * scale;
            const float ny = float(y) / float(h);
            // The horizon moves by up to ±0.04 of the height along x, following a one-dimensional
            // slice of the noise at y = 3.
            const float ridge = horizon + 0.08f * (noise.fbm(fx * 0.7f, 3.f, 4) - 0.5f);
            float c[3];
            // Above the ridge, the sky fades from sky_top to sky_low and blends toward 245 under
            // clouds. cloud is 0 where fbm is below 0.45 and reaches 1 at about 0.905.
            if (ny < ridge) {
                const float t = ny / ridge;
                const float cloud = std::max(0.f, noise.fbm(fx * 1.5f, fy * 4.f, 5) - 0.45f) * 2.2f;
                for (int k = 0; k < 3; ++k) {
                    const float sky = sky_top[k] + (sky_low[k] - sky_top[k]) * t;
                    c[k] = sky + (245.f - sky) * std::min(1.f, cloud);
                }
            } else {
                // depth runs from 0 at the ridge to 1 at the bottom. Lower ground gets finer
                // horizontal texture and more light.
                const float depth = (ny - ridge) / (1.f - ridge);
                const float tex = noise.fbm(fx * (3.f + 10.f * depth), fy * 12.f, 6);
                const float light = 0.55f + 0.6f * tex + 0.25f * depth;
                for (int k = 0; k < 3; ++k) c[k] = ground[k] * light;
            }
            for (const Blob& b : blobs) {
                // The offset is rotated into the ellipse's frame and divided by its radii, so d <
                // 1 inside the ellipse. Pixels with d >= 1.2 are left alone.
                const float dx = float(x) - b.cx, dy = float(y) - b.cy;
                const float ca = std::cos(b.angle), sa = std::sin(b.angle);
                const float rx = (dx * ca + dy * sa) / b.rx, ry = (-dx * sa + dy * ca) / b.ry;
                const float d = rx * rx + ry * ry;
                if (d >= 1.2f) continue;
                // edge is 1 for d <= 1.0 and falls linearly to 0 at d = 1.2: d = 1.1 gives 0.5.
                const float edge = std::min(1.f, std::max(0.f, (1.2f - d) * 5.f));
                // The (1 - ry) term adds up to 0.5, so the side with negative ry is lit more. A
                // noise texture is added on top.
                const float shade = 0.6f + 0.5f * (1.f - ry) * 0.5f +
                                    0.25f * noise.fbm(fx * 8.f + b.cx, fy * 8.f, 4);
                for (int k = 0; k < 3; ++k) c[k] += (b.colour[k] * shade - c[k]) * edge;
            }
            uint8_t* p = &px[(size_t(y) * w + x) * 3];
            // g is shared by the three channels. Each channel also adds its own smaller grain with
            // deviation 0.7.
            const float g = grain(rng) * grain_strength;
            for (int k = 0; k < 3; ++k) p[k] = clamp_byte(c[k] + g + grain(rng) * 0.7f);
        }
    }
    return px;
}

// ---------------------------------------------------------------------------
// Encoding with the JPEG library, as ordinary tools write files.

struct Style {
    // Passed to jpeg_set_quality.
    int quality;
    bool subsample;    // 4:2:0, else 4:4:4
    bool optimize;     // optimised Huffman tables
    bool progressive;  // the library's standard progressive script
};

// mgr comes first, so the library's err pointer, which points at mgr, can be cast back to the
// Trap.
struct Trap {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process, with a jump back to the caller's
// setjmp.
void trap_exit(j_common_ptr c) { longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1); }

// Library objects with their traps, held by the callers so that nothing the
// library changes after a setjmp is a local of the function holding it.
struct Compressor {
    jpeg_compress_struct c;
    Trap trap;
};
struct Decompressor {
    jpeg_decompress_struct c;
    Trap trap;
};

// No C++ object lives in this frame: the library may jump out of it.
bool encode_raw(Compressor* k, const uint8_t* px, int w, int h, const Style* s, unsigned char** out,
                unsigned long* out_size)
{
    // Error handling is in place before jpeg_create_compress, because creation itself can fail
    // through error_exit.
    k->c.err = jpeg_std_error(&k->trap.mgr);
    k->trap.mgr.error_exit = trap_exit;
    // Reached again through longjmp on any library error. Destroying releases the library's
    // memory. encode frees out in either case.
    if (setjmp(k->trap.jump)) {
        jpeg_destroy_compress(&k->c);
        return false;
    }
    jpeg_create_compress(&k->c);
    // Allocates and grows *out as needed; *out_size gets the final length at finish.
    jpeg_mem_dest(&k->c, out, out_size);
    k->c.image_width = JDIMENSION(w);
    k->c.image_height = JDIMENSION(h);
    k->c.input_components = 3;
    k->c.in_color_space = JCS_RGB;
    // The plain libjpeg behaviour: standard tables, no trellis, no scan search.
    jpeg_c_set_int_param(&k->c, JINT_COMPRESS_PROFILE, JCP_FASTEST);
    jpeg_set_defaults(&k->c);
    // TRUE limits quantisation values to 255, for baseline-compatible tables.
    jpeg_set_quality(&k->c, s->quality, TRUE);
    // The defaults give the first component 2x2 sampling, which is 4:2:0. 1x1 makes every
    // component full size, 4:4:4.
    if (!s->subsample) {
        k->c.comp_info[0].h_samp_factor = 1;
        k->c.comp_info[0].v_samp_factor = 1;
    }
    k->c.optimize_coding = s->optimize ? TRUE : FALSE;
    // Clears any scan script, so the file is sequential unless jpeg_simple_progression installs
    // its script.
    k->c.num_scans = 0;
    k->c.scan_info = nullptr;
    if (s->progressive) jpeg_simple_progression(&k->c);
    jpeg_start_compress(&k->c, TRUE);
    // next_scanline advances by the rows accepted. Each call passes one row of w*3 RGB bytes.
    while (k->c.next_scanline < k->c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(px + size_t(k->c.next_scanline) * w * 3);
        jpeg_write_scanlines(&k->c, &row, 1);
    }
    // Writes the end of the stream and fixes *out and *out_size before the object is destroyed.
    jpeg_finish_compress(&k->c);
    jpeg_destroy_compress(&k->c);
    return true;
}

// Empty on any library error. out is freed either way, because jpeg_mem_dest may have allocated it
// before the failure.
Bytes encode(const Bytes& px, int w, int h, const Style& s)
{
    unsigned char* out = nullptr;
    unsigned long size = 0;
    Bytes result;
    Compressor k;
    if (encode_raw(&k, px.data(), w, h, &s, &out, &size)) result.assign(out, out + size);
    std::free(out);
    return result;
}

// Every coefficient of every component, with the frame's geometry, as a flat
// list: two streams that give equal lists carry the same picture.
bool coefficients_raw(Decompressor* k, const uint8_t* data, size_t size, std::vector<int16_t>* out)
{
    k->c.err = jpeg_std_error(&k->trap.mgr);
    k->trap.mgr.error_exit = trap_exit;
    if (setjmp(k->trap.jump)) {
        jpeg_destroy_decompress(&k->c);
        return false;
    }
    jpeg_create_decompress(&k->c);
    jpeg_mem_src(&k->c, data, static_cast<unsigned long>(size));
    // TRUE requires an image. A stream with only tables raises an error and returns false through
    // the trap.
    jpeg_read_header(&k->c, TRUE);
    // Reads the entropy-coded blocks without an inverse DCT, so the list does not depend on any
    // decoder's pixel output.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&k->c);
    // Geometry comes first, so pictures of different sizes give different lists.
    out->push_back(int16_t(k->c.image_width));
    out->push_back(int16_t(k->c.image_height));
    for (int ci = 0; ci < k->c.num_components; ++ci) {
        const jpeg_component_info& info = k->c.comp_info[ci];
        // Both sampling factors packed into one value: 2x2 gives 34, 1x1 gives 17.
        out->push_back(int16_t(info.h_samp_factor * 16 + info.v_samp_factor));
        // The quantisation table is part of the list, because equal coefficients under other
        // tables make another picture.
        out->insert(out->end(), info.quant_table->quantval, info.quant_table->quantval + 64);
        // One block row per access. Within a row, width_in_blocks blocks of DCTSIZE2 (64)
        // coefficients are contiguous.
        for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
            JBLOCKARRAY b = k->c.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&k->c),
                                                      arrays[ci], row, 1, FALSE);
            const int16_t* first = &b[0][0][0];
            out->insert(out->end(), first, first + size_t(info.width_in_blocks) * DCTSIZE2);
        }
    }
    // A stream with warnings counts as unreadable: coefficients() then returns an empty list, and
    // the caller counts a mismatch.
    const bool clean = k->trap.mgr.num_warnings == 0;
    jpeg_finish_decompress(&k->c);
    jpeg_destroy_decompress(&k->c);
    return clean;
}

// Empty when the stream does not decode without warnings or errors.
std::vector<int16_t> coefficients(const Bytes& jpeg)
{
    std::vector<int16_t> v;
    Decompressor k;
    if (!coefficients_raw(&k, jpeg.data(), jpeg.size(), &v)) v.clear();
    return v;
}

// Empty when the file cannot be read.
Bytes read_bytes(const std::string& path)
{
    Bytes b;
    if (!read_whole_file(path, &b)) b.clear();
    return b;
}

// ---------------------------------------------------------------------------
// Contenders.

struct Picture {
    // File name in the work folder. bytes holds the source JPEG, and coefficients its list,
    // against which every output is checked.
    std::string name;
    Bytes bytes;
    std::vector<int16_t> coefficients;
};

// Totals for one method over all pictures: output bytes, time, files changed, and outputs whose
// coefficients differ from the source.
struct Row {
    std::string method;
    uint64_t bytes = 0;
    double seconds = 0;
    int rewritten = 0;
    int mismatches = 0;
};

// Our road, on a fresh copy of every file: "-lossless -nostrip -jpg-sN".
Row run_road(const std::vector<Picture>& pictures, const fs::path& dir, int level)
{
    // Each file is rewritten from the source bytes before its run, so every level starts from the
    // same input rather than the previous level's output.
    Row row;
    row.method = "quarn effort " + std::to_string(level);
    default_flags df;
    init_default_flags(&df);
    df.lossless = 1;
    df.strip_level = 0;  // keep every segment, as "-copy all" does
    df.jpeg_level = uint8_t(level);
    (void)normalise_default_flags(&df);
    for (const Picture& p : pictures) {
        const std::string path = (dir / p.name).string();
        if (!safe_replace_file(path, p.bytes)) std::abort();
        file_flags ff;
        // Per-file flags derived from df and the file's size.
        init_file_flags(&ff, df, uint32_t(p.bytes.size()));
        // Only the optimize call is timed; writing the copy and the checks are outside the timing.
        const auto t0 = clock_type::now();
        (void)optimize_jpeg_file(path, &ff);
        row.seconds += std::chrono::duration<double>(clock_type::now() - t0).count();
        const Bytes after = read_bytes(path);
        row.bytes += after.size();
        // Any byte change counts as rewritten. bytes adds whatever size the file has afterwards.
        if (after != p.bytes) ++row.rewritten;
        // Any change to the picture data, or an output that does not decode without warnings, is a
        // mismatch.
        if (coefficients(after) != p.coefficients) ++row.mismatches;
    }
    return row;
}

// The system's jpegtran, one process per file (its start-up is in the time).
Row run_jpegtran(const std::vector<Picture>& pictures, const fs::path& dir, const char* option)
{
    Row row;
    row.method = std::string("jpegtran -copy all ") + option;
    for (const Picture& p : pictures) {
        const std::string in = (dir / p.name).string();
        const std::string out = in + ".out";
        if (!safe_replace_file(in, p.bytes)) std::abort();
        // Output goes to a separate file, and the paths are single-quoted for the shell.
        const std::string cmd = "jpegtran -copy all " + std::string(option) + " -outfile '" + out +
                                "' '" + in + "'";
        const auto t0 = clock_type::now();
        // The time includes the shell's and jpegtran's start-up.
        const int rc = std::system(cmd.c_str());
        row.seconds += std::chrono::duration<double>(clock_type::now() - t0).count();
        // A failed run gives no output, so the source size is added and the coefficient check
        // fails.
        const Bytes after = rc == 0 ? read_bytes(out) : Bytes();
        // Like our road, count a result only when it is smaller.
        row.bytes += after.empty() ? p.bytes.size() : std::min(after.size(), p.bytes.size());
        if (!after.empty() && after.size() < p.bytes.size()) ++row.rewritten;
        if (coefficients(after) != p.coefficients) ++row.mismatches;
        // The output file is deleted before the next picture.
        remove_file(out);
    }
    return row;
}

}  // namespace

int main(int argc, char** argv)
{
    // Defaults are 24 pictures with a 1600-pixel longer side. Arguments are raised to at least 1
    // and 64.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 24;
    const int longer = argc > 2 ? std::max(64, std::atoi(argv[2])) : 1600;
    // Checked once up front, so a missing jpegtran stops the run rather than filling two rows with
    // failures.
    if (std::system("jpegtran -version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "jpegtran not found (package libjpeg-turbo-progs)\n");
        return 1;
    }
    // The process id in the folder name keeps concurrent runs apart.
    const fs::path dir = fs::temp_directory_path() / ("quarn-bench-jpeg-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // Qualities and layouts as found in the wild; a quarter of the files
    // have optimised tables and a quarter are progressive.
    const Style styles[] = {
        {92, true, false, false},  {85, true, false, false},  {75, true, false, false},
        {95, false, false, false}, {88, true, true, false},   {80, false, true, false},
        {90, true, false, true},   {97, false, false, true},
    };
    std::vector<Picture> pictures;
    uint64_t source_bytes = 0;
    // Picture i uses styles[i % 8], an aspect ratio chosen by i % 3, and portrait when i % 4 == 3.
    // Together these repeat every 24 pictures.
    for (int i = 0; i < count; ++i) {
        // Landscape and portrait frames of a few aspect ratios.
        const float aspect = (i % 3 == 0) ? 4.f / 3.f : (i % 3 == 1) ? 3.f / 2.f : 16.f / 9.f;
        // Longer side 1600 at 3:2 gives 1600x1067.
        int w = longer, h = int(std::lround(longer / aspect));
        if (i % 4 == 3) std::swap(w, h);
        const Style& s = styles[i % (sizeof(styles) / sizeof(styles[0]))];
        Picture p;
        char name[64];
        std::snprintf(name, sizeof name, "photo%02d_q%d_%s%s%s.jpg", i, s.quality,
                      s.subsample ? "420" : "444", s.optimize ? "_opt" : "",
                      s.progressive ? "_prog" : "");
        p.name = name;
        // Seed 1000 + i gives each picture its own content, the same on every run.
        p.bytes = encode(make_photo(w, h, 1000u + uint32_t(i)), w, h, s);
        // The source's own coefficients become the reference that every method must reproduce.
        p.coefficients = coefficients(p.bytes);
        if (p.bytes.empty() || p.coefficients.empty()) {
            std::fprintf(stderr, "could not make %s\n", name);
            return 1;
        }
        source_bytes += p.bytes.size();
        pictures.push_back(std::move(p));
    }

    std::vector<Row> rows;
    // Rows 0 to 4 are efforts 0 to 4, then the two jpegtran rows. The summary below relies on this
    // order.
    for (int level = 0; level <= 4; ++level) rows.push_back(run_road(pictures, dir, level));
    rows.push_back(run_jpegtran(pictures, dir, "-optimize"));
    rows.push_back(run_jpegtran(pictures, dir, "-progressive"));
    std::error_code ec;
    // The error_code overload reports a failed cleanup without throwing.
    fs::remove_all(dir, ec);

    std::printf("%d generated photographs, longer side %d, %llu bytes in total\n", count, longer,
                static_cast<unsigned long long>(source_bytes));
    std::printf("%-30s %12s %8s %10s %9s %10s\n", "method", "bytes", "saved", "time s",
                "rewritten", "mismatch");
    for (const Row& r : rows) {
        // Relative to the source total; negative if a method made the files larger.
        const double saved = 100.0 * (double(source_bytes) - double(r.bytes)) / double(source_bytes);
        std::printf("%-30s %12llu %7.2f%% %10.3f %9d %10d\n", r.method.c_str(),
                    static_cast<unsigned long long>(r.bytes), saved, r.seconds, r.rewritten,
                    r.mismatches);
    }
    // rows[4] is effort 4 and rows.back() is jpegtran -progressive, from the order built above.
    const Row& best = rows[4];
    const Row& progressive = rows.back();
    // Example: 1000 bytes for jpegtran against 985 for effort 4 prints 1.50%.
    const double gain = 100.0 * (double(progressive.bytes) - double(best.bytes)) /
                        double(progressive.bytes);
    std::printf("effort 4 against jpegtran -progressive: %.2f%% smaller (goal: at least 1%%) %s\n",
                gain, gain >= 1.0 ? "met" : "NOT MET");
    // The exit status is 0 only when the goal is met and no row has a mismatch.
    bool ok = gain >= 1.0;
    for (const Row& r : rows) ok = ok && r.mismatches == 0;
    return ok ? 0 : 1;
}
