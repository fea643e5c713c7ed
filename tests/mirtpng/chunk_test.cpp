// Chunk readers and writers. CRCs are judged by zlib's crc32 and by the
// fixed CRC of the IEND chunk.
#include "mirtpng.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Ties a buffer's lifetime to the test scope through mirtpng_buffer_cleanup; bytes copies the
// first size bytes for comparison.
struct Buffer {
    MirtPNGBuffer b;
    ~Buffer() { mirtpng_buffer_cleanup(&b); }
    Bytes bytes() const { return Bytes(b.data, b.data + b.size); }
};

struct Mode {
    MirtPNGColorMode m;
    ~Mode() { mirtpng_color_mode_cleanup(&m); }
};

// Reads four bytes as a big-endian number, the order of chunk lengths and CRCs: 00 00 00 05 gives
// 5.
uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

TEST(Chunk, IendLayoutAndReaders)
{
    Buffer out;
    ASSERT_EQ(0u, mirtpng_chunk_create(&out.b, 0, "IEND", nullptr));
    // Four length bytes, four type letters and four CRC bytes make an empty chunk 12 bytes long,
    // and equal size and allocsize show that nothing was reserved beyond them.
    const Bytes expected = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    EXPECT_EQ(expected, out.bytes());
    EXPECT_EQ(out.b.size, out.b.allocsize);

    const unsigned char* c = out.b.data;
    EXPECT_EQ(0u, mirtpng_chunk_length(c));
    char type[5];
    mirtpng_chunk_type(type, c);
    EXPECT_STREQ("IEND", type);
    // With no data the next chunk starts 12 bytes on, and the data starts after length and type,
    // at offset 8.
    EXPECT_EQ(c + 12, mirtpng_chunk_next_const(c));
    EXPECT_EQ(c + 8, mirtpng_chunk_data_const(c));
    EXPECT_FALSE(mirtpng_chunk_ancillary(c));
    // check_crc gives false when the stored CRC matches, as the damaged chunk in the next test
    // shows.
    EXPECT_FALSE(mirtpng_chunk_check_crc(c));

    struct Case {
        const char* name;
        bool equal;
    };
    // Type comparison needs exactly four letters in the same case: three letters, five letters or
    // a lowercase last letter all compare unequal.
    for (const Case& k : {Case{"IEND", true}, Case{"IEN", false}, Case{"IENDX", false}, Case{"IENd", false}})
        EXPECT_EQ(k.equal, mirtpng_chunk_type_equals(c, k.name)) << k.name;
}

TEST(Chunk, CreateWritesLengthDataAndCrc)
{
    Buffer out;
    const unsigned char data[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(0u, mirtpng_chunk_create(&out.b, 0, "IEND", nullptr));
    ASSERT_EQ(0u, mirtpng_chunk_create(&out.b, sizeof data, "teXt", data));
    // The 12-byte IEND stays first, and the new chunk of 12 + 5 bytes is appended after it.
    ASSERT_EQ(12u + 17u, out.b.size);
    unsigned char* c = out.b.data + 12;
    EXPECT_EQ(5u, be32(c));
    EXPECT_EQ(0, std::memcmp(c + 8, data, 5));
    // The CRC covers type and data, 4 + 5 = 9 bytes from c + 4, and sits right after the data at 8
    // + 5 = 13.
    EXPECT_EQ(uint32_t(crc32(0, c + 4, 9)), be32(c + 13));
    // The lowercase first letter of teXt makes it ancillary, unlike IEND above.
    EXPECT_TRUE(mirtpng_chunk_ancillary(c));
    EXPECT_FALSE(mirtpng_chunk_check_crc(c));

    c[9] ^= 0x40; // damage one data byte
    EXPECT_TRUE(mirtpng_chunk_check_crc(c));
    // generate_crc recomputes the CRC from the current bytes, so the damaged chunk checks out
    // again and matches zlib.
    mirtpng_chunk_generate_crc(c);
    EXPECT_FALSE(mirtpng_chunk_check_crc(c));
    EXPECT_EQ(uint32_t(crc32(0, c + 4, 9)), be32(c + 13));
}

TEST(Chunk, CreateRefusesLengthAChunkCannotHold)
{
    Buffer out;
    // One above the largest length a PNG chunk may state, 2^31 - 1; the call returns 77 and leaves
    // the buffer empty.
    EXPECT_EQ(77u, mirtpng_chunk_create(&out.b, size_t(0x80000000u), "IDAT", nullptr));
    EXPECT_EQ(0u, out.b.size);
}

TEST(Chunk, AppendChunksCopiesARunAndRefusesARunCutShort)
{
    Buffer run;
    const unsigned char a[] = {9, 8, 7};
    ASSERT_EQ(0u, mirtpng_chunk_create(&run.b, sizeof a, "gAMA", a));
    ASSERT_EQ(0u, mirtpng_chunk_create(&run.b, 0, "sRGB", nullptr));

    Buffer out;
    // Appending a run of whole chunks copies it byte for byte: gAMA's 12 + 3 bytes, then sRGB's
    // 12.
    ASSERT_EQ(0u, mirtpng_append_chunks(&out.b, run.b.data, run.b.size));
    EXPECT_EQ(run.bytes(), out.bytes());

    Buffer cut;
    // One byte short, sRGB is incomplete: 64 is returned after the 15 bytes of gAMA were already
    // appended.
    EXPECT_EQ(64u, mirtpng_append_chunks(&cut.b, run.b.data, run.b.size - 1));
    EXPECT_EQ(15u, cut.b.size); // the whole first chunk, nothing of the second
}

TEST(Chunk, PlteAndTrnsData)
{
    struct Case {
        const char* name;
        MirtPNGColorType type;
        std::vector<uint8_t> palette; // RGBA quadruples
        uint32_t key_defined, kr, kg, kb;
        Bytes plte; // expected PLTE data (empty: not checked)
        Bytes trns; // expected tRNS data
    };
    std::vector<uint8_t> big;
    Bytes big_plte;
    for (int i = 0; i < 256; ++i) {
        big.insert(big.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 255});
        big_plte.insert(big_plte.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    }
    // PLTE takes three bytes per entry. tRNS lists alphas only up to the last one below 255, so
    // alphas 10, 255, 20, 255, 255 give 10, 255, 20, and 256 opaque entries give no data. Grey and
    // RGB keys are written as 16-bit big-endian values, so 0x1234 becomes 12 34.
    const Case cases[] = {
        {"trailing opaque entries dropped", LCT_PALETTE,
         {1, 2, 3, 10, 4, 5, 6, 255, 7, 8, 9, 20, 1, 1, 1, 255, 2, 2, 2, 255}, 0, 0, 0, 0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 1, 2, 2, 2}, {10, 255, 20}},
        {"only entry 0 translucent", LCT_PALETTE, {0, 0, 0, 0, 9, 9, 9, 255}, 0, 0, 0, 0, {0, 0, 0, 9, 9, 9}, {0}},
        {"256 opaque entries", LCT_PALETTE, big, 0, 0, 0, 0, big_plte, {}},
        {"grey key", LCT_GREY, {}, 1, 0x1234, 0, 0, {}, {0x12, 0x34}},
        {"rgb key", LCT_RGB, {}, 1, 0x0102, 0x0304, 0x0506, {}, {1, 2, 3, 4, 5, 6}},
        {"rgb without key", LCT_RGB, {}, 0, 7, 7, 7, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mode mode;
        mode.m.colortype = c.type;
        for (size_t i = 0; i < c.palette.size(); i += 4)
            ASSERT_EQ(0u, mirtpng_palette_add(&mode.m, c.palette[i], c.palette[i + 1], c.palette[i + 2],
                                              c.palette[i + 3]));
        mode.m.key_defined = c.key_defined;
        mode.m.key_r = c.kr;
        mode.m.key_g = c.kg;
        mode.m.key_b = c.kb;

        if (c.type == LCT_PALETTE) {
            Buffer plte;
            ASSERT_EQ(0u, mirtpng_add_plte_chunk(&plte.b, &mode.m));
            ASSERT_TRUE(mirtpng_chunk_type_equals(plte.b.data, "PLTE"));
            EXPECT_EQ(c.plte, Bytes(plte.b.data + 8, plte.b.data + 8 + mirtpng_chunk_length(plte.b.data)));
            EXPECT_FALSE(mirtpng_chunk_check_crc(plte.b.data));
        }
        Buffer trns;
        // A tRNS chunk is built in every case, with empty data when nothing is translucent or no
        // key is set.
        ASSERT_EQ(0u, mirtpng_add_trns_chunk(&trns.b, &mode.m));
        ASSERT_TRUE(mirtpng_chunk_type_equals(trns.b.data, "tRNS"));
        EXPECT_EQ(c.trns, Bytes(trns.b.data + 8, trns.b.data + 8 + mirtpng_chunk_length(trns.b.data)));
    }
}

TEST(Chunk, PaletteAddHoldsAt256Entries)
{
    Mode mode;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(0u, mirtpng_palette_add(&mode.m, uint8_t(i), 0, 0, 255));
    // The 257th entry is refused with 38, leaving 256 entries and entry 255's red of 255 in place.
    EXPECT_EQ(38u, mirtpng_palette_add(&mode.m, 1, 2, 3, 4));
    EXPECT_EQ(256u, mode.m.palettesize);
    EXPECT_EQ(255, mode.m.palette[255 * 4]);
}

TEST(Chunk, PushBackGrowsAndKeepsBytes)
{
    Buffer out;
    Bytes expected;
    for (int i = 0; i < 100000; ++i) {
        ASSERT_EQ(0u, mirtpng_buffer_push_back(&out.b, uint8_t(i * 7)));
        expected.push_back(uint8_t(i * 7));
        ASSERT_GE(out.b.allocsize, out.b.size);
    }
    EXPECT_EQ(expected, out.bytes());
    // Growth keeps room for every byte and ends with at most twice the bytes held.
    EXPECT_LE(out.b.allocsize, out.b.size * 2);
}

TEST(Chunk, TextTablesAreCopiedWithTheInformationRecord)
{
    MirtPNGInfo a, b;
    ASSERT_EQ(0u, mirtpng_add_text(&a, "Title", "x"));
    ASSERT_EQ(0u, mirtpng_add_text(&a, "Author", "y"));
    ASSERT_EQ(0u, mirtpng_add_itext(&a, "k", "en", "tk", "text"));
    ASSERT_EQ(0u, mirtpng_palette_add(&a.color, 1, 2, 3, 4));
    a.unknown_chunks_data[1] = static_cast<uint8_t*>(std::malloc(3));
    std::memcpy(a.unknown_chunks_data[1], "abc", 3);
    a.unknown_chunks_size[1] = 3;

    // The copy must deep-copy the text, itext, palette and unknown chunk data, because a is
    // cleaned up before b is read.
    ASSERT_EQ(0u, mirtpng_info_copy(&b, &a));
    mirtpng_info_cleanup(&a); // b must own everything it holds
    ASSERT_EQ(2u, b.text_num);
    EXPECT_STREQ("Author", b.text_keys[1]);
    EXPECT_STREQ("y", b.text_strings[1]);
    ASSERT_EQ(1u, b.itext_num);
    EXPECT_STREQ("en", b.itext_langtags[0]);
    EXPECT_STREQ("tk", b.itext_transkeys[0]);
    EXPECT_STREQ("text", b.itext_strings[0]);
    ASSERT_EQ(1u, b.color.palettesize);
    EXPECT_EQ(4, b.color.palette[3]);
    ASSERT_EQ(3u, b.unknown_chunks_size[1]);
    EXPECT_EQ(0, std::memcmp(b.unknown_chunks_data[1], "abc", 3));
    mirtpng_info_cleanup(&b);
    // Cleanup leaves an empty record: no text entries and no palette.
    EXPECT_EQ(0u, b.text_num);
    EXPECT_EQ(nullptr, b.color.palette);
}

} // namespace

namespace {

// Offsets and facts of every chunk a walk visits, "i" for inside and "n" for
// four named letters.
std::string walk_trace(const Bytes& png, size_t header_room)
{
    MirtPNGChunkWalk walk;
    walk.in = png.data();
    walk.insize = png.size();
    walk.header_room = header_room;
    MirtPNGChunkRef ref;
    std::string trace;
    // Each step gives a chunk's offset from the start of png, its stated length, whether all of it
    // lies inside the input and whether its type letters count as named (a zero byte does not).
    while (mirtpng_chunk_walk_next(&walk, &ref)) {
        trace += std::to_string(ref.offset) + ":" + std::to_string(ref.length) + (ref.inside ? "i" : "") +
                 (ref.named ? "n" : "") + " ";
        if (trace.size() > 200) break;  // a walk that never ends
    }
    return trace;
}

// The length field is written big-endian apart from data_bytes, so a header can claim more data
// than follows; type supplies four letters, and the data and CRC bytes stay zero.
Bytes chunk_bytes(uint32_t length_field, const char* type, size_t data_bytes)
{
    Bytes c(12 + data_bytes, 0);
    for (int i = 0; i < 4; ++i) {
        c[size_t(i)] = uint8_t(length_field >> (24 - 8 * i));
        c[size_t(4 + i)] = uint8_t(type[i]);
    }
    return c;
}

}  // namespace

TEST(Chunk, BoundedWalk)
{
    const Bytes signature(8, 0x89);
    auto join = [&](std::vector<Bytes> parts) {
        Bytes all = signature;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const char zero_type[4] = {'t', 'E', 0, 't'};
    struct Case {
        const char* name;
        Bytes png;
        size_t header_room;
        std::string trace;
    };
    // The signature fills 8 bytes, so the first chunk is at 8, and a 13-byte IHDR puts the next
    // one at 8 + 12 + 13 = 33. A chunk running past the end is reported once without i and ends
    // the walk. With a room of 9, nine x bytes are read as a header of length 0x78787878 =
    // 2021161080, while 8 bytes are too few to read.
    for (const Case& c : std::vector<Case>{
             {"two whole chunks", join({chunk_bytes(13, "IHDR", 13), chunk_bytes(0, "IEND", 0)}), 12,
              "8:13in 33:0in "},
             {"the walk goes on behind IEND", join({chunk_bytes(0, "IEND", 0), chunk_bytes(1, "tEXt", 1)}), 12,
              "8:0in 20:1in "},
             {"a zero type letter", join({chunk_bytes(2, zero_type, 2), chunk_bytes(0, "IEND", 0)}), 12,
              "8:2i 22:0in "},
             {"a cut chunk ends the walk", join({chunk_bytes(100, "IDAT", 10), chunk_bytes(0, "IEND", 0)}), 12,
              "8:100n "},
             {"a length that would wrap", join({chunk_bytes(0xFFFFFFFFu, "IDAT", 0), Bytes(20, 0)}), 12,
              "8:4294967295n "},
             {"fewer than 12 bytes left", join({chunk_bytes(0, "IEND", 0), Bytes(11, 'x')}), 12, "8:0in "},
             {"9 bytes left with a room of 9", join({chunk_bytes(0, "IEND", 0), Bytes(9, 'x')}), 9,
              "8:0in 20:2021161080n "},
             {"8 bytes left with a room of 9", join({chunk_bytes(0, "IEND", 0), Bytes(8, 'x')}), 9, "8:0in "},
             {"no chunk at all", signature, 12, ""},
         }) {
        EXPECT_EQ(walk_trace(c.png, c.header_room), c.trace) << c.name;
    }
}
