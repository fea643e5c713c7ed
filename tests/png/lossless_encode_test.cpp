// Lossless encodings judged by libpng: every effort, every kind of picture,
// sequential and parallel trial forms; bytes independent of threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "encoding_fixture.h"
#include "mirtpng.h"
#include "png_optimizer.h"
#include "zopfli.h"

using namespace encoding_fixture;

namespace {

struct Encoded {
    uint8_t status = 255;
    Bytes png;
    Bytes image_after;
    file_flags ff;
};

Encoded encode_at(const Picture& p, uint8_t level, bool parallel)
{
    Encoded e;
    e.ff = analysed(p, level);
    e.ff.single_input = parallel ? 1 : 0;
    e.ff.inner_threads = parallel ? 4 : 1;
    Bytes image = p.rgba;
    if (level == 0) {
        mirtpng::State state;
        e.status = encode_lossless_fast(e.png, image, state, &e.ff);
    } else {
        e.status = encode_lossless(e.png, image, &e.ff);
    }
    e.image_after = image;
    return e;
}

std::vector<Picture> pictures()
{
    return {photo(160, 120), screenshot(160, 120), clip_art(150, 140), icon(128, 128), gray_ramp(140, 130),
            sprite_strip(16, 1200), photo(7, 5), icon(1, 1), icon(160, 160), poster(320, 300), poster(100, 90)};
}

}  // namespace

TEST(LosslessEncode, EveryEffortDecodesToTheInputWithLibpng)
{
    for (const Picture& p : pictures()) {
        for (uint8_t level : {0, 1, 2, 3, 4, 255}) {
            for (bool parallel : {false, true}) {
                SCOPED_TRACE(p.name + " " + std::to_string(p.w) + "x" + std::to_string(p.h) + " effort " +
                             std::to_string(level) + (parallel ? " parallel" : " sequential"));
                const Encoded e = encode_at(p, level, parallel);
                ASSERT_EQ(e.status, 0);
                ASSERT_EQ(e.ff.status, 0);
                ASSERT_TRUE(is_whole_png(e.png));
                Bytes decoded;
                uint32_t w = 0, h = 0;
                ASSERT_TRUE(libpng_rgba(e.png, &decoded, &w, &h));
                EXPECT_EQ(w, p.w);
                EXPECT_EQ(h, p.h);
                EXPECT_TRUE(same_visible(decoded, p.rgba));
            }
        }
    }
}

TEST(LosslessEncode, FastEncodingLeavesTheImageForLaterSteps)
{
    for (const Picture& p : {icon(160, 160), clip_art(60, 50), photo(80, 60)}) {
        for (bool parallel : {false, true}) {
            const Encoded e = encode_at(p, 0, parallel);
            ASSERT_EQ(e.status, 0);
            EXPECT_TRUE(same_visible(e.image_after, p.rgba)) << p.name;
        }
    }
}

TEST(LosslessEncode, FewColouredPaletteImageIsEncodedOnceUnfiltered)
{
    const Picture p = clip_art(150, 140);
    Encoded e = encode_at(p, 0, false);
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.ff.filter_strategy, 0);
    std::vector<uint8_t> rows;
    ASSERT_EQ(read_row_filter_types(&rows, e.png, p.h), 0);
    for (uint8_t t : rows) EXPECT_EQ(t, 0);
}

TEST(LosslessEncode, BytesDoNotDependOnThreadsSlotsOrEarlierWork)
{
    const std::vector<Picture> set = {icon(160, 160), poster(320, 300), sprite_strip(16, 1200)};
    for (uint8_t level : {0, 1, 2, 4}) {
        for (const Picture& p : set) {
            if (level == 4 && p.name != "sprite strip") continue;  // the optimiser's threads, once
            const unsigned before = compute_budget_capacity();
            compute_budget_set_capacity(1);  // no free slot: every section on the caller
            const Encoded alone = encode_at(p, level, true);
            compute_budget_set_capacity(8);
            const Encoded wide = encode_at(p, level, true);
            compute_budget_set_capacity(before);
            ASSERT_EQ(alone.status, 0);
            EXPECT_EQ(alone.png, wide.png) << p.name << " effort " << int(level);
            // Two workers at once, each having encoded something else first.
            Encoded a, b;
            std::thread t1([&] {
                (void)encode_at(photo(40, 30), level, true);
                a = encode_at(p, level, true);
            });
            std::thread t2([&] {
                (void)encode_at(clip_art(50, 50), level, true);
                b = encode_at(p, level, true);
            });
            t1.join();
            t2.join();
            EXPECT_EQ(a.png, alone.png) << p.name;
            EXPECT_EQ(b.png, alone.png) << p.name;
        }
    }
}

TEST(TrialResult, OnlyAWholePngHasASize)
{
    const Encoded e = encode_at(photo(20, 10), 1, false);
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(png_trial_size(e.png, 0), e.png.size());
    EXPECT_EQ(png_trial_size(e.png, 83), png_no_size);
    EXPECT_EQ(png_trial_size({}, 0), png_no_size);
    Bytes cut(e.png.begin(), e.png.end() - 1);
    EXPECT_EQ(png_trial_size(cut, 0), png_no_size);
    Bytes trailing = e.png;
    trailing.push_back(0);
    EXPECT_EQ(png_trial_size(trailing, 0), png_no_size);
    Bytes no_signature = e.png;
    no_signature[1] = 'X';
    EXPECT_EQ(png_trial_size(no_signature, 0), png_no_size);
    EXPECT_TRUE(png_matches_rgba(e.png, photo(20, 10).rgba, 20, 10, false));
}

#include "encode_steps.h"

TEST(TrialSections, AThrowingSectionFailsTheCallNotTheProcess)
{
    for (bool parallel : {false, true}) {
        std::atomic<int> done{0};  // the sections may run at once
        std::vector<std::function<void()>> tasks = {[&] { throw std::bad_alloc(); },
                                                    [&] { done += 1; },
                                                    [&] { throw std::runtime_error("x"); }};
        EXPECT_FALSE(run_sections(tasks, parallel));
        EXPECT_EQ(done.load(), 1);  // the other sections still ran
        EXPECT_TRUE(run_sections({[&] { done += 1; }, [&] { done += 1; }}, parallel));
        EXPECT_EQ(done.load(), 3);
    }
}
