#pragma once
// Shared by the JPEG fuzz targets.
#include <cstddef>
#include <cstdint>

// Frames of many megapixels only test the fuzzer's memory limit: true for any
// input holding a frame header (SOF0..SOF15 but DHT, JPG and DAC) that
// announces one, wherever it lies.
inline bool announces_huge_frame(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i + 9 <= size; ++i) {
        if (data[i] != 0xFF) continue;
        const uint8_t m = data[i + 1];
        if (m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 || m == 0xCC) continue;
        const uint32_t h = (uint32_t(data[i + 5]) << 8) | data[i + 6];
        const uint32_t w = (uint32_t(data[i + 7]) << 8) | data[i + 8];
        if (uint64_t(w) * h > (uint64_t(1) << 22)) return true;
    }
    return false;
}
