// The memory a road reserves for a file covers what the file really takes:
// each picture runs in a forked child that resets its peak resident memory
// (VmHWM), runs the file's road on one thread or with a team of four in a
// budget of the estimate for that team, and holds the growth of the peak
// against the estimate and against what the budget held.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "../apng/apng_fixture.h"
#include "../jpg/jpeg_fixture.h"
#include "../platform/temp_folder.h"
#include "chunk_inspect.h"
#include "driver.h"
#include "jpg.h"
#include "mirtpng.h"
#include "compute_budget.h"
#include "file_probes.h"
#include "memory_budget.h"
#include "thread_limits.h"
#include "png_file_fixture.h"
#include "png_optimizer.h"

namespace {

using pngfx::Bytes;

uint64_t status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    uint64_t kib = 0;
    while (status >> word)
        if (word == key && status >> kib) return kib;
    return 0;
}

memory_need need_of(const std::string& path, const default_flags& df)
{
    file_flags ff;
    init_file_flags(&ff, df, static_cast<uint32_t>(file_size(path)));
    memory_need need;
    if (sniff_signature(path) == signature_png) {
        std::vector<uint8_t> input;
        mirtpng::load_file(input, path);
        mirtpng::State state;
        if (inspect_png_chunks(input, state, &ff) != status_done) return {};
        need = png_memory_need(&ff, state, input.size());
    } else {
        need = jpeg_memory_need(path, &ff);
    }
    return need;
}

// The road's estimate for the file with a team of `team` further threads
// (what its reservation grows to, where it grows).
uint64_t estimate(const std::string& path, const default_flags& df, unsigned team)
{
    const memory_need need = need_of(path, df);
    return std::max(need.alone, need.most) + team * need.per_team_thread;
}

// The growth of the peak resident memory while the file's road runs in a
// forked child, with the budget's capacity set (0: the machine's), and the
// most the budget held meanwhile (*held); 0 when the road failed.
uint64_t peak_growth(const std::string& path, const default_flags& df, uint64_t capacity, uint64_t* held = nullptr)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        if (capacity != 0) memory_budget_set_capacity(capacity);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const uint64_t before = status_kib("VmRSS:");
        const uint32_t result = process_file(path, df);
        const uint64_t grown[2] = {(status_kib("VmHWM:") - before) * 1024, memory_budget_peak()};
        if (write(pipe_ends[1], grown, sizeof grown) != sizeof grown) _exit(3);
        _exit(result == 0 ? 0 : 1);
    }
    close(pipe_ends[1]);
    uint64_t grown[2] = {0, 0};
    const bool read_all = read(pipe_ends[0], grown, sizeof grown) == sizeof grown;
    close(pipe_ends[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    if (held) *held = grown[1];
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_all ? grown[0] : 0;
}

Bytes rgb_animation()
{
    apngfx::Anim a;
    a.width = 400;
    a.height = 300;
    a.color_type = 2;
    for (unsigned i = 0; i < 4; ++i) {
        apngfx::Frame f;
        f.w = a.width;
        f.h = a.height;
        const oracle::Image img = pngfx::photo_rgb(a.width + 8 * i, a.height);
        for (unsigned y = 0; y < a.height; ++y) {
            const auto row = img.rows.begin() + static_cast<ptrdiff_t>(y * img.w * 3 + 24 * i);
            f.raw.insert(f.raw.end(), row, row + a.width * 3);
        }
        a.frames.push_back(f);
    }
    return apngfx::build_apng(a);
}

// A palette animation: the road holds its frames as RGBA, four times what
// palette pictures hold a pixel.
Bytes palette_animation()
{
    apngfx::Anim a;
    a.width = 800;
    a.height = 600;
    a.color_type = 3;
    uint32_t seed = 11;
    for (unsigned c = 0; c < 768; ++c) a.palette.push_back(uint8_t(pngfx::lcg_next(seed) >> 8));
    for (unsigned i = 0; i < 12; ++i) {
        apngfx::Frame f;
        f.w = a.width;
        f.h = a.height;
        for (unsigned y = 0; y < a.height; ++y)
            for (unsigned x = 0; x < a.width; ++x)
                f.raw.push_back(uint8_t(x / 3 + y / 5 + 7 * i + pngfx::lcg_next(seed) % 4));
        a.frames.push_back(f);
    }
    return apngfx::build_apng(a);
}

// A wallpaper of soft gradients at 5120x2880, where the automatic mode's road
// holds far fewer bytes a pixel than on small pictures.
oracle::Image smooth_wallpaper()
{
    oracle::Image img;
    img.w = 5120;
    img.h = 2880;
    img.color_type = 2;
    img.rows.reserve(size_t{img.w} * img.h * 3);
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x)
            img.rows.insert(img.rows.end(), {uint8_t(40 + x * 180 / img.w), uint8_t(200 - y * 150 / img.h),
                                             uint8_t(90 + (x + y) * 120 / (img.w + img.h))});
    return img;
}

}  // namespace

TEST(MemoryEstimate, CoversThePeakOfEachRoadAloneAndWithItsTeam)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory (shadow, quarantine) is no part of the estimate";
#endif
    temp_folder dir;
    setenv("LOCALAPPDATA", dir.path.c_str(), 1);
    oracle::Image gray = pngfx::photo_rgb(900, 700);
    for (size_t i = 0; i < gray.rows.size() / 3; ++i) gray.rows[i] = gray.rows[3 * i];
    gray.rows.resize(gray.rows.size() / 3);
    gray.color_type = 0;
    // The gray picture with an alpha channel that fades across it.
    oracle::Image gray_alpha = gray;
    gray_alpha.color_type = 4;
    gray_alpha.rows.clear();
    for (unsigned y = 0; y < gray.h; ++y)
        for (unsigned x = 0; x < gray.w; ++x)
            gray_alpha.rows.insert(gray_alpha.rows.end(),
                                   {gray.rows[size_t{y} * gray.w + x], uint8_t(x * 255 / gray.w)});
    oracle::Image palette;
    palette.w = 900;
    palette.h = 700;
    palette.color_type = 3;
    for (unsigned c = 0; c < 16; ++c) palette.palette.insert(palette.palette.end(), {uint8_t(c * 16), uint8_t(255 - c * 9), uint8_t(c * c)});
    uint32_t seed = 5;
    for (unsigned y = 0; y < palette.h; ++y)
        for (unsigned x = 0; x < palette.w; ++x)
            palette.rows.push_back(uint8_t(((x / 9 + y / 7) + (pngfx::lcg_next(seed) % 8 == 0)) % 16));
    // An RGB picture of pixels with no pattern: the lossy result does not
    // clearly win, and the reservation grows for the lossless encoding.
    oracle::Image noise_rgb;
    noise_rgb.w = 1200;
    noise_rgb.h = 900;
    noise_rgb.color_type = 2;
    uint32_t rgb_seed = 9;
    for (size_t i = 0; i < size_t{noise_rgb.w} * noise_rgb.h * 3; ++i)
        noise_rgb.rows.push_back(uint8_t(pngfx::lcg_next(rgb_seed) >> 8));
    // Sparse dots on a gradient that every row repeats: the filtered rows
    // match earlier ones at many lengths, and the optimiser's match cache
    // would hold several values a byte, more than the file's own estimate
    // (it comes on loan, where it fits).
    oracle::Image dots;
    dots.w = 1200;
    dots.h = 900;
    dots.color_type = 2;
    uint32_t dot_seed = 7;
    for (unsigned y = 0; y < dots.h; ++y)
        for (unsigned x = 0; x < dots.w; ++x) {
            const bool dot = pngfx::lcg_next(dot_seed) % 40 == 0;
            const uint8_t r = dot ? 20 : uint8_t(x * 255 / dots.w);
            const uint8_t g = dot ? 20 : uint8_t(x * 7);
            const uint8_t b = dot ? 20 : uint8_t(255 - x * 255 / dots.w);
            dots.rows.insert(dots.rows.end(), {r, g, b});
        }
    // Pixels with no pattern: the optimiser stores a symbol for every byte.
    oracle::Image noise;
    noise.w = 1500;
    noise.h = 1500;
    noise.color_type = 3;
    for (unsigned c = 0; c < 768; ++c) noise.palette.push_back(uint8_t(pngfx::lcg_next(seed)));
    for (size_t i = 0; i < size_t{noise.w} * noise.h; ++i) noise.rows.push_back(uint8_t(pngfx::lcg_next(seed) >> 8));
    jpeg_fixture::EncodeOptions jpeg;
    jpeg.width = 1200;
    jpeg.height = 900;
    jpeg.quality = 97;
    const std::string photo_jpeg = jpeg_fixture::encode(jpeg);
    // Progressive 4:4:4: the decoder holds every coefficient, six bytes a pixel.
    jpeg.width = 2400;
    jpeg.height = 1800;
    jpeg.subsample = false;
    jpeg.progressive = true;
    const std::string progressive_jpeg = jpeg_fixture::encode(jpeg);
    // Pixels with no pattern saved at quality 99: every coefficient codes, and
    // the file is as large as the coefficients it holds.
    jpeg.width = 1200;
    jpeg.height = 900;
    jpeg.quality = 99;
    jpeg.progressive = false;
    std::vector<uint8_t> noise_pixels(size_t(jpeg.width) * size_t(jpeg.height) * 3);
    uint32_t jpeg_seed = 3;
    for (uint8_t& v : noise_pixels) v = uint8_t(pngfx::lcg_next(jpeg_seed) >> 8);
    const std::string noise_jpeg = jpeg_fixture::encode_pixels(jpeg, noise_pixels);

    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> options;
        // Alone, the reservation at start is at most this share of the peak,
        // in per cent (0: unchecked): one far above leaves a picture whole
        // under a limit that would hold it.
        unsigned start_over_peak_pct = 0;
    };
    const Case cases[] = {
        {"rgb.png", oracle::write_png(pngfx::photo_rgb(900, 700)), {}},
        {"noise-rgb.png", oracle::write_png(noise_rgb), {}},
        {"rgb-effort4.png", oracle::write_png(pngfx::photo_rgb(900, 700)), {"-png-s4"}},
        {"rgb-lossless.png", oracle::write_png(pngfx::photo_rgb(900, 700)), {"-lossless"}},
        {"noise-rgb-lossless.png", oracle::write_png(noise_rgb), {"-lossless"}},
        {"dots-lossless.png", oracle::write_png(dots), {"-lossless"}},
        {"rgb-resized.png", oracle::write_png(pngfx::photo_rgb(4000, 3000)), {"-resize=300"}},
        {"smooth-large.png", oracle::write_png(smooth_wallpaper()), {}, 130},
        {"rgba.png", oracle::write_png(pngfx::rgba_icon(800, 600)), {}},
        {"gray.png", oracle::write_png(gray), {}},
        {"gray-lossless.png", oracle::write_png(gray), {"-lossless"}},
        {"gray-alpha.png", oracle::write_png(gray_alpha), {}},
        {"palette.png", oracle::write_png(palette), {}},
        {"noise-palette.png", oracle::write_png(noise), {}},
        {"noise-palette-lossless.png", oracle::write_png(noise), {"-lossless"}},
        {"animation.png", rgb_animation(), {"-png-s1"}},
        {"palette-animation.png", palette_animation(), {"-png-s0"}},
        {"photo.jpg", Bytes(photo_jpeg.begin(), photo_jpeg.end()), {}},
        {"progressive.jpg", Bytes(progressive_jpeg.begin(), progressive_jpeg.end()), {"-lossless"}},
        // The lossy road holds the decode's coefficients and pixels at first,
        // and grows only for a transcode; a resize decodes at the decoder's
        // scale, the coefficients at full size beside it.
        {"progressive-reencoded.jpg", Bytes(progressive_jpeg.begin(), progressive_jpeg.end()), {}},
        {"progressive-resized.jpg", Bytes(progressive_jpeg.begin(), progressive_jpeg.end()), {"-resize=300"}},
        {"photo-resized.jpg", Bytes(photo_jpeg.begin(), photo_jpeg.end()), {"-resize=300"}},
        // The view resamples the result at its full size to the preview's.
        {"progressive-preview.jpg", Bytes(progressive_jpeg.begin(), progressive_jpeg.end()), {"-preview"}},
        {"noise-reencoded.jpg", Bytes(noise_jpeg.begin(), noise_jpeg.end()), {"-q=99"}},
        {"noise-effort2.jpg", Bytes(noise_jpeg.begin(), noise_jpeg.end()), {"-lossless", "-jpg-s2"}},
        {"noise-effort4.jpg", Bytes(noise_jpeg.begin(), noise_jpeg.end()), {"-lossless", "-jpg-s4"}},
        {"noise-squeezed.jpg", Bytes(noise_jpeg.begin(), noise_jpeg.end()), {"-q=90", "-jpg-s2"}},
    };
    for (const Case& c : cases) {
        for (const char* level : {"-process=1", "-process=4"}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << level);
            const std::string path = dir / c.name;
            pngfx::write_file(path, c.bytes);
            std::vector<std::string> options = c.options;
            options.push_back(level);
            default_flags df;
            init_default_flags(&df);
            std::vector<size_t> inputs;
            ASSERT_EQ(parse_command_line(options, &df, &inputs), parse_outcome::run);
            // With -process=4 the one file may have a team of all it asks for.
            const unsigned team = df.inner_threads > 1 ? team_threads_per_worker : 0;
            const uint64_t want = estimate(path, df, team);
            ASSERT_GT(want, 0u);
            const uint64_t start = need_of(path, df).alone;
            // The budget holds the estimate: loans beside the file (team and
            // block threads, the optimiser's match cache) only where they fit.
            uint64_t held = 0;
            const uint64_t grown = peak_growth(path, df, want, &held);
            ASSERT_GT(grown, 0u);
            EXPECT_LE(grown, want) << "peak grew by " << grown / 1024 << " KiB, estimate " << want / 1024 << " KiB";
            // What the budget held: the reservation at start or grown, and loans.
            EXPECT_LE(grown, held) << "peak grew by " << grown / 1024 << " KiB, the budget held " << held / 1024
                                   << " KiB";
            if (c.start_over_peak_pct != 0 && team == 0) {
                EXPECT_LE(start * 100, grown * c.start_over_peak_pct)
                    << "reserved " << start / 1024 << " KiB at start, peak grew by " << grown / 1024 << " KiB";
            }
        }
    }
    unsetenv("LOCALAPPDATA");
}

// Block threads run only beside a team: the file is granted a full team and
// either none or three block threads, and what the three add to the peak is
// held against their share. Random pixels make blocks as large as they come.
TEST(MemoryEstimate, BlockThreadsShareCoversWhatTheyAdd)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory (shadow, quarantine) is no part of the estimate";
#endif
    constexpr uint64_t blocks = 3;
    if (compute_budget_capacity() < 1 + team_threads_per_worker + blocks)
        GTEST_SKIP() << "too few compute slots for block threads beside a team";
    temp_folder dir;
    setenv("LOCALAPPDATA", dir.path.c_str(), 1);
    oracle::Image noise;
    noise.w = 2000;
    noise.h = 2000;
    noise.color_type = 6;
    uint32_t seed = 11;
    for (size_t i = 0; i < size_t{noise.w} * noise.h * 4; ++i) noise.rows.push_back(uint8_t(pngfx::lcg_next(seed) >> 8));
    const Bytes png = oracle::write_png(noise);
    std::vector<std::string> options = {"-lossless", "-process=4"};
    default_flags df;
    init_default_flags(&df);
    std::vector<size_t> inputs;
    ASSERT_EQ(parse_command_line(options, &df, &inputs), parse_outcome::run);
    const std::string path = dir / "noise.png";
    pngfx::write_file(path, png);
    const memory_need need = need_of(path, df);
    ASSERT_GT(need.per_block_thread, 0u);
    const uint64_t team = need.alone + team_threads_per_worker * need.per_team_thread + (uint64_t{1} << 20);
    const uint64_t without = peak_growth(path, df, team);
    pngfx::write_file(path, png);
    const uint64_t with = peak_growth(path, df, team + blocks * need.per_block_thread);
    ASSERT_GT(without, 0u);
    ASSERT_GT(with, 0u);
    EXPECT_LE(with, team + blocks * need.per_block_thread);
    EXPECT_LE(with - std::min(with, without), blocks * need.per_block_thread)
        << "block threads added " << (with - std::min(with, without)) / 1024 << " KiB, their share "
        << blocks * need.per_block_thread / 1024 << " KiB";
    unsetenv("LOCALAPPDATA");
}
