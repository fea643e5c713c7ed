// bench-libs: zdeflate ZLIB::ZLIB dl
// Our deflate against the system zlib's, level by level: output size and MB/s
// on filtered PNG rows, text and structured binary data.
//
// The system zlib's deflate cannot be called by name here (ours takes its
// names in this process), so a private copy of libz is loaded with its own
// symbols bound first.

#include "zdeflate.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Function pointers for one deflate implementation, so the same measuring code can drive ours or
// the loaded reference copy. The signatures follow deflateInit2_, deflate, deflateEnd and
// deflateBound.
struct DeflateApi {
    int (*init2)(z_streamp, int, int, int, int, int, const char*, int);
    int (*run)(z_streamp, int);
    int (*end)(z_streamp);
    uLong (*bound)(z_streamp, uLong);
};

// Xorshift32 step with shifts 13, 17 and 5: it updates s in place and returns it. A nonzero seed
// stays nonzero. Each generator below starts from its own fixed seed, so the inputs are identical
// on every run.
uint32_t next(uint32_t& s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// A smooth picture with texture and noise, RGBA, rows filtered with Paeth as a
// PNG encoder's adaptive choice often does.
Bytes png_rows(unsigned w, unsigned h)
{
    const size_t stride = static_cast<size_t>(w) * 4;
    Bytes px(stride * h);
    uint32_t st = 12345;
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            // Each pixel's value is a slow sine-cosine surface plus a faster diagonal ripple. Each
            // colour channel adds 20 per channel index plus noise from 0 to 8, clamped to the byte
            // range.
            const double v = 128 + 60 * std::sin(x * 0.02) * std::cos(y * 0.03) + 30 * std::sin((x + y) * 0.11);
            for (unsigned c = 0; c < 3; c++)
                px[y * stride + x * 4 + c] = static_cast<uint8_t>(std::clamp(v + c * 20.0 + (next(st) % 9), 0.0, 255.0));
            // Alpha is fully opaque.
            px[y * stride + x * 4 + 3] = 255;
        }
    Bytes out;
    // Each output row is one filter-type byte followed by stride bytes.
    out.reserve((stride + 1) * h);
    for (unsigned y = 0; y < h; y++) {
        // Filter type 4 is Paeth in PNG's numbering.
        out.push_back(4);
        for (size_t i = 0; i < stride; i++) {
            // a, b and c are the left, upper and upper-left bytes of the same channel (4 bytes
            // back for RGBA), and 0 outside the picture.
            const int a = i >= 4 ? px[y * stride + i - 4] : 0;
            const int b = y > 0 ? px[(y - 1) * stride + i] : 0;
            const int c = (i >= 4 && y > 0) ? px[(y - 1) * stride + i - 4] : 0;
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            // Paeth picks the neighbour closest to a+b-c, preferring a and then b on ties.
            // Example: a=10, b=20, c=15 gives p=15 and distances 5, 5 and 0, so c wins.
            const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            // The residual wraps modulo 256 through the cast, as PNG filters do.
            out.push_back(static_cast<uint8_t>(px[y * stride + i] - pred));
        }
    }
    return out;
}

// Builds exactly n bytes of words from a fixed list, separated by spaces and occasional commas,
// with a newline once a line passes 70 characters.
Bytes text(size_t n)
{
    static const char* const words[] = {
        "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be", "by",
        "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had",
        "they", "you", "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if",
        "more", "when", "will", "would", "who", "so", "no", "image", "colour", "palette", "compression",
        "window", "filter", "optimiser", "encoder", "transparent", "quality", "metadata"};
    const size_t nwords = sizeof(words) / sizeof(words[0]);
    Bytes out;
    uint32_t st = 777;
    size_t line = 0;
    while (out.size() < n) {
        // Zipf-like: low indices far more frequent.
        const uint32_t r = next(st) % 1000;
        // Squaring r skews the choice toward low indices. Any r below 500 (half the draws) gives
        // r*r/10^6 below 0.25, which lands in the first quarter of the list.
        const size_t idx = static_cast<size_t>((r * r) / 1000000.0 * nwords) % nwords;
        const char* w = words[idx];
        out.insert(out.end(), w, w + std::strlen(w));
        // line counts each word plus its separator; once it exceeds 70 the separator becomes a
        // newline and the count restarts.
        line += std::strlen(w) + 1;
        if (line > 70) {
            out.push_back('\n');
            line = 0;
        } else {
            // About one separator in 17 is a comma.
            out.push_back(next(st) % 17 == 0 ? ',' : ' ');
        }
    }
    // Trims the overshoot of the last word so the size is exactly n.
    out.resize(n);
    return out;
}

// Records of counters, small integers, floats and ids, as in a binary table.
Bytes binary(size_t n)
{
    Bytes out;
    uint32_t st = 4242;
    uint32_t counter = 1000;
    while (out.size() < n) {
        // counter grows by 1 to 3 per record, so neighbouring records differ mostly in their low
        // bytes.
        counter += 1 + next(st) % 3;
        const uint16_t kind = static_cast<uint16_t>(next(st) % 12);
        const float value = static_cast<float>(kind) * 1.5f + static_cast<float>(next(st) % 100) / 64.0f;
        // The ids share their high bytes and differ only by a multiple of 16 below 65536.
        const uint64_t id = 0x0000'7f3a'0000'0000ull + (next(st) % 4096) * 16;
        // Each 24-byte record holds counter at 0, kind at 4, the float at 8 and the id at 16.
        // Bytes 6-7 and 12-15 stay zero from the initialiser, and byte order is the host's.
        uint8_t rec[24] = {};
        std::memcpy(rec, &counter, 4);
        std::memcpy(rec + 4, &kind, 2);
        std::memcpy(rec + 8, &value, 4);
        std::memcpy(rec + 16, &id, 8);
        out.insert(out.end(), rec, rec + sizeof(rec));
    }
    out.resize(n);
    return out;
}

// Compresses in one call; returns the compressed size, or 0 on failure.
size_t compress_once(const DeflateApi& api, const Bytes& in, int level, Bytes& out)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    // Window bits 15, memory level 8 and the default strategy give both implementations identical
    // parameters. The version and struct size are passed as the deflateInit2 macro would pass
    // them.
    if (api.init2(&zs, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                  static_cast<int>(sizeof(z_stream))) != Z_OK)
        return 0;
    // The output buffer holds deflateBound plus 64 bytes of slack, so a single Z_FINISH call can
    // finish. It only grows, and measure reuses it across calls.
    const size_t cap = api.bound(&zs, in.size()) + 64;
    if (out.size() < cap) out.resize(cap);
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int ret = api.run(&zs, Z_FINISH);
    const size_t size = zs.total_out;
    api.end(&zs);
    // Any result other than Z_STREAM_END, for example running out of output space, reports 0.
    return ret == Z_STREAM_END ? size : 0;
}

struct Measure {
    size_t size;
    double mbps;
};

// Best of several timed runs, each at least ~0.15 s of work.
Measure measure(const DeflateApi& api, const Bytes& in, int level)
{
    Bytes out;
    // The first call records the size and also sizes the out buffer, so the timed calls do not
    // reallocate it.
    Measure m{compress_once(api, in, level, out), 0};
    double best = 1e300;
    // Three rounds. Each round repeats compressions until at least 0.15 s have passed and keeps
    // the time per compression; the best round wins. Example: 12 calls in 0.18 s is 0.015 s each,
    // which is 100 MB/s for 1.5 MB of input.
    for (int round = 0; round < 3; round++) {
        int reps = 0;
        const auto t0 = std::chrono::steady_clock::now();
        double secs;
        do {
            compress_once(api, in, level, out);
            reps++;
            secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } while (secs < 0.15);
        best = std::min(best, secs / reps);
    }
    m.mbps = static_cast<double>(in.size()) / 1e6 / best;
    return m;
}

// Loads a private copy of the system zlib whose own calls bind to itself.
bool load_reference(DeflateApi* api, std::string* error)
{
    Dl_info info;
    // dladdr on inflate reports the file of the shared library that provides inflate in this
    // process, which is taken as the system zlib to copy.
    if (dladdr(reinterpret_cast<void*>(&inflate), &info) == 0 || info.dli_fname == nullptr) {
        *error = "cannot locate the system zlib";
        return false;
    }
    // mkdtemp replaces XXXXXX in place with a unique suffix and creates the folder.
    char dir[] = "/tmp/quarn-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *error = "cannot make a temporary folder";
        return false;
    }
    const std::string copy = std::string(dir) + "/libz-reference.so";
    {
        // Copying the library under a new file name lets dlopen map a separate instance instead of
        // returning the one already loaded.
        std::ifstream src(info.dli_fname, std::ios::binary);
        std::ofstream dst(copy, std::ios::binary);
        dst << src.rdbuf();
    }
    // RTLD_DEEPBIND makes the copy resolve its own symbols first, so its deflate calls its own
    // helpers. RTLD_LOCAL keeps its names out of the global lookup.
    void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    // The file and folder can go right after dlopen; the mapping stays valid while the handle is
    // open.
    unlink(copy.c_str());
    rmdir(dir);
    if (h == nullptr) {
        *error = dlerror();
        return false;
    }
    api->init2 = reinterpret_cast<decltype(api->init2)>(dlsym(h, "deflateInit2_"));
    api->run = reinterpret_cast<decltype(api->run)>(dlsym(h, "deflate"));
    api->end = reinterpret_cast<decltype(api->end)>(dlsym(h, "deflateEnd"));
    api->bound = reinterpret_cast<decltype(api->bound)>(dlsym(h, "deflateBound"));
    // The load is refused if a symbol is missing, or if deflate resolved to the one already linked
    // in, which would measure ours against itself.
    if (!api->init2 || !api->run || !api->end || !api->bound || api->run == &deflate) {
        *error = "the reference copy does not provide its own deflate";
        return false;
    }
    return true;
}

}  // namespace

// With a level as argument, only that level is measured.
int main(int argc, char** argv)
{
    int first_level = 0;
    int last_level = 9;
    // With no argument, levels 0 through 9 are measured; atoi of a non-number gives level 0.
    if (argc > 1) first_level = last_level = std::atoi(argv[1]);
    // Our implementation is reached through the names linked into this program.
    DeflateApi ours{&deflateInit2_, &deflate, &deflateEnd, &deflateBound};
    DeflateApi ref{};
    std::string error;
    if (!load_reference(&ref, &error)) {
        std::fprintf(stderr, "system zlib: %s\n", error.c_str());
        return 1;
    }
    struct Input {
        const char* name;
        Bytes data;
    } inputs[] = {
        {"png rows", png_rows(640, 480)},
        {"text", text(1500000)},
        {"binary", binary(1500000)},
    };
    std::printf("%-9s %5s %10s %9s | %10s %9s | %8s %10s\n", "input", "level", "our size", "our MB/s",
                "zlib size", "zlib MB/s", "size", "speed");
    // For each input and level, ours is measured before the reference. The last two columns are
    // ours over zlib for size and for speed, and show 0 when zlib's value is 0.
    for (const auto& in : inputs) {
        for (int level = first_level; level <= last_level; level++) {
            const Measure a = measure(ours, in.data, level);
            const Measure b = measure(ref, in.data, level);
            std::printf("%-9s %5d %10zu %9.1f | %10zu %9.1f | %7.3fx %9.2fx\n", in.name, level, a.size, a.mbps,
                        b.size, b.mbps, b.size ? static_cast<double>(a.size) / b.size : 0.0,
                        b.mbps > 0 ? a.mbps / b.mbps : 0.0);
        }
        std::printf("%-9s input %zu bytes\n", in.name, in.data.size());
    }
    return 0;
}
