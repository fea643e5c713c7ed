// Filter types read back from PNG files that libpng wrote with known filters.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "../mirtpng/png_oracle.h"
#include "encoding_fixture.h"
#include "filter_types.h"
#include "mirtpng.h"

using encoding_fixture::Bytes;

namespace {

// libpng write callback: the io pointer is the Bytes vector given to png_set_write_fn, and each
// block libpng emits is appended to it.
void append(png_structp png, png_bytep data, png_size_t n)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// Output goes to memory, so there is nothing to flush.
void no_flush(png_structp) {}

// RGBA rows written by libpng with only the given filter allowed.
bool write_with_filter(Bytes* out, const Bytes* rgba, uint32_t w, uint32_t h, int filter_flag, int interlace,
                       png_bytep* rows)
{
    // With no error handlers given, libpng's default error path longjmps to the jump buffer set
    // below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // setjmp returns nonzero when libpng raises an error mid-write; both that case and a failed
    // info allocation free the structs and report false.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append, no_flush);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The mask limits libpng to the given filters: a single flag forces that type on every row,
    // while PNG_ALL_FILTERS lets libpng choose per row.
    png_set_filter(png, 0, filter_flag);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    (void)rgba;
    return true;
}

Bytes libpng_file(uint32_t w, uint32_t h, int filter_flag, bool interlaced)
{
    const auto pic = encoding_fixture::photo(w, h);
    std::vector<png_bytep> rows(h);
    // Row pointers index straight into the picture buffer at y * w * 4; the cast drops const only
    // because png_write_image takes non-const rows.
    for (uint32_t y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(&pic.rgba[size_t{y} * w * 4]);
    Bytes out;
    // EXPECT rather than ASSERT, because this function returns a value; on failure the returned
    // bytes are incomplete and the later reads fail as well.
    EXPECT_TRUE(write_with_filter(&out, &pic.rgba, w, h, filter_flag,
                                  interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, rows.data()));
    return out;
}

}  // namespace

TEST(FilterTypes, EveryRowOfALibpngFileWithOneFilter)
{
    // flag is the libpng filter mask, and type is the filter number expected in every row's
    // leading byte.
    struct Case {
        int flag;
        uint8_t type;
    };
    const Case cases[] = {{PNG_FILTER_NONE, 0}, {PNG_FILTER_SUB, 1}, {PNG_FILTER_UP, 2}, {PNG_FILTER_AVG, 3},
                          {PNG_FILTER_PAETH, 4}};
    for (const Case& c : cases) {
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << (interlaced ? " interlaced" : ""));
            // 37 by 23 is odd in both directions, so the Adam7 passes differ in size.
            const Bytes file = libpng_file(37, 23, c.flag, interlaced);
            std::vector<std::vector<uint8_t>> passes;
            ASSERT_EQ(read_pass_filter_types(&passes, file), 0);
            ASSERT_EQ(passes.size(), interlaced ? 7u : 1u);
            // Adam7 pass heights of 23 rows: 3 3 3 6 6 12 11.
            const size_t heights[7] = {3, 3, 3, 6, 6, 12, 11};
            // Each pass height follows from its start row and step; for example, pass 1 starts at
            // row 0 with step 8, covering rows 0, 8 and 16, which gives 3.
            for (size_t k = 0; k < passes.size(); ++k) {
                EXPECT_EQ(passes[k].size(), interlaced ? heights[k] : 23u);
                for (uint8_t t : passes[k]) EXPECT_EQ(t, c.type);
            }
            std::vector<uint8_t> rows = {9};  // appended after what is there
            ASSERT_EQ(read_row_filter_types(&rows, file, 23), 0);
            // The one sentinel plus one type for each of the 23 rows.
            ASSERT_EQ(rows.size(), 24u);
            EXPECT_EQ(rows[0], 9);
            for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], c.type);
        }
    }
}

TEST(FilterTypes, MixedFiltersComeBackInOrder)
{
    // libpng chooses per row among all filters; our encoder writes the same
    // rows with those filters, and the list must round-trip.
    const Bytes file = libpng_file(64, 40, PNG_ALL_FILTERS, false);
    std::vector<uint8_t> rows;
    ASSERT_EQ(read_row_filter_types(&rows, file, 40), 0);
    // One type for each of the 40 rows, in row order, from libpng's own per-row choice.
    ASSERT_EQ(rows.size(), 40u);
    oracle::Bytes raw;
    unsigned w, h;
    int ct, bd;
    ASSERT_TRUE(oracle::read_raw(file, raw, w, h, ct, bd));
    // Re-encode with these filters and read them back.
    mirtpng::State s;
    // LFS_PREDEFINED makes the encoder take row i's filter from predefined_filters[i], so rows
    // must hold 40 entries and stay alive through encode.
    s.encoder.filter_strategy = LFS_PREDEFINED;
    s.encoder.predefined_filters = rows.data();
    // auto_convert is off, so the encoder keeps the colour type it is given and the rows line up
    // with those of the libpng file.
    s.encoder.auto_convert = 0;
    s.encoder.zlibsettings.btype = 0;
    Bytes again;
    ASSERT_EQ(mirtpng::encode(again, raw, w, h, s), 0u);
    std::vector<uint8_t> back;
    ASSERT_EQ(read_row_filter_types(&back, again, 40), 0);
    EXPECT_EQ(back, rows);
}

TEST(FilterTypes, InterlacedRowsTakePassesSixAndSeven)
{
    // 2 x 3: pass 6 holds rows 0 and 2 (column 1), pass 7 row 1.
    const Bytes file = libpng_file(2, 3, PNG_FILTER_UP, true);
    std::vector<std::vector<uint8_t>> passes;
    ASSERT_EQ(read_pass_filter_types(&passes, file), 0);
    EXPECT_EQ(passes[5].size(), 2u);
    EXPECT_EQ(passes[6].size(), 1u);
    std::vector<uint8_t> rows;
    ASSERT_EQ(read_row_filter_types(&rows, file, 3), 0);
    EXPECT_EQ(rows.size(), 3u);

    // One pixel wide: no pass 6, so the even rows have no type of their own.
    const Bytes narrow = libpng_file(1, 9, PNG_FILTER_UP, true);
    ASSERT_EQ(read_pass_filter_types(&passes, narrow), 0);
    EXPECT_TRUE(passes[5].empty());
    std::vector<uint8_t> none = {1, 2};
    // When some row has no filter type, the call returns 1 and leaves the vector as it was, still
    // {1, 2}.
    EXPECT_EQ(read_row_filter_types(&none, narrow, 9), 1);
    EXPECT_EQ(none.size(), 2u);
}

TEST(FilterTypes, JoinedImageDataAndDamagedFiles)
{
    // Two IDAT chunks holding one stored zlib stream, filter bytes 0..4.
    const uint32_t w = 3, h = 5;
    oracle::Bytes filtered;
    for (uint32_t y = 0; y < h; ++y) {
        // The leading byte y % 5 gives rows 0..4 filter types 0..4; the nine following bytes are
        // one RGB row (colour type 2, depth 8), and only the types are checked.
        filtered.push_back(static_cast<uint8_t>(y % 5));
        for (uint32_t i = 0; i < w * 3; ++i) filtered.push_back(static_cast<uint8_t>(y * 7 + i));
    }
    const oracle::Bytes z = oracle::zlib_stored(filtered);
    // Splitting the zlib stream across two IDAT chunks checks that the reader joins their data
    // before inflating.
    const size_t half = z.size() / 2;
    const oracle::Bytes file = oracle::serialize({{"IHDR", oracle::ihdr_data(w, h, 8, 2)},
                                                  {"IDAT", oracle::Bytes(z.begin(), z.begin() + half)},
                                                  {"IDAT", oracle::Bytes(z.begin() + half, z.end())},
                                                  {"IEND", {}}});
    std::vector<uint8_t> rows;
    ASSERT_EQ(read_row_filter_types(&rows, file, h), 0);
    EXPECT_EQ(rows, (std::vector<uint8_t>{0, 1, 2, 3, 4}));

    struct Case {
        const char* what;
        oracle::Bytes bytes;
    };
    oracle::Bytes cut_stream(file.begin(), file.end());
    // The header says 4 rows while the stream holds 5, leaving data beyond the scanlines; cutting
    // 20 bytes removes the 12-byte IEND and the last 8 bytes of the second IDAT, so that chunk's
    // length runs past the file's end.
    const std::vector<Case> bad = {
        {"empty", {}},
        {"zero in a chunk type",
         oracle::serialize({{"IHDR", oracle::ihdr_data(w, h, 8, 2)}, {std::string("ab\0d", 4), {1}},
                            {"IDAT", z}, {"IEND", {}}})},
        {"stream cut short",
         oracle::serialize({{"IHDR", oracle::ihdr_data(w, h, 8, 2)},
                            {"IDAT", oracle::Bytes(z.begin(), z.begin() + half)}, {"IEND", {}}})},
        {"data beyond the scanlines",
         oracle::serialize({{"IHDR", oracle::ihdr_data(w, h - 1, 8, 2)}, {"IDAT", z}, {"IEND", {}}})},
        {"IDAT past the end", oracle::Bytes(file.begin(), file.end() - 20)},
    };
    for (const Case& c : bad) {
        // Every damaged input must return 1 and leave the single sentinel untouched, so a failure
        // appends no partial types.
        std::vector<uint8_t> out = {7};
        EXPECT_EQ(read_row_filter_types(&out, c.bytes, h), 1) << c.what;
        EXPECT_EQ(out.size(), 1u) << c.what;
    }
}
