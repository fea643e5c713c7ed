/*
 * Builds small JPEG byte streams by hand and checks what sjpeg::FindQuantizer returns: the number
 * of quantization tables it read, and the two 64-entry matrices it fills in natural row-major
 * order. The first test runs a table of crafted streams through it. The second pins how the stream
 * length limits what is scanned. The third encodes real files through jpeg_fixture, decodes them
 * again to get reference matrices, and also checks that EstimateQuality returns the encoding
 * quality.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg_fixture.h"
#include "sjpeg.h"

namespace {

// Writes the two marker bytes, then a big-endian length that counts its own two bytes but not the
// marker. A 65-byte table payload therefore gets length 67, high byte 0 and low byte 67.
std::string segment(int marker, const std::string& payload)
{
    std::string s;
    s += char(0xFF);
    s += char(marker);
    const size_t len = payload.size() + 2;
    s += char(len >> 8);
    s += char(len & 255);
    return s + payload;
}

// A DQT table: header byte, then 64 entries whose zigzag position k holds
// first + k (8-bit) or the given 16-bit values.
std::string table8(int id, int first)
{
    // The header byte carries the table id in its low nibble and the precision in its high nibble.
    // Passing 0x24 gives precision 2, and 0x05 gives id 5 with precision 0. Entries are first + k
    // truncated to a char, so first must stay at 191 or below to avoid wrapping.
    std::string t(1, char(id));
    for (int k = 0; k < 64; ++k) t += char(first + k);
    return t;
}

std::string table16(int id, const std::vector<int>& values)
{
    // Precision nibble 1 marks 16-bit entries, each written high byte first. Positions beyond the
    // given values default to 5, so {300, 0} yields 300, 0 and then 62 fives, a 129-byte payload.
    std::string t(1, char(0x10 | id));
    for (int k = 0; k < 64; ++k) {
        const int v = k < int(values.size()) ? values[k] : 5;
        t += char(v >> 8);
        t += char(v & 255);
    }
    return t;
}

std::string soi() { return std::string("\xFF\xD8", 2); }

// Scan header and some entropy bytes so that the segments of interest lie
// well before the unexamined tail.
std::string tail()
{
    // A 14-byte scan segment, 40 entropy-like bytes and an end marker make 56 bytes after the
    // tables. That keeps every table segment clear of the final 8 bytes, which are not examined.
    return segment(0xDA, std::string(10, '\0')) + std::string(40, '\x55') + "\xFF\xD9";
}

// Natural index of zigzag position k, by walking the anti-diagonals.
std::vector<int> zigzag_walk()
{
    std::vector<int> order;
    // s is the row + column sum of one anti-diagonal, from 0 to 14. For s = 1, diag is {1, 8} and
    // keeps its order; for s = 2, diag {2, 9, 16} is reversed to 16, 9, 2. This reproduces the
    // standard zigzag start 0, 1, 8, 16, 9, 2.
    for (int s = 0; s < 15; ++s) {
        std::vector<int> diag;
        for (int r = 0; r < 8; ++r) {
            const int c = s - r;
            if (c >= 0 && c < 8) diag.push_back(r * 8 + c);
        }
        // Even diagonals run bottom-left to top-right.
        if (s % 2 == 0) order.insert(order.end(), diag.rbegin(), diag.rend());
        else order.insert(order.end(), diag.begin(), diag.end());
    }
    return order;
}

std::vector<int> matrix(const uint8_t m[64]) { return std::vector<int>(m, m + 64); }

// Places table8's zigzag entry k at its natural index. With first = 1 this gives m[0] = 1, m[1] =
// 2, m[8] = 3, m[16] = 4.
std::vector<int> expected_from_first(int first)
{
    const std::vector<int> z = zigzag_walk();
    std::vector<int> m(64);
    for (int k = 0; k < 64; ++k) m[z[k]] = first + k;
    return m;
}

TEST(FindQuantizer, HandMadeStreams)
{
    // Slots with no stored table are expected to be zero. Since q at the use site is
    // uninitialized, this requires FindQuantizer to write both arrays on every call.
    const std::vector<int> zero(64, 0);
    struct Case {
        const char* name;
        std::string stream;
        int count;
        std::vector<int> luma, chroma;
    };
    std::vector<int> clamped = expected_from_first(0);
    {
        // 16-bit table: entry 0 is 300, entry 1 is 0, the rest 5.
        const std::vector<int> z = zigzag_walk();
        // 300 is clamped to 255 and 0 is raised to 1; the 62 fives pass unchanged.
        for (int k = 0; k < 64; ++k) clamped[z[k]] = k == 0 ? 255 : k == 1 ? 1 : 5;
    }
    const std::string dqt01 = segment(0xDB, table8(0, 1) + table8(1, 100));
    // The count reflects the whole stream: a malformed table later on drops it to 0 yet keeps a
    // matrix stored earlier. Id 2 is counted but not stored, and a scan marker ends the search
    // before any later table.
    const std::vector<Case> cases = {
        {"two tables in one segment", soi() + dqt01 + tail(), 2, expected_from_first(1),
         expected_from_first(100)},
        {"later table with the same id wins",
         soi() + segment(0xDB, table8(0, 1)) + segment(0xDB, table8(1, 100)) +
             segment(0xDB, table8(0, 50)) + tail(),
         2, expected_from_first(50), expected_from_first(100)},
        {"id 2 counts but is not stored",
         soi() + segment(0xDB, table8(0, 1) + table8(2, 9)) + tail(), 2, expected_from_first(1),
         zero},
        {"precision 2 is malformed", soi() + segment(0xDB, table8(0x24, 1)) + tail(), 0, zero,
         zero},
        {"malformed table after a stored one",
         soi() + segment(0xDB, table8(0, 1)) + segment(0xDB, table8(0x05, 1)) + tail(), 0,
         expected_from_first(1), zero},
        {"table cut short by its segment", soi() + segment(0xDB, table8(1, 1).substr(0, 40)) + tail(),
         0, zero, zero},
        {"16-bit entries are clamped, zero becomes one",
         soi() + segment(0xDB, table16(0, {300, 0})) + tail(), 1, clamped, zero},
        {"scan before any table", soi() + tail() + dqt01 + std::string(20, '\0'), 0, zero, zero},
        {"APP segment before the tables is skipped",
         soi() + segment(0xE0, std::string(14, 'j')) + dqt01 + tail(), 2, expected_from_first(1),
         expected_from_first(100)},
        {"no SOI", std::string("\xFF\xD9", 2) + dqt01 + tail(), 0, zero, zero},
    };
    for (const Case& c : cases) {
        uint8_t q[2][64];
        EXPECT_EQ(sjpeg::FindQuantizer(c.stream, q), c.count) << c.name;
        EXPECT_EQ(matrix(q[0]), c.luma) << c.name;
        EXPECT_EQ(matrix(q[1]), c.chroma) << c.name;
    }
}

TEST(FindQuantizer, LengthLimits)
{
    uint8_t q[2][64];
    // 68 bytes are too few even when they hold a whole table.
    std::string s = soi() + segment(0xDB, table8(0, 1));
    // 2 bytes of SOI, 4 of marker and length, and 65 of table.
    ASSERT_EQ(s.size(), 71u);
    EXPECT_EQ(sjpeg::FindQuantizer(s.substr(0, 68), q), 0);
    EXPECT_EQ(sjpeg::FindQuantizer(std::string(), q), 0);
    // A table ending exactly where the last 8 bytes begin is read; one byte
    // later it lies inside them and is not seen.
    EXPECT_EQ(sjpeg::FindQuantizer(s + std::string(8, '\0'), q), 1);
    EXPECT_EQ(sjpeg::FindQuantizer(s + std::string(7, '\0'), q), 0);
    // The second of two segments reaching into the last 8 bytes is not seen.
    std::string two = soi() + segment(0xDB, table8(0, 1)) + segment(0xDB, table8(1, 1));
    // two is 140 bytes. With 7 more bytes the second segment's last 7 bytes fall inside the final
    // 8; with 8 more it ends exactly at their start.
    EXPECT_EQ(sjpeg::FindQuantizer(two + std::string(7, '\0'), q), 1);
    EXPECT_EQ(sjpeg::FindQuantizer(two + std::string(8, '\0'), q), 2);
}

TEST(FindQuantizer, FilesWrittenByTheJpegLibrary)
{
    struct Case {
        int components, quality;
        bool progressive;
        int tables;
    };
    const Case cases[] = {{3, 10, false, 2},  {3, 25, false, 2}, {3, 50, true, 2},
                          {3, 75, false, 2},  {3, 90, false, 2}, {3, 97, true, 2},
                          {3, 100, false, 2}, {1, 60, false, 1}, {1, 85, true, 1}};
    for (const Case& c : cases) {
        jpeg_fixture::EncodeOptions o;
        o.components = c.components;
        o.quality = c.quality;
        o.progressive = c.progressive;
        // The APP1 payload is full of 0xDB bytes, so a scanner that hunted for the DQT marker byte
        // instead of skipping segments by their length would read garbage tables.
        o.segments.push_back({0xE1, std::string("Exif\0\0MM", 8) + std::string(60, '\xDB')});
        const std::string jpeg = jpeg_fixture::encode(o);
        ASSERT_FALSE(jpeg.empty());
        const jpeg_fixture::Decoded d = jpeg_fixture::read(jpeg);
        ASSERT_TRUE(d.ok);

        uint8_t q[2][64];
        EXPECT_EQ(sjpeg::FindQuantizer(jpeg, q), c.tables) << c.quality;
        const std::vector<uint16_t>& luma = d.components[0].quant;
        EXPECT_EQ(matrix(q[0]), std::vector<int>(luma.begin(), luma.end())) << c.quality;
        // Grayscale files carry only the luma table, so q[1] is not compared.
        if (c.components == 3) {
            const std::vector<uint16_t>& chroma = d.components[1].quant;
            EXPECT_EQ(matrix(q[1]), std::vector<int>(chroma.begin(), chroma.end()));
        }
        // The comparison is exact: the estimate from the luma table alone must equal the quality
        // used to encode.
        EXPECT_EQ(sjpeg::EstimateQuality(q[0], 0), float(c.quality)) << c.quality;
    }
}

}  // namespace
