// Chunk inspection: the refusals and the chunk facts recorded for later steps.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "../platform/allocation_faults.h"
#include "chunk_inspect.h"
#include "mirtpng.h"
#include "memory_failures.h"
#include "png_file_fixture.h"

namespace {

using oracle::Chunk;
using pngfx::Bytes;

// Builds an IHDR chunk, by default 8-bit colour type 2; bad_crc makes the chunk carry a wrong CRC,
// which the header CRC case expects to see reported as MIRTPNG_ERR_CRC.
Chunk ihdr(uint32_t w, uint32_t h, uint8_t depth = 8, uint8_t color_type = 2, bool bad_crc = false)
{
    Chunk c{"IHDR", oracle::ihdr_data(w, h, depth, color_type)};
    c.bad_crc = bad_crc;
    return c;
}

// One IDAT shared by every case: a zlib stream of stored blocks holding 13 zero bytes. IEND
// carries no data.
const Chunk idat{"IDAT", oracle::zlib_stored(Bytes(13, 0))};
const Chunk iend{"IEND", {}};

}  // namespace

TEST(ChunkInspection, RefusalsAndFacts)
{
    struct Case {
        const char* name;
        Bytes file;
        bool lossless;
        uint8_t status;
        uint8_t critical;
        uint8_t is_apng;
        uint16_t frames;
    };
    // Serializes the chunks into a whole file and appends trailing_zeros zero bytes after the last
    // chunk.
    auto file = [](std::vector<Chunk> chunks, size_t trailing_zeros = 0) {
        Bytes b = oracle::serialize(chunks);
        b.resize(b.size() + trailing_zeros, 0);
        return b;
    };
    const Chunk actl{"acTL", Bytes(8, 0)};
    const Chunk fctl{"fcTL", Bytes(26, 0)};
    // IDATs add one to the count however many there are, so three IDATs still give 3. A missing
    // IEND or IDAT gives 2 and status 1, while IHDR, IHDR, IDAT reaches 3 and passes. The limit is
    // on width times height: 16383 × 16383 = 268402689 passes as a square and as 1 × 268402689,
    // but 268402690 × 1 and 16384 × 16384 give 1. A 16-bit picture is refused only under
    // -lossless. An empty file gives status 1 with a count of 0.
    const std::vector<Case> cases = {
        {"plain", file({ihdr(4, 3), idat, iend}), false, 0, 3, 0, 0},
        {"IDATs count once", file({ihdr(4, 3), idat, idat, idat, iend}), false, 0, 3, 0, 0},
        {"no IEND", file({ihdr(4, 3), idat}), false, 1, 2, 0, 0},
        {"no IDAT", file({ihdr(4, 3), iend}), false, 1, 2, 0, 0},
        {"second IHDR makes up the count", file({ihdr(4, 3), ihdr(4, 3), idat}), false, 0, 3, 0, 0},
        {"8 zero bytes after IEND", file({ihdr(4, 3), idat, iend}, 8), false, 0, 3, 0, 0},
        {"9 zero bytes after IEND", file({ihdr(4, 3), idat, iend}, 9), false, 0, 3, 0, 0},
        {"64 zero bytes after IEND", file({ihdr(4, 3), idat, iend}, 64), false, 0, 3, 0, 0},
        {"16-bit lossless", file({ihdr(4, 3, 16), idat, iend}), true, 1, 3, 0, 0},
        {"16-bit lossy", file({ihdr(4, 3, 16), idat, iend}), false, 0, 3, 0, 0},
        {"16384 squared", file({ihdr(16384, 16384), idat, iend}), false, 1, 3, 0, 0},
        {"16383 squared", file({ihdr(16383, 16383), idat, iend}), false, 0, 3, 0, 0},
        {"one column at the limit", file({ihdr(1, 268402689), idat, iend}), false, 0, 3, 0, 0},
        {"one row past the limit", file({ihdr(268402690, 1), idat, iend}), false, 1, 3, 0, 0},
        {"zero width", file({ihdr(0, 3), idat, iend}), false, 1, 3, 0, 0},
        {"header CRC keeps its error", file({ihdr(4, 3, 8, 2, true), idat, iend}), false, MIRTPNG_ERR_CRC, 3, 0, 0},
        {"acTL alone animates", file({ihdr(4, 3), actl, idat, iend}), false, 0, 3, 1, 0},
        {"frames are fcTL chunks", file({ihdr(4, 3), actl, fctl, idat, fctl, idat, iend}), false, 0, 3, 1, 2},
        {"empty", Bytes(), false, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Flags start from the options and the file's size; only the lossless cases add
        // "-lossless".
        file_flags ff = pngfx::flags_for(c.lossless ? std::vector<std::string>{"-lossless"} : std::vector<std::string>{},
                                         uint32_t(c.file.size()));
        mirtpng::State state;
        // The returned status and the status kept in the flags must agree.
        EXPECT_EQ(inspect_png_chunks(c.file, state, &ff), c.status) << c.name;
        EXPECT_EQ(ff.status, c.status) << c.name;
        EXPECT_EQ(ff.critical_chunk_count, c.critical) << c.name;
        EXPECT_EQ(ff.is_apng, c.is_apng) << c.name;
        EXPECT_EQ(ff.frame_count, c.frames) << c.name;
    }
}

TEST(ChunkInspection, RecordsIccPaletteAndTransparency)
{
    const Bytes plain = oracle::serialize({ihdr(4, 3), idat, iend});
    const Bytes with_icc = oracle::serialize({ihdr(4, 3), {"iCCP", pngfx::iccp_data()}, idat, iend});
    for (const Bytes* f : {&plain, &with_icc}) {
        file_flags ff = pngfx::flags_for({}, uint32_t(f->size()));
        mirtpng::State state;
        ASSERT_EQ(inspect_png_chunks(*f, state, &ff), 0);
        EXPECT_EQ(ff.has_icc, f == &with_icc);
        EXPECT_EQ(ff.keep_icc, f == &with_icc);
        EXPECT_EQ(ff.width, 4u);
        EXPECT_EQ(ff.height, 3u);
        EXPECT_EQ(ff.pixel_count, 12u);
        EXPECT_EQ(ff.channels, 4);
        EXPECT_EQ(ff.color_class, color_class::rgb);
    }

    // Five palette alphas of which two are opaque: three count after decoding.
    oracle::Image img;
    img.w = 5;
    img.h = 1;
    img.color_type = 3;
    img.rows = {0, 1, 2, 3, 4};
    // Fifteen palette bytes are five RGB entries, one per pixel value in rows. plte_size reports
    // those 15 bytes, and trns_size reports the five alpha entries as given in the chunk.
    img.palette = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    img.trns = {0, 255, 128, 255, 7};
    const Bytes pal = oracle::write_png(img);
    file_flags ff = pngfx::flags_for({}, uint32_t(pal.size()));
    mirtpng::State state;
    ASSERT_EQ(inspect_png_chunks(pal, state, &ff), 0);
    EXPECT_EQ(ff.plte_size, 15);
    EXPECT_EQ(ff.trns_size, 5);
    EXPECT_EQ(ff.color_class, color_class::palette);
    Bytes rgba;
    unsigned w = 0, h = 0;
    ASSERT_EQ(mirtpng::decode(rgba, w, h, state, pal), 0u);
    // Called after mirtpng::decode, with the state that decode filled, and it rewrites trns_size
    // in place.
    count_palette_alpha(state, &ff);
    EXPECT_EQ(ff.trns_size, 3);
}

// A profile is copied into the result only when it reads whole, and a file
// holds one: an unreadable one leaves the file unless "-strip" drops it, two
// leave it in every mode.
TEST(ChunkInspection, ProfileMustReadWholeAndBeTheOnlyOne)
{
    const Bytes sound = pngfx::iccp_data();
    // iCCP data starts with the profile name, a NUL and a compression-method byte, so with the
    // name "sRGB profile" the zlib stream begins 12 + 2 = 14 bytes in.
    const size_t stream = std::string("sRGB profile").size() + 2;
    // Inflates the sound profile into a 64 KiB buffer; size comes back as the profile's real
    // length.
    Bytes profile(1 << 16);
    uLongf size = profile.size();
    ASSERT_EQ(uncompress(profile.data(), &size, sound.data() + stream, uLong(sound.size() - stream)), Z_OK);
    // The same profile without its last 40 bytes; its header still states the whole size.
    Bytes cut(sound.begin(), sound.begin() + long(stream));
    // Recompresses all but the profile's last 40 bytes. compressBound sizes the buffer, and packed
    // shrinks to the real compressed length.
    uLongf packed = compressBound(size);
    Bytes body(packed);
    ASSERT_EQ(compress(body.data(), &packed, profile.data(), size - 40), Z_OK);
    cut.insert(cut.end(), body.begin(), body.begin() + long(packed));
    Bytes spoiled = sound;
    spoiled[stream + 60] ^= 0x21;  // inside the deflate stream

    struct Case {
        const char* name;
        std::vector<Chunk> profiles;
        std::vector<std::string> options;
        uint8_t status;
    };
    // An uninflatable stream refuses the file with no options. A short profile refuses it under
    // -nostrip but passes under -strip. Two sound profiles refuse it even under -strip.
    const Case cases[] = {
        {"sound", {{"iCCP", sound}}, {}, 0},
        {"stream that does not inflate", {{"iCCP", spoiled}}, {}, 1},
        {"shorter than its header says", {{"iCCP", cut}}, {"-nostrip"}, 1},
        {"shorter than its header says, -strip", {{"iCCP", cut}}, {"-strip"}, 0},
        {"two sound profiles, -strip", {{"iCCP", sound}, {"iCCP", sound}}, {"-strip"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<Chunk> chunks = {ihdr(4, 3)};
        chunks.insert(chunks.end(), c.profiles.begin(), c.profiles.end());
        chunks.insert(chunks.end(), {idat, iend});
        const Bytes file = oracle::serialize(chunks);
        file_flags ff = pngfx::flags_for(c.options, uint32_t(file.size()));
        mirtpng::State state;
        EXPECT_EQ(inspect_png_chunks(file, state, &ff), c.status) << c.name;
    }
}

// A profile whose stream cannot start for want of memory has no colour space:
// the file fails with the shortage noted (so it is tried again), rather than
// the profile counting as fitting any colour type.
TEST(ChunkInspection, ProfileThatCannotBeInflatedForWantOfMemoryFailsTheFile)
{
    const Bytes plain = oracle::serialize({ihdr(4, 3), idat, iend});
    const Bytes with_icc = oracle::serialize({ihdr(4, 3), {"iCCP", pngfx::gray_iccp_data()}, idat, iend});
    for (const Bytes* f : {&plain, &with_icc}) {
        file_flags ff = pngfx::flags_for({}, uint32_t(f->size()));
        mirtpng::State state;
        // Allocations are refused only around the one inspect call and allowed again before the
        // checks, so only inspect_png_chunks meets the shortage.
        const memory_failure_watch watch;
        allocation_faults::refused = true;
        const uint8_t status = inspect_png_chunks(*f, state, &ff);
        allocation_faults::refused = false;
        // The plain file has no profile to inflate, so it passes and notes nothing; the one with a
        // profile gives status_failed and the watch records the shortage.
        EXPECT_EQ(status, f == &plain ? 0 : status_failed);
        EXPECT_EQ(watch.noted(), f != &plain);
    }
    // With memory the same chunk reads as a gray profile.
    const uint64_t iccp_whole = 12 + pngfx::gray_iccp_data().size();
    // 33 = the 8-byte signature plus IHDR's 12 framing bytes and 13 data bytes, so the iCCP chunk
    // starts there. Its whole size is its 12 framing bytes (length, type, CRC) plus its data.
    EXPECT_EQ(iccp_profile_space(with_icc.data() + 33, iccp_whole), std::optional<icc_space>(icc_space::gray));
}

TEST(ChunkInspection, OrientationOfAnExifChunk)
{
    struct Case {
        const char* name;
        Bytes tiff;
        uint8_t want;  // 0: none or damaged
    };
    // Starts from the big- or little-endian TIFF holding orientation 6 and overwrites bytes at
    // offset `at`; when `cut` is below the size, the data is then cut to `cut` bytes, and the
    // default SIZE_MAX keeps it whole.
    auto edit = [](bool big_endian, size_t at, Bytes bytes, size_t cut = SIZE_MAX) {
        Bytes b = pngfx::exif_tiff(big_endian, 6);
        std::copy(bytes.begin(), bytes.end(), b.begin() + ptrdiff_t(at));
        if (cut < b.size()) b.resize(cut);
        return b;
    };
    // From the offsets edited: byte order mark at 0, the 42 at 2, the IFD0 offset at 4, and IFD0's
    // entry count at 8. The orientation entry has its tag at 22, type at 24, count at 26 and value
    // at 30, so cutting at 31 splits its value. Only a SHORT with count 1 and a value from 1 to 8
    // is read. {6, 0} in a big-endian file reads as 0x0600 and is rejected.
    const std::vector<Case> cases = {
        {"big-endian 6", pngfx::exif_tiff(true, 6), 6},
        {"little-endian 6", pngfx::exif_tiff(false, 6), 6},
        {"little-endian 8", pngfx::exif_tiff(false, 8), 8},
        {"big-endian 1", pngfx::exif_tiff(true, 1), 1},
        {"value 9", pngfx::exif_tiff(true, 9), 0},
        {"value 0", pngfx::exif_tiff(false, 0), 0},
        {"value in the other byte order", edit(true, 30, {6, 0}), 0},
        {"type LONG", edit(true, 24, {0, 4}), 0},
        {"count 2", edit(false, 26, {2, 0, 0, 0}), 0},
        {"no orientation tag", edit(true, 22, {0x01, 0x13}), 0},
        {"entry cut off", edit(true, 0, {}, 31), 0},
        {"IFD0 past the end", edit(true, 4, {0xFF, 0xFF, 0xFF, 0xF0}), 0},
        {"IFD0 inside the header", edit(false, 4, {4, 0, 0, 0}), 0},
        {"more entries than bytes", edit(true, 8, {0xFF, 0xFF}), 0},
        {"not 42", edit(true, 2, {0, 43}), 0},
        {"mixed byte order mark", edit(true, 0, {'M', 'I'}), 0},
        {"header only", edit(false, 0, {}, 8), 0},
        {"empty", {}, 0},
    };
    // tiff_orientation gets the bare TIFF bytes and their length; 0 stands for absent or damaged
    // alike.
    for (const Case& c : cases)
        EXPECT_EQ(tiff_orientation(c.tiff.data(), c.tiff.size()), c.want) << c.name;
}
