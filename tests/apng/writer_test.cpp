// Loader, reduction and writer together: what is written plays back as the
// input did, and the chunk stream is sound.

#include <gtest/gtest.h>

#include "animations.h"
#include "apng.h"
#include "driver.h"

using namespace apngfx;

namespace {

// Per-file flags start from the program defaults, and only png_level is overridden, so each test
// varies the compression level alone.
file_flags flags_at(uint8_t png_level)
{
    default_flags df;
    init_default_flags(&df);
    file_flags ff;
    init_file_flags(&ff, df, 1000);
    ff.png_level = png_level;
    return ff;
}

// The frames as the road hands them to the writer: RGBA, transparent colours
// cleared (unless kept), merged, reduced and keyed.
std::vector<apng_frame> prepared(const std::vector<loaded_frame>& loaded, size_t hidden, bool keep_transparent)
{
    // One output frame per loaded frame, each marked as 4-byte RGBA (PNG colour type 6) whatever
    // the loader read, with its delay and pixels copied unchanged.
    std::vector<apng_frame> frames(loaded.size());
    for (size_t i = 0; i < loaded.size(); ++i) {
        apng_frame& f = frames[i];
        f.width = loaded[i].width;
        f.height = loaded[i].height;
        f.bytes_per_pixel = 4;
        f.color_type = 6;
        f.delay_num = loaded[i].delay_num;
        f.delay_den = loaded[i].delay_den;
        f.pixels = loaded[i].pixels;
        // Kept transparent colours must reach the writer untouched, which
        // KeptTransparentColoursPlayBackByteForByte checks canvas by canvas.
        if (!keep_transparent)
            clear_transparent_colors(f);
    }
    // Merging runs first, with the same hidden count the writer later receives, so that colour
    // reduction and the transparent key are chosen for the frames actually written.
    merge_identical_frames(frames, hidden);
    reduce_frame_color_type(frames, 0, keep_transparent);
    choose_transparent_key(frames);
    return frames;
}

// result starts at 1, the failure value write_apng returns (see UnwritablePathFails), so a load
// that finds nothing reports failure with an empty file.
struct Written {
    Bytes file;
    int result = 1;
};

Written rewrite(const TempDir& dir, const Bytes& input, uint8_t png_level, apng_write_options options)
{
    write_file(dir / "in.png", input);
    std::vector<loaded_frame> loaded;
    uint32_t plays = 0;
    Written w;
    int load = load_apng_frames(dir / "in.png", &loaded, &plays);
    // Nothing loaded: the caller gets result 1 and no bytes, and its ASSERT_EQ(w.result, 0) fails
    // there.
    if (load == apng_load_nothing)
        return w;
    // When the loader reports a hidden first image, that first frame is passed as hidden to both
    // the merge and the writer, so it is never merged into the animation.
    uint32_t hidden = load == apng_load_hidden_first ? 1 : 0;
    file_flags ff = flags_at(png_level);
    // The keep_transparent_colors option steers both the preparation and the writer, so the two
    // always agree on it.
    w.result = write_apng(dir / "out.png", prepared(loaded, hidden, options.keep_transparent_colors != 0), plays,
                          hidden, &ff, options);
    w.file = read_file(dir / "out.png");
    return w;
}

// Each matching chunk adds the bool as 0 or 1; a file that cannot be split gives whatever
// split_chunks returns, usually 0 here.
size_t count_chunks(const Bytes& file, const std::string& type)
{
    size_t n = 0;
    for (const Chunk& c : split_chunks(file))
        n += c.type == type;
    return n;
}

}  // namespace

// Each sample is rewritten at three PNG levels and with three filter option pairs, nine files per
// sample, each checked for a valid chunk stream and unchanged playback.
TEST(ApngWriter, PlaysBackEveryFrameWithASoundChunkStream)
{
    TempDir dir;
    const apng_write_options settings[] = {{0, 0}, {1, 0}, {1, 1}};
    for (const NamedAnim& s : sample_animations()) {
        const Bytes input = build_apng(s.anim);
        // The input is rendered once per sample and compared against every rewrite.
        const Rendered before = render(input);
        for (uint8_t level : {0, 2, 3})
            for (const apng_write_options& o : settings) {
                SCOPED_TRACE(s.name + " level " + std::to_string(level) + " filters " +
                             std::to_string(o.use_filters) + std::to_string(o.average_only));
                Written w = rewrite(dir, input, level, o);
                ASSERT_EQ(w.result, 0);
                EXPECT_EQ(validate_apng(w.file), "");
                EXPECT_EQ(compare_playback(before, render(w.file)), "");
            }
    }
}

namespace {

// 32 x 32, blend SOURCE: an opaque block over transparent pixels of one
// colour that is not black, then the same without the block, then back.
Anim block_over_coloured_transparency()
{
    Anim a;
    a.width = a.height = 32;
    // k = 1, 0, 1: block, no block, block, so no two neighbours are equal and nothing merges.
    for (int k : {1, 0, 1}) {
        Frame f;
        f.w = f.h = 32;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                // x and y in [8, 24): a 16 x 16 opaque square centred in the 32 x 32 frame; every
                // other pixel is (50, 60, 70) with alpha 0, which clearing would change.
                const bool block = k == 1 && x >= 8 && x < 24 && y >= 8 && y < 24;
                if (block)
                    f.raw.insert(f.raw.end(), {200, 20, 20, 255});
                else
                    f.raw.insert(f.raw.end(), {50, 60, 70, 0});
            }
        a.frames.push_back(f);
    }
    return a;
}

}  // namespace

// Frames whose colours under transparent pixels are kept play back with
// every byte of every canvas, whichever dispose and blend the writer picks.
TEST(ApngWriter, KeptTransparentColoursPlayBackByteForByte)
{
    TempDir dir;
    std::vector<NamedAnim> anims = sample_animations();
    anims.push_back({"block over coloured transparency", block_over_coloured_transparency()});
    for (const NamedAnim& s : anims) {
        const Bytes input = build_apng(s.anim);
        const Rendered before = render(input);
        ASSERT_TRUE(before.ok) << before.error;
        // Only level 0, with and without filters, since byte equality, not size, is tested.
        for (uint8_t filters : {0, 1}) {
            SCOPED_TRACE(s.name + " filters " + std::to_string(filters));
            apng_write_options o;
            o.use_filters = filters;
            o.keep_transparent_colors = 1;
            Written w = rewrite(dir, input, 0, o);
            ASSERT_EQ(w.result, 0);
            EXPECT_EQ(validate_apng(w.file), "");
            const Rendered after = render(w.file);
            ASSERT_TRUE(after.ok) << after.error;
            ASSERT_EQ(before.has_hidden, after.has_hidden);
            if (before.has_hidden) {
                EXPECT_TRUE(before.hidden_image == after.hidden_image);
            }
            // Whole canvases, in play order, against the input's with equal neighbours merged.
            std::vector<Bytes> expected;
            // The writer merges equal neighbours, so the expected canvases drop consecutive
            // repeats: block, empty, block stays three frames.
            for (const Bytes& f : before.frames)
                if (expected.empty() || expected.back() != f)
                    expected.push_back(f);
            ASSERT_EQ(after.frames.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_TRUE(after.frames[i] == expected[i]) << "frame " << i;
        }
    }
}

TEST(ApngWriter, IdenticalFramesBecomeOnePlainPng)
{
    TempDir dir;
    // When every frame is equal, they merge into one, and the writer emits a plain PNG: no acTL or
    // fcTL, one IDAT.
    Written w = rewrite(dir, build_apng(repeated_frames({4, 4, 4}, 1, 10)), 0, {});
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(validate_apng(w.file), "");
    EXPECT_EQ(count_chunks(w.file, "acTL"), 0u);
    EXPECT_EQ(count_chunks(w.file, "fcTL"), 0u);
    EXPECT_EQ(count_chunks(w.file, "IDAT"), 1u);
}

TEST(ApngWriter, EqualNeighboursMergeWithDelaysSummed)
{
    TempDir dir;
    // Frames 0,0,1,1,1,2, each shown for 1/10 s, form runs of 2, 3 and 1, which merge into delays
    // 2/10, 3/10 and 1/10.
    const Bytes input = build_apng(repeated_frames({0, 0, 1, 1, 1, 2}, 1, 10));
    Written w = rewrite(dir, input, 1, {});
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(validate_apng(w.file), "");
    Rendered out = render(w.file);
    ASSERT_EQ(out.delays.size(), 3u);
    EXPECT_EQ(out.delays[0], std::make_pair(2u, 10u));
    EXPECT_EQ(out.delays[1], std::make_pair(3u, 10u));
    EXPECT_EQ(out.delays[2], std::make_pair(1u, 10u));
    EXPECT_EQ(compare_playback(render(input), out), "");
}

TEST(ApngWriter, HiddenDefaultImageComesFirstAsIdat)
{
    TempDir dir;
    // Relies on the sixth sample having a hidden default image; the assert stops the test if the
    // list changes.
    const Anim anim = sample_animations()[5].anim;
    ASSERT_TRUE(anim.hidden_default);
    Written w = rewrite(dir, build_apng(anim), 0, {});
    ASSERT_EQ(w.result, 0);
    auto chunks = split_chunks(w.file);
    size_t first_idat = 0, first_fctl = 0;
    // Walking backwards leaves each index at its first occurrence; a missing chunk type leaves 0.
    for (size_t i = chunks.size(); i-- > 0;) {
        if (chunks[i].type == "IDAT") first_idat = i;
        if (chunks[i].type == "fcTL") first_fctl = i;
    }
    EXPECT_LT(first_idat, first_fctl);
    // One fcTL for each frame the animation was built from.
    EXPECT_EQ(count_chunks(w.file, "fcTL"), anim.frames.size());
}

TEST(ApngWriter, UnwritablePathFails)
{
    TempDir dir;
    std::vector<apng_frame> frames(1);
    frames[0].width = frames[0].height = 1;
    frames[0].bytes_per_pixel = 4;
    frames[0].color_type = 6;
    frames[0].pixels = {1, 2, 3, 4};
    file_flags ff = flags_at(0);
    // The directory "missing" does not exist in the fresh temp dir, so opening the output fails
    // and write_apng returns 1.
    EXPECT_EQ(write_apng(dir / "missing/out.png", frames, 0, 0, &ff, {}), 1);
}
