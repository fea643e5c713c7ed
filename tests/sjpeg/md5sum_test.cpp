/*
 * Checks the one-shot MD5Sum and the incremental MD5Digest against the RFC 1321 test vectors. Each
 * input is hashed whole and then fed in growing pieces, and both results must equal the published
 * hex digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "md5sum.h"

namespace {

// Turns the 16 digest bytes into 32 lowercase hex digits; each snprintf call writes two digits
// plus the terminator into b.
std::string Hex(const uint8_t d[16])
{
    std::string s;
    char b[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

TEST(Md5Sum, Rfc1321VectorsWholeAndInPieces)
{
    struct Case {
        std::string in, digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        uint8_t d[16];
        sjpeg::MD5Sum(c.in.data(), c.in.size(), d);
        EXPECT_EQ(Hex(d), c.digest) << c.in;
        // Fed in uneven pieces across the 64-byte blocks.
        sjpeg::MD5Digest md5;
        // Piece lengths 1, 8, 15, 22 and so on start at offsets 0, 1, 9, 24, 46, 75, so pieces
        // straddle the 64-byte block edge. The empty input makes no Update call at all. min clips
        // the last piece.
        for (size_t p = 0, step = 1; p < c.in.size(); p += step, step += 7) {
            md5.Update(c.in.data() + p, std::min(step, c.in.size() - p));
        }
        md5.Final(d);
        EXPECT_EQ(Hex(d), c.digest) << c.in;
    }
}

}  // namespace
