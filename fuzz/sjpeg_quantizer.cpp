// fuzz-libs: sjpeg
// Reads arbitrary bytes as a JPEG stream for its quantisation tables and
// frame size, and estimates the quality of whatever tables were found. A
// stored table is always complete: a matrix is either untouched (all zero)
// or has no zero entry.
#include "sjpeg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t quant[2][64];
    const int found = sjpeg::FindQuantizer(data, size, quant);
    if (found < 0 || found > 4) std::abort();
    for (int t = 0; t < 2; ++t) {
        int zeros = 0;
        for (int i = 0; i < 64; ++i) zeros += quant[t][i] == 0;
        if (zeros != 0 && zeros != 64) std::abort();
        for (int table = 0; table < 2; ++table) {
            const float q = sjpeg::EstimateQuality(quant[t], table);
            if (!(q >= 0.f && q <= 100.f) || q != float(int(q))) std::abort();
        }
    }
    // The string form reads the same bytes.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    uint8_t again[2][64];
    if (sjpeg::FindQuantizer(bytes, again) != found) std::abort();

    int w = 0, h = 0, yuv420 = -1;
    const int n = size > 0x7FFFFFFF ? 0x7FFFFFFF : int(size);
    (void)sjpeg::ReadDimensions(data, n, &w, &h, nullptr);
    (void)sjpeg::ReadDimensions(bytes, &w, &h, &yuv420);
    return 0;
}
