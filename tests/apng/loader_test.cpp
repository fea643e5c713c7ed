// The frame loader against the test-side renderer, and its handling of
// damaged chunk streams.

#include <gtest/gtest.h>
#include <png.h>

#include <iterator>

#include "../platform/allocation_faults.h"
#include "animations.h"
#include "apng.h"
#include "driver.h"
#include "memory_failures.h"

using namespace apngfx;

namespace {

// Wraps load_apng_frames so every test calls it the same way; the int it returns is compared with
// the apng_load_* codes.
int load(const std::string& path, std::vector<loaded_frame>* frames, uint32_t* plays)
{
    return load_apng_frames(path, frames, plays);
}

}  // namespace

TEST(FrameLoader, ComposesEveryFrameAsTheRendererPlaysIt)
{
    TempDir dir;
    for (const NamedAnim& s : sample_animations()) {
        SCOPED_TRACE(s.name);
        Bytes file = build_apng(s.anim);
        write_file(dir / "a.png", file);
        Rendered r = render(file);
        ASSERT_TRUE(r.ok) << r.error;
        std::vector<loaded_frame> frames;
        uint32_t plays = 0;
        int result = load(dir / "a.png", &frames, &plays);
        // A file with a hidden default image reports apng_load_hidden_first and hands that image
        // back as frame 0, ahead of the frames the renderer plays; hidden below shifts the
        // comparison by that one frame.
        EXPECT_EQ(result, s.anim.hidden_default ? apng_load_hidden_first : apng_load_all_animated);
        EXPECT_EQ(plays, s.anim.num_plays);
        const size_t hidden = s.anim.hidden_default ? 1 : 0;
        ASSERT_EQ(frames.size(), r.frames.size() + hidden);
        if (hidden) {
            EXPECT_EQ(frames[0].pixels, r.hidden_image);
        }
        for (size_t i = 0; i < r.frames.size(); ++i) {
            EXPECT_EQ(frames[i + hidden].pixels, r.frames[i]) << "frame " << i;
            EXPECT_EQ(frames[i + hidden].delay_num, r.delays[i].first);
            EXPECT_EQ(frames[i + hidden].delay_den, r.delays[i].second);
        }
    }
}

// OVER per pixel, worked by hand: canvas pixel (frame 0, SOURCE), source
// pixel (frame 1, OVER), result. Colours under transparent pixels count.
TEST(FrameLoader, OverBlendsEachPixelInOrder)
{
    struct Case {
        const char* name;
        uint8_t canvas[4], source[4], want[4];
    } cases[] = {
        {"transparent over transparent keeps the canvas colour", {10, 20, 30, 0}, {200, 100, 50, 0}, {10, 20, 30, 0}},
        {"transparent over opaque", {0, 0, 255, 255}, {1, 2, 3, 0}, {0, 0, 255, 255}},
        {"partial over transparent copies", {10, 20, 30, 0}, {200, 100, 50, 128}, {200, 100, 50, 128}},
        {"opaque over partial copies", {40, 50, 60, 100}, {200, 100, 50, 255}, {200, 100, 50, 255}},
        // u = 32640, v = 32385, al = 65025
        {"half over opaque", {0, 0, 255, 255}, {255, 0, 0, 128}, {128, 0, 127, 255}},
        // u = 25500, v = 15500, al = 41000
        {"partial over partial", {100, 100, 100, 100}, {200, 0, 50, 100}, {162, 37, 68, 160}},
    };
    // Each case is one pixel of a single n x 1 row, so one two-frame animation checks them all:
    // frame 0 keeps the default blend 0 (SOURCE) and writes the canvas pixels, and frame 1, with
    // blend 1 (OVER), is composed over them.
    const uint32_t n = uint32_t(std::size(cases));
    Anim a;
    a.width = n;
    a.height = 1;
    a.color_type = 6;
    Frame base, over;
    base.w = over.w = n;
    base.h = over.h = 1;
    over.blend = 1;
    // The blended cases follow u = source alpha x 255, v = (255 - source alpha) x canvas alpha and
    // al = u + v: each colour is (source x u + canvas x v) / al, rounded down, and alpha is al /
    // 255; for partial over partial, red = (200 x 25500 + 100 x 15500) / 41000 = 162.2, so 162,
    // and alpha = 41000 / 255 = 160.8, so 160.
    Bytes want;
    for (const Case& c : cases) {
        base.raw.insert(base.raw.end(), c.canvas, c.canvas + 4);
        over.raw.insert(over.raw.end(), c.source, c.source + 4);
        want.insert(want.end(), c.want, c.want + 4);
    }
    a.frames = {base, over};
    const Bytes file = build_apng(a);
    TempDir dir;
    write_file(dir / "a.png", file);
    std::vector<loaded_frame> frames;
    uint32_t plays = 0;
    ASSERT_EQ(load(dir / "a.png", &frames, &plays), apng_load_all_animated);
    ASSERT_EQ(frames.size(), 2u);
    const Rendered r = render(file);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.frames.size(), 2u);
    // Both the loader and the renderer are held to the hand-worked values, not only to each other.
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        const Bytes expect(want.begin() + 4 * i, want.begin() + 4 * i + 4);
        EXPECT_EQ(Bytes(frames[1].pixels.begin() + 4 * i, frames[1].pixels.begin() + 4 * i + 4), expect);
        EXPECT_EQ(Bytes(r.frames[1].begin() + 4 * i, r.frames[1].begin() + 4 * i + 4), expect);
    }
}

// A damaged stream keeps the frames composed before the damage.
TEST(FrameLoader, StopsAtDamageAndKeepsEarlierFrames)
{
    const Anim anim = sample_animations()[0].anim;  // 5 frames, IDAT then fdATs
    const Bytes good = build_apng(anim);
    struct Case {
        const char* name;
        Bytes file;
        size_t frames;
    };
    std::vector<Case> cases;
    {
        // Cut in the middle of the third frame's fdAT.
        const size_t offset = chunk_offset(good, "fdAT", 2);
        // Frame 0 sits in IDAT and frame k in the kth fdAT, so the second fdAT holds frame 2;
        // cutting 40 bytes into it leaves frames 0 and 1.
        cases.push_back({"truncated mid-fdAT", Bytes(good.begin(), good.begin() + ptrdiff_t(offset + 40)), 2});
    }
    {
        auto chunks = split_chunks(good);
        int fctl_seen = 0;
        // The third fcTL controls frame 2; bytes 12 to 15 are its x_offset, after the sequence
        // number, width and height of 4 bytes each.
        for (Chunk& c : chunks)
            if (c.type == "fcTL" && ++fctl_seen == 3) {
                c.data[12] = 0xFF;  // x_offset 0xFFxxxxxx: wraps in 32 bits
                c.data[13] = 0xFF;
                c.data[14] = 0xFF;
                c.data[15] = 0xF0;
            }
        cases.push_back({"fcTL offset past the canvas", join_chunks(chunks), 2});
    }
    {
        auto chunks = split_chunks(good);
        int fdat_seen = 0;
        for (Chunk& c : chunks)
            if (c.type == "fdAT" && ++fdat_seen == 1)
                c.data.resize(3);
        cases.push_back({"fdAT shorter than 4 bytes", join_chunks(chunks), 1});
    }
    {
        auto chunks = split_chunks(good);
        int fdat_seen = 0;
        for (Chunk& c : chunks)
            if (c.type == "fdAT" && ++fdat_seen == 2)
                c.data.resize(c.data.size() / 2);  // frame data cut inside a whole chunk
        cases.push_back({"zlib stream cut short", join_chunks(chunks), 2});
    }
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "a.png", c.file);
        std::vector<loaded_frame> frames;
        uint32_t plays = 0;
        // In these cases damage does not turn into apng_load_nothing: the result stays
        // apng_load_all_animated and only the frame count shows where the stream stopped.
        EXPECT_EQ(load(dir / "a.png", &frames, &plays), apng_load_all_animated);
        EXPECT_EQ(frames.size(), c.frames);
    }
}

// libpng's own allocations that fail are noted on the watch, so the file is
// tried again with more memory instead of passing for a damaged animation.
TEST(FrameLoader, ShortageInsideLibpngIsNoted)
{
    TempDir dir;
    write_file(dir / "a.png", build_apng(sample_animations()[0].anim));
    std::vector<loaded_frame> frames;
    uint32_t plays = 0;
    // The watch is made before allocations are refused, and the refusal is lifted straight after
    // the load, so the test's own assertions still get their memory.
    const memory_failure_watch watch;
    allocation_faults::refused = true;
    const int result = load(dir / "a.png", &frames, &plays);
    allocation_faults::refused = false;
    EXPECT_EQ(result, apng_load_nothing);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(watch.noted());
}

TEST(FrameLoader, RefusesWhatIsNotAnAnimatedPng)
{
    TempDir dir;
    Bytes good = build_apng(sample_animations()[1].anim);
    // Byte 16 is the first, highest byte of IHDR's width: 8 signature bytes, then 4 length and 4
    // type bytes, come before it.
    Bytes wide = good;
    wide[16] = 0x01;  // width 16,777,248 > 16384 (CRC not checked here)
    // The 16384 x 16384 IHDR has depth 8 and colour type 6, so one RGBA canvas needs 16384 x 16384
    // x 4 = 1,073,741,824 bytes.
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"empty", {}},
        {"signature only", Bytes(good.begin(), good.begin() + 8)},
        {"canvas too wide", wide},
        {"canvas of 16384 x 16384: above the memory bound",
         join_chunks({{"IHDR", {0, 0, 0x40, 0, 0, 0, 0x40, 0, 8, 6, 0, 0, 0}}, {"IEND", {}}})},
        {"not a PNG", Bytes(100, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "a.png", c.file);
        std::vector<loaded_frame> frames;
        uint32_t plays = 0;
        EXPECT_EQ(load(dir / "a.png", &frames, &plays), apng_load_nothing);
        EXPECT_TRUE(frames.empty());
    }
}

// The stacked image comes back in the colour type it was written in; gray
// below 8 bits is expanded and its tRNS level with it.
TEST(StackedImage, ReadBackSplitsFramesAndScalesALowDepthKey)
{
    Anim a;
    a.width = 4;
    a.height = 2;
    a.color_type = 0;
    a.depth = 2;
    a.trns = {0, 1};
    a.hidden_default = true;  // written as a plain IDAT image
    a.default_raw = {0, 1, 2, 3, 3, 2, 1, 0};
    TempDir dir;
    write_file(dir / "stack.png", build_apng(a));
    std::vector<apng_frame> frames;
    uint32_t color_type = 99;
    // A 4 x 2 stack read as 2 frames gives each frame 2 / 2 = 1 row of 4 pixels, and delay k goes
    // to frame k, so frame 1 gets 3/20.
    ASSERT_EQ(read_stacked_frames(dir / "stack.png", 2, {{1, 10}, {3, 20}}, &frames, &color_type), 0);
    EXPECT_EQ(color_type, 0u);
    ASSERT_EQ(frames.size(), 2u);
    // The image comes back as 8-bit gray: 2-bit levels scale by 255 / 3 = 85, so 0, 1, 2, 3 become
    // 0, 85, 170, 255.
    EXPECT_EQ(frames[0].pixels, (Bytes{0, 85, 170, 255}));
    EXPECT_EQ(frames[1].pixels, (Bytes{255, 170, 85, 0}));
    // The gray key keeps tRNS's two-byte big-endian form; its low byte trns[1] holds level 1
    // scaled the same way, 1 x 85 = 85.
    EXPECT_EQ(frames[1].trns_count, 2);
    EXPECT_EQ(frames[1].trns[1], 85);
    EXPECT_EQ(frames[1].delay_num, 3u);
    EXPECT_EQ(frames[1].delay_den, 20u);
    // Two rows do not split into three frames of equal height, so the read is refused with 1.
    EXPECT_EQ(read_stacked_frames(dir / "stack.png", 3, {}, &frames, &color_type), 1);  // 2 rows, 3 frames
}

// Animations of many tall frames stack to more rows than libpng accepts by
// default (a million); the stack is still written and read back.
TEST(StackedImage, StacksOfMoreThanAMillionRows)
{
    // 62 frames of 16384 rows stack to 62 x 16384 = 1,015,808 rows, just past libpng's default
    // limit of a million.
    std::vector<loaded_frame> frames(62);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].width = 1;
        frames[i].height = 16384;
        frames[i].pixels.assign(16384 * 4, uint8_t(i));
    }
    TempDir dir;
    file_flags ff{};
    ASSERT_TRUE(write_stacked_png(dir / "stack.png", frames, &ff));
    EXPECT_EQ(ff.height, 62u * 16384);
    std::vector<frame_delay> delays(frames.size());
    std::vector<apng_frame> back;
    uint32_t color_type = 0;
    ASSERT_EQ(read_stacked_frames(dir / "stack.png", uint32_t(frames.size()), delays, &back, &color_type), 0);
    ASSERT_EQ(back.size(), frames.size());
    EXPECT_EQ(back[61].pixels, frames[61].pixels);
}

namespace {

// Rows that a progressive reader delivers, RGBA 8.
struct feed_target {
    uint32_t width = 0;
    Bytes rows;
};

void feed_info(png_structp png, png_infop info)
{
    // Expansion and interlace handling give 8-bit rows and let libpng run the passes; the buffer
    // assumes 4 bytes per pixel, which holds for the RGBA 8 picture fed below.
    png_set_expand(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    auto* t = static_cast<feed_target*>(png_get_progressive_ptr(png));
    t->width = png_get_image_width(png, info);
    t->rows.assign(size_t(t->width) * png_get_image_height(png, info) * 4, 0);
}

void feed_row(png_structp png, png_bytep row, png_uint_32 n, int)
{
    auto* t = static_cast<feed_target*>(png_get_progressive_ptr(png));
    // row is null when a pass brings nothing new, and the bound keeps row n inside the buffer;
    // combining merges each pass into what earlier passes left.
    if (row && (size_t(n) + 1) * t->width * 4 <= t->rows.size())
        png_progressive_combine_row(png, t->rows.data() + size_t(n) * t->width * 4, row);
}

}  // namespace

// Chunks fed one at a time decode the picture; a chunk libpng refuses gives 1
// without ending the process, and so does a missing reader or info.
TEST(FrameLoader, DecoderFeedTakesChunksAndCatchesErrors)
{
    Anim a;
    a.width = 7;
    a.height = 5;
    a.color_type = 6;
    Frame f;
    f.w = 7;
    f.h = 5;
    for (uint32_t i = 0; i < 35 * 4; ++i)
        f.raw.push_back(uint8_t(i * 37 + 11));
    a.frames.push_back(f);
    const std::vector<Chunk> good = split_chunks(build_apng(a));
    std::vector<Chunk> bad = good;
    // An uppercase first letter marks QUUX critical, and libpng raises an error on a critical
    // chunk it does not know; the handler longjmps, which apng_decoder_feed must catch to return
    // 1.
    bad.insert(bad.begin() + 1, Chunk{"QUUX", Bytes(3, 1)});  // unknown critical chunk

    for (const std::vector<Chunk>* chunks : {&good, static_cast<const std::vector<Chunk>*>(&bad)}) {
        const bool damaged = chunks == &bad;
        SCOPED_TRACE(damaged ? "unknown critical chunk" : "whole file");
        Bytes file = join_chunks(*chunks);
        feed_target target;
        png_structp png = png_create_read_struct(
            PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
            [](png_structp, png_const_charp) {});
        ASSERT_NE(png, nullptr);
        png_infop info = png_create_info_struct(png);
        ASSERT_NE(info, nullptr);
        png_set_progressive_read_fn(png, &target, feed_info, feed_row, nullptr);
        // A null info or a null reader is answered with 1, here on the 8 signature bytes.
        EXPECT_EQ(apng_decoder_feed(png, nullptr, file.data(), 8), 1);
        EXPECT_EQ(apng_decoder_feed(nullptr, info, file.data(), 8), 1);
        int result = apng_decoder_feed(png, info, file.data(), 8);
        for (size_t pos = 8; result == 0 && pos + 12 <= file.size();) {
            // A chunk occupies its big-endian length plus 12 bytes: 4 of length, 4 of type and 4
            // of CRC; an IEND of length 0 is fed as 12 bytes.
            const size_t length = (size_t(file[pos]) << 24 | file[pos + 1] << 16 | file[pos + 2] << 8 | file[pos + 3]) + 12;
            result = apng_decoder_feed(png, info, file.data() + pos, length);
            pos += length;
        }
        png_destroy_read_struct(&png, &info, nullptr);
        EXPECT_EQ(result, damaged ? 1 : 0);
        if (!damaged) {
            EXPECT_EQ(target.rows, f.raw);
        }
    }
}
