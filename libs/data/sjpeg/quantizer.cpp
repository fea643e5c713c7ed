// Reading the quantisation matrices of an existing JPEG stream, and mapping a
// matrix back to the quality that produces it.
#include <cstring>

#include "byte_order.h"
#include "encoder.h"
#include "quality_rule.h"
#include "sjpeg.h"

namespace sjpeg {
namespace {

constexpr unsigned kMarkerSOS = 0xFFDA;
constexpr unsigned kMarkerDQT = 0xFFDB;

// Walks the tables of one DQT segment [begin, end). Returns false on a
// malformed table; tables stored before it stay stored.
bool ReadDQT(const uint8_t* data, size_t begin, size_t end, uint8_t quant[2][64], bool seen[4])
{
    size_t p = begin;
    while (p < end) {
        const unsigned pq = data[p] >> 4;
        const unsigned tq = data[p] & 15;
        if (pq > 1 || tq > 3) return false;
        const size_t entry_bytes = pq + 1;
        if (p + 1 + 64 * entry_bytes > end) return false;
        if (tq <= 1) {
            for (int k = 0; k < 64; ++k) {
                const uint8_t* e = data + p + 1 + k * entry_bytes;
                unsigned v = pq ? ReadBE16(e) : e[0];
                if (v > 255) v = 255;
                if (v == 0) v = 1;
                quant[tq][kZigzagOrder[k]] = static_cast<uint8_t>(v);
            }
        }
        seen[tq] = true;
        p += 1 + 64 * entry_bytes;
    }
    return true;
}

}  // namespace

int FindQuantizer(const uint8_t* data, size_t n, uint8_t quant[2][64])
{
    std::memset(quant, 0, 2 * 64);
    if (data == nullptr || n <= 68 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    // The last 8 bytes are never examined.
    const size_t end = n - 8;
    size_t pos = 2;
    while (pos < end && data[pos] != 0xFF) ++pos;
    if (pos >= end) return 0;
    if (ReadBE16(data + pos) == kMarkerSOS) return 0;
    if (pos + ReadBE16(data + pos + 2) + 2 > end) return 0;

    bool seen[4] = {false, false, false, false};
    for (;;) {
        // Invariant: the segment at pos lies wholly before `end`, so its
        // marker and length bytes are readable.
        const unsigned marker = ReadBE16(data + pos);
        const size_t length = ReadBE16(data + pos + 2);
        if (marker == kMarkerDQT && length + 2 > 5) {
            if (!ReadDQT(data, pos + 4, pos + 2 + length, quant, seen)) return 0;
        }
        const size_t next = pos + length + 2;
        if (next >= end) break;
        if (next + ReadBE16(data + next + 2) + 2 > end) break;
        if (ReadBE16(data + next) == kMarkerSOS) break;
        pos = next;
    }
    return int(seen[0]) + int(seen[1]) + int(seen[2]) + int(seen[3]);
}

int FindQuantizer(const std::string& jpeg, uint8_t quant[2][64])
{
    return FindQuantizer(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), quant);
}

float EstimateQuality(const uint8_t matrix[64], int table)
{
    // Distances are sums of at most 64 squares of 255: whole numbers below
    // 2^22, so single precision holds them exactly.
    float best = 4194305.f;
    int result = 0;
    uint8_t candidate[64];
    for (int q = 0; q <= 100; ++q) {
        QualityMatrix(static_cast<float>(q), table, candidate);
        float sum = 0.f;
        for (int i = 0; i < 64 && sum <= best; ++i) {
            const float d = static_cast<float>(int(candidate[i]) - int(matrix[i]));
            sum += d * d;
        }
        if (best > sum) {
            result = q;
            best = sum;
        }
    }
    return static_cast<float>(result);
}

}  // namespace sjpeg
