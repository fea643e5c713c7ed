// The APNG road end to end: replaced only by a smaller file that plays back
// the same, damaged inputs left alone, no work file left behind.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "animations.h"
#include "apng.h"
#include "driver.h"
#include "encode_faults.h"
#include "png_optimizer.h"
#include "resize.h"

using namespace apngfx;

namespace {

size_t count_chunks(const Bytes& file, const std::string& type)
{
    size_t n = 0;
    for (const Chunk& c : split_chunks(file))
        n += c.type == type;
    return n;
}

// The record as the driver and the PNG road's inspection leave it.
file_flags flags_for(const Bytes& file, bool lossless, uint8_t png_level, bool no_alpha = false)
{
    default_flags df;
    init_default_flags(&df);
    df.lossless = lossless;
    df.png_level = png_level;
    df.no_alpha = no_alpha;
    file_flags ff;
    init_file_flags(&ff, df, uint32_t(file.size()));
    ff.is_apng = 1;
    ff.frame_count = uint32_t(count_chunks(file, "fcTL"));
    ff.channels = 4;
    return ff;
}

struct RoadRun {
    uint8_t status;
    Bytes before, after;
};

// Runs the road on the file with the work folder in its own empty folder,
// and checks that no work file is left there.
RoadRun run_road(const TempDir& dir, const Bytes& input, bool lossless, uint8_t png_level,
                 encode_faults::fault fault = nullptr, bool no_alpha = false, uint16_t resize = 0)
{
    TempDir work;
    setenv("LOCALAPPDATA", work.path.c_str(), 1);
    const std::string path = dir / "anim.png";
    write_file(path, input);
    file_flags ff = flags_for(input, lossless, png_level, no_alpha);
    ff.resize = resize;
    std::vector<uint8_t> scratch;
    RoadRun r;
    r.before = input;
    {
        const encode_faults::scoped_fault faulty_encoder(fault);
        r.status = optimize_apng_file(path, scratch, &ff);
    }
    EXPECT_EQ(r.status, ff.status);
    EXPECT_TRUE(scratch.empty());
    EXPECT_EQ(work.entry_count(), 0u) << "work file left behind";
    r.after = read_file(path);
    unsetenv("LOCALAPPDATA");
    return r;
}

}  // namespace

TEST(ApngRoad, LosslessResultIsSmallerAndPlaysTheSame)
{
    TempDir dir;
    for (uint8_t level : {0, 255})
        for (const NamedAnim& s : sample_animations()) {
            SCOPED_TRACE(s.name + " effort " + std::to_string(level));
            RoadRun r = run_road(dir, build_apng(s.anim), true, level);
            ASSERT_EQ(r.status, 0);
            EXPECT_LT(r.after.size(), r.before.size());
            EXPECT_EQ(validate_apng(r.after), "");
            EXPECT_EQ(compare_playback(render(r.before), render(r.after)), "");
        }
}

TEST(ApngRoad, AutomaticModeKeepsTheAnimationSound)
{
    TempDir dir;
    for (const NamedAnim& s : sample_animations()) {
        SCOPED_TRACE(s.name);
        RoadRun r = run_road(dir, build_apng(s.anim), false, 1);
        ASSERT_EQ(r.status, 0);
        if (r.after == r.before)
            continue;  // the reduced animation was not smaller
        EXPECT_LT(r.after.size(), r.before.size());
        EXPECT_EQ(validate_apng(r.after), "");
        Rendered in = render(r.before), out = render(r.after);
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.width, in.width);
        EXPECT_EQ(out.has_hidden, in.has_hidden);
        EXPECT_LE(out.frames.size(), in.frames.size());
    }
}

// Ten 64 x 64 RGB frames of a smooth gradient that moves one pixel a frame:
// it compresses far better losslessly than after posterisation or a palette.
Anim drifting_gradient()
{
    Anim a;
    a.width = a.height = 64;
    a.color_type = 2;
    for (uint32_t k = 0; k < 10; ++k) {
        Frame f;
        f.w = f.h = 64;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                f.raw.insert(f.raw.end(),
                             {uint8_t(40 + (x + k) * 2), uint8_t(60 + y * 2), uint8_t(100 + x + k + y)});
        a.frames.push_back(f);
    }
    return a;
}

TEST(ApngRoad, AutomaticModeIsNeverLargerThanLossless)
{
    TempDir dir;
    const Bytes input = build_apng(drifting_gradient());
    for (uint8_t level : {0, 255}) {
        SCOPED_TRACE("effort " + std::to_string(level));
        RoadRun lossless = run_road(dir, input, true, level);
        RoadRun automatic = run_road(dir, input, false, level);
        ASSERT_EQ(lossless.status, 0);
        ASSERT_EQ(automatic.status, 0);
        ASSERT_LT(lossless.after.size(), input.size());
        EXPECT_LE(automatic.after.size(), lossless.after.size());
        // The lossless encoding won: the animation plays back exactly.
        EXPECT_EQ(validate_apng(automatic.after), "");
        EXPECT_EQ(compare_playback(render(input), render(automatic.after)), "");
    }
}

TEST(ApngRoad, ResultThatIsNotSmallerLeavesTheFile)
{
    TempDir dir;
    RoadRun first = run_road(dir, build_apng(sample_animations()[1].anim), true, 0);
    ASSERT_EQ(first.status, 0);
    RoadRun again = run_road(dir, first.after, true, 0);
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(again.after == again.before || again.after.size() < again.before.size());
    EXPECT_EQ(compare_playback(render(first.before), render(again.after)), "");
}

TEST(ApngRoad, IdenticalFramesBecomeAPlainPng)
{
    TempDir dir;
    RoadRun r = run_road(dir, build_apng(repeated_frames({2, 2, 2}, 1, 10)), true, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(count_chunks(r.after, "acTL"), 0u);
    EXPECT_EQ(count_chunks(r.after, "fcTL"), 0u);
    EXPECT_EQ(validate_apng(r.after), "");
    EXPECT_EQ(compare_playback(render(r.before), render(r.after)), "");
}

// Without acTL the file is a still image to every viewer: an fcTL before the
// IDAT (here naming a smaller region) must not crop or move the picture.
TEST(ApngRoad, FcTLWithoutAcTLLeavesAStillImage)
{
    Anim a = sample_animations()[1].anim;
    a.frames.resize(1);
    auto chunks = split_chunks(build_apng(a));
    std::vector<Chunk> kept;
    for (Chunk& c : chunks) {
        if (c.type == "acTL")
            continue;
        if (c.type == "fcTL") {
            c.data[7] = 8;   // width 8 of 32
            c.data[11] = 4;  // height 4 of 16
            c.data[19] = 2;  // y_offset 2
        }
        kept.push_back(c);
    }
    const Bytes input = join_chunks(kept);
    TempDir dir;
    RoadRun r = run_road(dir, input, true, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_LT(r.after.size(), r.before.size());
    EXPECT_EQ(validate_apng(r.after), "");
    EXPECT_EQ(compare_playback(render(r.before), render(r.after)), "");
}

// Thin animation frames shrink like thin still strips: each 1 x 500 frame
// becomes 1 x 24, its two tones averaged.
TEST(ApngRoad, ResizeShrinksThinFrames)
{
    Anim a;
    a.width = 1;
    a.height = 500;
    a.color_type = 0;
    for (int n = 0; n < 2; ++n) {
        Frame f;
        f.w = 1;
        f.h = 500;
        for (uint32_t y = 0; y < f.h; ++y) f.raw.push_back((y < 250) == (n == 0) ? 0 : 255);
        a.frames.push_back(f);
    }
    TempDir dir;
    const RoadRun r0 = run_road(dir, build_apng(a), false, 0, nullptr, false, 24);
    EXPECT_EQ(r0.status, 0);

    const Bytes& after = r0.after;
    EXPECT_EQ(validate_apng(after), "");
    const Rendered r = render(after);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.width, 1u);
    EXPECT_EQ(r.height, 24u);
    ASSERT_EQ(r.frames.size(), 2u);
    for (size_t n = 0; n < 2; ++n) {
        const Bytes& px = r.frames[n];
        ASSERT_EQ(px.size(), 24u * 4);
        double sum = 0;
        for (size_t i = 0; i < px.size(); i += 4) sum += px[i];
        EXPECT_NEAR(sum / 24, 127.5, 4) << "frame " << n;
        EXPECT_EQ(px[0] < 128, n == 0) << "frame " << n;
    }
}

// An animation is resized by one frame's longer side, and each frame on its
// own: every written frame equals its input frame resized alone, and a stack
// of black and white frames stays black and white.
TEST(ApngRoad, ResizedFramesMatchEachFrameResizedAlone)
{
    struct Case {
        const char* name;
        uint32_t w, h, frames;
        bool black_white;
        uint32_t want_w, want_h;
    };
    const Case cases[] = {
        {"landscape", 200, 150, 3, false, 100, 75},
        {"landscape, odd height", 160, 107, 2, false, 100, 67},
        {"wider than the target, no taller", 1000, 5, 3, false, 100, 1},
        {"portrait", 90, 150, 2, false, 60, 100},
        {"black and white", 100, 300, 4, true, 33, 100},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Anim a;
        a.width = c.w;
        a.height = c.h;
        a.color_type = 6;
        for (uint32_t k = 0; k < c.frames; ++k) {
            Frame f;
            f.w = c.w;
            f.h = c.h;
            for (uint32_t y = 0; y < c.h; ++y)
                for (uint32_t x = 0; x < c.w; ++x) {
                    const uint8_t v = (k % 2) ? 255 : 0;
                    if (c.black_white)
                        f.raw.insert(f.raw.end(), {v, v, v, 255});
                    else
                        f.raw.insert(f.raw.end(), {uint8_t(x * 7 + k * 50), uint8_t(y * 5 + x * k),
                                                   uint8_t((x ^ y) * 3 + k), 255});
                }
            a.frames.push_back(f);
        }
        const Bytes input = build_apng(a);
        // Lossless, so that the written frames are the resized ones exactly.
        const RoadRun r = run_road(dir, input, true, 1, nullptr, false, 100);
        EXPECT_EQ(r.status, 0);

        const Rendered in = render(input), out = render(r.after);
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.width, c.want_w);
        EXPECT_EQ(out.height, c.want_h);
        ASSERT_EQ(out.frames.size(), in.frames.size());
        for (size_t k = 0; k < in.frames.size(); ++k) {
            file_flags one = flags_for(input, false, 1);
            one.frame_count = 0;
            one.width = c.w;
            one.height = c.h;
            one.pixel_count = c.w * c.h;
            one.resize = 100;
            one.keep_transparency = 0;
            std::vector<uint8_t> alone = in.frames[k];
            resize_image(alone, &one, true);
            EXPECT_EQ(out.frames[k], alone) << "frame " << k;
            if (c.black_white) {
                const uint8_t v = (k % 2) ? 255 : 0;
                for (size_t i = 0; i < out.frames[k].size(); i += 4)
                    ASSERT_EQ(out.frames[k][i], v) << "frame " << k << " pixel " << i / 4;
            }
        }
    }
}

// Damaged files fail without touching the input.
TEST(ApngRoad, DamagedInputsAreLeftUntouched)
{
    const Bytes good = build_apng(sample_animations()[0].anim);
    struct Case {
        const char* name;
        Bytes file;
    };
    std::vector<Case> cases;
    {
        const size_t offset = chunk_offset(good, "fdAT", 2);
        cases.push_back({"truncated mid-fdAT", Bytes(good.begin(), good.begin() + ptrdiff_t(offset + 30))});
    }
    {
        auto chunks = split_chunks(good);
        for (Chunk& c : chunks)
            if (c.type == "fcTL" && c.data[0] == 0 && c.data[3] == 3)
                c.data[19] = 200;  // y_offset 200 on a 20-row canvas
        cases.push_back({"fcTL offset past the canvas", join_chunks(chunks)});
    }
    {
        auto chunks = split_chunks(good);
        for (Chunk& c : chunks)
            if (c.type == "fdAT")
                c.data.resize(2);
        cases.push_back({"fdAT shorter than 4 bytes", join_chunks(chunks)});
    }
    {
        // Correct CRCs, but the second frame's zlib stream is broken from its
        // first byte: libpng's progressive reader only warns and leaves the
        // frame's rows unwritten.
        auto chunks = split_chunks(good);
        int fdat_seen = 0;
        for (Chunk& c : chunks)
            if (c.type == "fdAT" && ++fdat_seen == 1)
                c.data[4] = 0xA7;  // compression method 7
        cases.push_back({"frame data with a broken zlib header", join_chunks(chunks)});
    }
    {
        // A stream that ends with its check value one byte past the rows.
        auto chunks = split_chunks(good);
        Chunk& fdat = *std::find_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.type == "fdAT"; });
        Bytes rows(1 << 16);
        uLongf size = rows.size();
        ASSERT_EQ(uncompress(rows.data(), &size, fdat.data.data() + 4, uLong(fdat.data.size() - 4)), Z_OK);
        rows.resize(size + 1);
        uLongf packed = compressBound(uLong(rows.size()));
        fdat.data.resize(4 + packed);
        ASSERT_EQ(compress(fdat.data.data() + 4, &packed, rows.data(), uLong(rows.size())), Z_OK);
        fdat.data.resize(4 + packed);
        cases.push_back({"frame data one byte past the rows", join_chunks(chunks)});
    }
    for (const char* type : {"acTL", "fcTL"}) {
        auto chunks = split_chunks(good);
        std::find_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.type == type; })->data.push_back(0);
        cases.push_back({type[0] == 'a' ? "acTL of 9 bytes" : "fcTL of 27 bytes", join_chunks(chunks)});
    }
    {
        // 65,535 animation frames after a hidden default image: more frames
        // than the record counts.
        Anim a;
        a.width = a.height = 1;
        a.color_type = 0;
        a.hidden_default = true;
        a.default_raw = {0};
        Frame f;
        f.w = f.h = 1;
        f.raw = {7};
        a.frames.assign(65535, f);
        cases.push_back({"65,535 fcTL and a hidden image", build_apng(a)});
    }
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoadRun r = run_road(dir, c.file, true, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.after == r.before);
    }
}

// The walk stops at a damaged fcTL while 65,536 more frame-control chunks
// follow: the shortened animation must still be noticed (a 16-bit count of
// the fcTL chunks would wrap and match the frames loaded).
TEST(ApngRoad, ShortenedAnimationIsNoticedPastSixteenBitCounts)
{
    Anim a = sample_animations()[1].anim;
    a.frames.resize(2);
    auto chunks = split_chunks(build_apng(a));
    const Chunk iend = chunks.back();
    chunks.pop_back();
    Chunk fctl;
    for (const Chunk& c : chunks)
        if (c.type == "fcTL")
            fctl = c;
    Chunk damaged = fctl;
    damaged.data[19] = 200;  // y_offset past the 16-row canvas
    chunks.push_back(damaged);
    chunks.insert(chunks.end(), 65535, fctl);
    chunks.push_back(iend);
    const Bytes input = join_chunks(chunks);

    TempDir dir, work;
    setenv("LOCALAPPDATA", work.path.c_str(), 1);
    write_file(dir / "anim.png", input);
    default_flags df;
    init_default_flags(&df);
    df.lossless = 1;
    df.png_level = 0;
    file_flags ff;
    init_file_flags(&ff, df, uint32_t(input.size()));
    EXPECT_EQ(optimize_png_file(dir / "anim.png", &ff), 1);
    unsetenv("LOCALAPPDATA");
    EXPECT_TRUE(read_file(dir / "anim.png") == input);
    EXPECT_EQ(work.entry_count(), 0u);
}

// The work file needs no work folder, as the PNG and JPEG roads need none:
// the animation is optimised all the same and no folder appears.
TEST(ApngRoad, MissingWorkFolderStillOptimisesTheFile)
{
    TempDir dir;
    const Bytes input = build_apng(sample_animations()[1].anim);
    write_file(dir / "anim.png", input);
    setenv("LOCALAPPDATA", (dir / "missing").c_str(), 1);
    file_flags ff = flags_for(input, true, 0);
    std::vector<uint8_t> scratch;
    EXPECT_EQ(optimize_apng_file(dir / "anim.png", scratch, &ff), 0);
    unsetenv("LOCALAPPDATA");
    const Bytes after = read_file(dir / "anim.png");
    EXPECT_LT(after.size(), input.size());
    EXPECT_EQ(validate_apng(after), "");
    EXPECT_EQ(compare_playback(render(input), render(after)), "");
    EXPECT_EQ(dir.entry_count(), 1u);
}

// Workers that meet animations at the same time take turns; each result is
// the one a lone run gives.
TEST(ApngRoad, ConcurrentFilesGiveTheSameBytes)
{
    TempDir dir, work;
    const Bytes input = build_apng(sample_animations()[0].anim);
    setenv("LOCALAPPDATA", work.path.c_str(), 1);
    std::vector<uint8_t> statuses(4, 99);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < statuses.size(); ++i) {
        write_file(dir / ("a" + std::to_string(i) + ".png"), input);
        workers.emplace_back([&, i] {
            file_flags ff = flags_for(input, true, 1);
            std::vector<uint8_t> scratch;
            statuses[i] = optimize_apng_file(dir / ("a" + std::to_string(i) + ".png"), scratch, &ff);
        });
    }
    for (std::thread& t : workers)
        t.join();
    unsetenv("LOCALAPPDATA");
    const Bytes first = read_file(dir / "a0.png");
    EXPECT_LT(first.size(), input.size());
    for (size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i], 0);
        EXPECT_TRUE(read_file(dir / ("a" + std::to_string(i) + ".png")) == first);
    }
    EXPECT_EQ(work.entry_count(), 0u);
}

namespace {

// Changes the colour of the last visible pixel of the stack.
void flip_visible_pixel(std::vector<uint8_t>& rgba, uint32_t, uint32_t)
{
    for (size_t i = rgba.size(); i >= 4; i -= 4)
        if (rgba[i - 1] != 0) {
            for (size_t c = 4; c > 1; --c)
                rgba[i - c] ^= 0x40;
            return;
        }
}

// Repeats the top frame over every other frame (two-frame stacks): the road
// then merges them into one.
void copy_first_frame(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height)
{
    const size_t half = size_t(width) * (height / 2) * 4;
    std::copy(rgba.begin(), rgba.begin() + half, rgba.begin() + half);
}

// Recolours fully transparent pixels only: nothing a viewer can see.
void recolor_transparent(std::vector<uint8_t>& rgba, uint32_t, uint32_t)
{
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        if (rgba[i + 3] == 0)
            rgba[i] = rgba[i + 1] = rgba[i + 2] = 77;
}

}  // namespace

// A lossless result is held to the input's own frames, not only to the
// stacked image it was re-encoded from.
TEST(ApngRoad, LosslessResultMustShowTheInputPixels)
{
    TempDir dir;
    {
        for (const NamedAnim& s : sample_animations()) {
            SCOPED_TRACE(s.name);
            RoadRun r = run_road(dir, build_apng(s.anim), true, 0, flip_visible_pixel);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.after, r.before);
        }
    }
    {
        SCOPED_TRACE("distinct frames made equal and merged");
        RoadRun r = run_road(dir, build_apng(repeated_frames({1, 2}, 1, 10)), true, 0, copy_first_frame);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.after, r.before);
    }
    {
        SCOPED_TRACE("hidden colours of transparent pixels");
        RoadRun r = run_road(dir, build_apng(sample_animations()[0].anim), true, 0, recolor_transparent);
        ASSERT_EQ(r.status, 0);
        EXPECT_LT(r.after.size(), r.before.size());
        EXPECT_EQ(compare_playback(render(r.before), render(r.after)), "");
    }
}

namespace {

// 64 x 64 frames with blend SOURCE: the left half opaque (another gradient in
// the first two frames), the right half fully transparent over random colours.
Anim hidden_color_frames()
{
    Anim a;
    a.width = a.height = 64;
    uint32_t seed = 99;
    for (uint8_t k = 0; k < 2; ++k) {
        Frame f;
        f.w = f.h = 64;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                if (x < 32) {
                    f.raw.insert(f.raw.end(), {uint8_t(x * 8 + k * 40), uint8_t(y * 4), uint8_t(100 + k * 50), 255});
                    continue;
                }
                for (int c = 0; c < 3; ++c) {
                    seed = seed * 1103515245u + 12345u;
                    f.raw.push_back(uint8_t(seed >> 16));
                }
                f.raw.push_back(0);
            }
        a.frames.push_back(f);
    }
    // A third frame that changes only hidden colours, in one block.
    Frame f = a.frames.back();
    for (uint32_t y = 10; y < 20; ++y)
        for (uint32_t x = 40; x < 50; ++x) {
            uint8_t* p = &f.raw[(size_t(y) * 64 + x) * 4];
            p[0] = uint8_t(x * 5);
            p[1] = uint8_t(y * 9);
            p[2] = 77;
        }
    a.frames.push_back(f);
    return a;
}

}  // namespace

// With -noalpha every frame keeps the colours under its transparent pixels:
// exactly when lossless, near their own colours otherwise; and a lossless
// result that lost them is never written.
TEST(ApngRoad, NoalphaKeepsHiddenColoursOfEveryFrame)
{
    TempDir dir;
    const Bytes input = build_apng(hidden_color_frames());
    const Rendered in = render(input);
    ASSERT_TRUE(in.ok) << in.error;
    struct Case {
        const char* name;
        bool lossless;
        uint8_t level;
    };
    const Case cases[] = {{"-lossless", true, 255}, {"-lossless -png-s0", true, 0}, {"automatic", false, 255},
                          {"automatic -png-s0", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoadRun r = run_road(dir, input, c.lossless, c.level, nullptr, true);
        ASSERT_EQ(r.status, 0);
        ASSERT_LT(r.after.size(), r.before.size());
        EXPECT_EQ(validate_apng(r.after), "");
        const Rendered out = render(r.after);
        ASSERT_TRUE(out.ok) << out.error;
        ASSERT_EQ(out.frames.size(), in.frames.size());
        for (size_t i = 0; i < in.frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const Bytes& a = in.frames[i];
            const Bytes& b = out.frames[i];
            ASSERT_EQ(b.size(), a.size());
            if (c.lossless) {
                EXPECT_TRUE(a == b);
                continue;
            }
            uint64_t hidden = 0, error = 0;
            for (size_t p = 0; p < a.size(); p += 4) {
                ASSERT_EQ(b[p + 3], a[p + 3]) << "alpha of pixel " << p / 4;
                if (a[p + 3] != 0) continue;
                ++hidden;
                for (int k = 0; k < 3; ++k) error += uint64_t(std::abs(int(b[p + k]) - int(a[p + k])));
            }
            EXPECT_LE(error, hidden * 3 * 16) << "mean error per channel above 16";
        }
    }
    {
        SCOPED_TRACE("-lossless result with other hidden colours");
        RoadRun r = run_road(dir, input, true, 0, recolor_transparent, true);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.after, r.before);
    }
}
