// Steps that run out of memory say so to the file's watch, so that what they
// leave (no colours, no encoding) is never taken as an answer about the
// picture. Each runs in a forked child under an address-space limit just
// above what the child has mapped.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "deflator.h"
#include "driver.h"
#include "encode_steps.h"
#include "image_stats.h"
#include "memory_failures.h"
#include "pixel_fixture.h"
#include "presets.h"
#include "quantizer.h"
#include "sjpeg.h"
#include "zopfli.h"

namespace {

constexpr uint32_t side = 1024;

// Noise of a million colours, some of them translucent.
std::vector<uint8_t> noise()
{
    std::vector<uint8_t> px(size_t{side} * side * 4);
    uint32_t s = 12345;
    for (size_t i = 0; i < px.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        px[i] = static_cast<uint8_t>(s >> 24);
    }
    for (size_t i = 3; i < px.size(); i += 8) px[i] = 255;
    return px;
}

uint64_t mapped_bytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

// Runs step in a child with 2 MB of address space to spare; the child's exit
// code: 0 the step failed and noted it, 2 it failed silently, 3 it succeeded.
int exit_of_step(const std::function<bool(std::vector<uint8_t>& pixels, file_flags* ff)>& step)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        std::vector<uint8_t> pixels = noise();
        default_flags df;
        init_default_flags(&df);
        file_flags ff;
        init_file_flags(&ff, df, 1000);
        ff.width = ff.height = side;
        ff.pixel_count = side * side;
        ff.color_class = color_class::rgba;
        ff.color_count_limit = UINT32_MAX;
        install_memory_failure_handler();
        memory_failure_watch watch;
        const rlim_t room = mapped_bytes() + (2u << 20);
        const rlimit r{room, room};
        if (setrlimit(RLIMIT_AS, &r) != 0) _exit(4);
        const bool worked = step(pixels, &ff);
        _exit(worked ? 3 : watch.noted() ? 0 : 2);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(MemoryFailure, StepsThatRunOutOfMemoryNoteIt)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
    struct Case {
        const char* name;
        std::function<bool(std::vector<uint8_t>& pixels, file_flags* ff)> step;
    };
    const Case cases[] = {
        {"quantiser",
         [](std::vector<uint8_t>& px, file_flags*) {
             std::vector<uint8_t> index;
             uint8_t palette[1024];
             return quantize_colors(px.data(), &index, palette, side, side, 256, 90, 0, 0, true) != 0;
         }},
        {"colour count",
         [](std::vector<uint8_t>& px, file_flags* ff) {
             count_colors(px, ff);
             return ff->color_count != 0;
         }},
        {"encode",
         [](std::vector<uint8_t>& px, file_flags* ff) {
             mirtpng::State state;
             select_deflate_level(4, state, ff);
             std::vector<uint8_t> out;
             return encode_image(out, px, side, side, state, MirtPNGPaletteOrder{}, ff) == 0;
         }},
        {"JPEG encoder",
         [](std::vector<uint8_t>& px, file_flags*) {
             sjpeg::EncoderParam param;
             param.SetQuality(90);
             std::string out;
             return sjpeg::Encode(px.data(), side, side, 3 * side, param, &out);
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(exit_of_step(c.step), 0) << c.name;
#endif
}

// Once memory ran out anywhere in a file's work its result cannot be written:
// the long steps that follow end at once as failed, on every thread that
// works for the file, and do their whole work under a watch without a note.
TEST(MemoryFailure, NotedShortageEndsTheLongSteps)
{
    // Text-like bytes: matches at every distance, so every parser works.
    std::vector<uint8_t> text(96 * 1024);
    uint32_t s = 7;
    for (size_t i = 0; i < text.size(); ++i) {
        s = s * 1103515245u + 12345u;
        text[i] = i >= 64 && (s >> 28) < 12 ? text[i - 1 - (s >> 16) % 64] : static_cast<uint8_t>('a' + (s >> 24) % 26);
    }
    const auto optimiser = [&](uint32_t threads) {
        Zopflioptions o;
        ZopfliInitOptions(&o, 4, threads, 1, 15, 0);
        unsigned char* out = nullptr;
        size_t size = 0;
        unsigned char bp = 0;
        const int status = ZopfliDeflate(&o, 1, text.data(), text.size(), &bp, &out, &size);
        std::free(out);
        return status == ZOPFLI_OK;
    };
    const auto fast = [&](int level) {
        deflator* d = deflator_alloc(level);
        std::vector<uint8_t> out(deflator_bound(d, text.size()));
        const size_t written = deflator_compress(d, text.data(), text.size(), out.data(), out.size());
        deflator_free(d);
        return written != 0;
    };
    constexpr unsigned w = 128, h = 64;
    const std::vector<uint8_t> rgba(text.begin(), text.begin() + w * h * 4);
    struct Case {
        const char* name;
        std::function<bool()> step;  // true: the step did its whole work
    };
    const Case cases[] = {
        {"optimiser on the calling thread", [&] { return optimiser(1); }},
        {"optimiser on block threads", [&] { return optimiser(4); }},
        {"greedy", [&] { return fast(3); }},
        {"lazy", [&] { return fast(7); }},
        {"near-optimal", [&] { return fast(12); }},
        {"rows filtered by trial compression",
         [&] {
             MirtPNGColorMode mode;
             MirtPNGEncoderSettings settings;
             settings.filter_strategy = LFS_INCREMENTAL_RLE;
             std::vector<uint8_t> out(size_t{h} * (w * 4 + 1));
             return mirtpng_filter(out.data(), rgba.data(), w, h, &mode, &settings, false) == 0;
         }},
        {"encode",
         [&] {
             file_flags ff = fixture::flags_for(w, h, 4);
             ff.color_class = color_class::rgba;
             ff.color_count_limit = UINT32_MAX;
             mirtpng::State state;
             select_deflate_level(4, state, &ff);
             std::vector<uint8_t> out;
             return encode_image(out, rgba, w, h, state, MirtPNGPaletteOrder{}, &ff) == 0;
         }},
    };
    for (const Case& c : cases) {
        for (const bool short_of_memory : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (short_of_memory ? ", shortage noted" : ""));
            const memory_failure_watch watch;
            if (short_of_memory) note_memory_failure();
            EXPECT_EQ(c.step(), !short_of_memory);
        }
    }
}
