// Files whose text chunks inflate to far more than the picture: every reader
// that hands such a file to libpng must stay bounded in time and memory and
// give the same result as for the file without the text.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include "../png/png_file_fixture.h"
#include "animations.h"
#include "apng.h"
#include "driver.h"
#include "srgb.h"

using namespace apngfx;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_space_limit = false;  // the sanitizer reserves terabytes of shadow memory
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_space_limit = false;
#else
constexpr bool address_space_limit = true;
#endif
#else
constexpr bool address_space_limit = true;
#endif

uint64_t address_space_now()
{
    unsigned long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    return uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
}

long peak_rss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Runs fn in a child process under an alarm of `seconds` and, where the build
// allows, an address-space limit of what the process maps now plus
// 4 x growth_bytes. The child's peak resident size may grow by at most
// growth_bytes. Empty when fn returned true within the bounds; else why not.
std::string run_bounded(const std::function<bool()>& fn, uint64_t growth_bytes, unsigned seconds)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        if (address_space_limit) {
            const rlimit lim{address_space_now() + 4 * growth_bytes, address_space_now() + 4 * growth_bytes};
            setrlimit(RLIMIT_AS, &lim);
        }
        alarm(seconds);
        const long before = peak_rss_kb();
        const bool ok = fn();
        const long grown = peak_rss_kb() - before;
        _exit(!ok ? 1 : uint64_t(grown) * 1024 > growth_bytes ? 2 : 0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return "lost the child";
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        return "time limit passed";
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    switch (WEXITSTATUS(status)) {
    case 0: return "";
    case 1: return "result differs from the file without text";
    case 2: return "peak memory grew past the bound";
    default: return "exit code " + std::to_string(WEXITSTATUS(status));
    }
}

// A zTXt chunk whose text inflates to 7,000,000 letters (about 7 KB stored).
Chunk big_text_chunk()
{
    const Bytes text(7000000, 'A');
    uLongf size = compressBound(uLong(text.size()));
    const size_t head = 9;  // keyword "Comment", its terminator, method 0
    Bytes data(head + size, 0);
    memcpy(data.data(), "Comment", 7);
    compress2(data.data() + head, &size, text.data(), uLong(text.size()), 9);
    data.resize(head + size);
    return {"zTXt", data};
}

// The file with, after IHDR, the profile (when given) and `texts` copies of
// the text chunk; a still image keeps only IHDR, PLTE, tRNS, IDAT and IEND.
Bytes with_chunks(const Bytes& file, bool still, const Chunk* profile, const Chunk& text, size_t texts)
{
    std::vector<Chunk> out;
    for (const Chunk& c : split_chunks(file)) {
        if (still && (c.type == "acTL" || c.type == "fcTL" || c.type == "fdAT"))
            continue;
        out.push_back(c);
        if (c.type == "IHDR") {
            if (profile)
                out.push_back(*profile);
            out.insert(out.end(), texts, text);
        }
    }
    return join_chunks(out);
}

bool load_equals(const std::string& path, const std::vector<loaded_frame>& want)
{
    std::vector<loaded_frame> frames;
    uint32_t plays = 0;
    if (load_apng_frames(path, &frames, &plays) == apng_load_nothing || frames.size() != want.size())
        return false;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].pixels != want[i].pixels || frames[i].delay_num != want[i].delay_num ||
            frames[i].delay_den != want[i].delay_den)
            return false;
    return true;
}

struct srgb_result {
    Bytes pixels;
    uint8_t keep_icc = 1;
    bool converted = false;
    bool operator==(const srgb_result& o) const
    {
        return pixels == o.pixels && keep_icc == o.keep_icc && converted == o.converted;
    }
};

srgb_result convert(const std::string& path)
{
    srgb_result r;
    for (int i = 0; i < 64; ++i)
        r.pixels.push_back(uint8_t(i * 37 + (i % 4) * 11));
    file_flags ff{};
    ff.width = 4;
    ff.height = 4;
    ff.pixel_count = 16;
    ff.keep_icc = 1;
    r.converted = convert_png_to_srgb(path, r.pixels, &ff);
    r.keep_icc = ff.keep_icc;
    return r;
}

}  // namespace

// 200 text chunks of 7 MB each before the image data: inflated once per frame
// (and held by the first frame's reader), they took minutes and gigabytes.
TEST(TextChunks, ReadersStayBoundedAndSeeTheSamePicture)
{
    // Palette with tRNS: both must still reach every frame's reader.
    Bytes base;
    for (const NamedAnim& s : sample_animations())
        if (s.name == "palette_with_alpha")
            base = build_apng(s.anim);
    ASSERT_FALSE(base.empty());
    const Chunk text = big_text_chunk();
    const Chunk profile{"iCCP", pngfx::iccp_data()};
    const uint64_t growth = uint64_t(64) << 20;
    TempDir dir;
    struct Case {
        const char* name;
        bool still, with_profile;
        bool frames;  // load the frames, else read the profile for -srgb
    } cases[] = {
        {"animation: frame loader", false, false, true},
        {"animation with a profile: frame loader", false, true, true},
        {"animation with a profile: -srgb", false, true, false},
        {"still image with a profile: -srgb", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Chunk* p = c.with_profile ? &profile : nullptr;
        const std::string plain = dir / "plain.png", heavy = dir / "heavy.png";
        write_file(plain, with_chunks(base, c.still, p, text, 0));
        write_file(heavy, with_chunks(base, c.still, p, text, 200));
        if (c.frames) {
            std::vector<loaded_frame> want;
            uint32_t plays = 0;
            ASSERT_NE(load_apng_frames(plain, &want, &plays), apng_load_nothing);
            ASSERT_GT(want.size(), 1u);
            EXPECT_EQ(run_bounded([&] { return load_equals(heavy, want); }, growth, 20), "");
        } else {
            const srgb_result want = convert(plain);
            ASSERT_TRUE(want.converted);
            ASSERT_EQ(want.keep_icc, 0);  // the profile was found and used
            EXPECT_EQ(run_bounded([&] { return convert(heavy) == want; }, growth, 20), "");
        }
    }
}
