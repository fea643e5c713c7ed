/*
 * Computes MD5 incrementally. Update fills buffer_ with any partial 64-byte block, runs Block on
 * each full block, and keeps the byte count in total_. Final appends the padding and the 64-bit
 * bit length through Update, then reads the digest out of state_ in little-endian order. MD5Sum
 * runs the whole sequence on one buffer.
 */
#pragma once
// MD5 message digest (RFC 1321), header only: used to check the GUID of
// extended XMP data carried in JPEG files.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sjpeg {

class MD5Digest {
public:
    MD5Digest() = default;

    // have is the number of bytes already buffered. The buffer is topped up and compressed first,
    // then whole blocks come straight from the input, and the remainder is saved. For example,
    // with 10 bytes buffered and 100 new, 54 fill the buffer and the last 46 are kept.
    void Update(const void* data, size_t size)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        const size_t have = size_t(total_ & 63);
        total_ += size;
        size_t i = 0;
        if (have > 0) {
            const size_t take = size < 64 - have ? size : 64 - have;
            std::memcpy(buffer_ + have, p, take);
            i = take;
            if (have + take < 64) return;
            Block(buffer_);
        }
        for (; i + 64 <= size; i += 64) Block(p + i);
        if (i < size) std::memcpy(buffer_, p + i, size - i);
    }

    // The 16 digest bytes in their standard order. The object is spent after.
    void Final(uint8_t digest[16])
    {
        // The bit length is captured before the padding Update changes total_.
        const uint64_t bits = total_ * 8;
        static const uint8_t kPad[64] = {0x80};
        const size_t have = size_t(total_ & 63);
        // Pads until the count is 56 mod 64, leaving room for the 8-byte length. For example, have
        // = 60 pads 60 bytes, and have = 0 pads 56. The pad is at most 64 bytes, the size of kPad,
        // whose first byte is 0x80 and the rest zeros.
        Update(kPad, have < 56 ? 56 - have : 120 - have);
        uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = uint8_t(bits >> (8 * i));
        Update(length, 8);
        for (int i = 0; i < 4; ++i) {
            for (int b = 0; b < 4; ++b) digest[4 * i + b] = uint8_t(state_[i] >> (8 * b));
        }
    }

private:
    // kShift keeps c between 4 and 23, so neither shift count reaches 32.
    static uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

    void Block(const uint8_t* p)
    {
        static const uint32_t kK[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
            0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
            0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
            0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
            0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
            0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
            0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
            0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
            0xeb86d391};
        static const int kShift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
        uint32_t m[16];
        for (int i = 0; i < 16; ++i) {
            m[i] = uint32_t(p[4 * i]) | (uint32_t(p[4 * i + 1]) << 8) |
                   (uint32_t(p[4 * i + 2]) << 16) | (uint32_t(p[4 * i + 3]) << 24);
        }
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        // Four rounds of 16 steps, each round with its own mixing function and message-word order
        // g. After every step the words rotate, with the new value going into b.
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            const int round = i >> 4;
            if (round == 0) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (round == 1) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) & 15;
            } else if (round == 2) {
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
            }
            const uint32_t next = b + Rotl(a + f + kK[i] + m[g], kShift[round * 4 + (i & 3)]);
            a = d;
            d = c;
            c = b;
            b = next;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint64_t total_ = 0;
    uint8_t buffer_[64] = {};
};

// Digest of one buffer.
inline void MD5Sum(const void* data, size_t size, uint8_t digest[16])
{
    MD5Digest md5;
    md5.Update(data, size);
    md5.Final(digest);
}

}  // namespace sjpeg
