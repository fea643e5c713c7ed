// fuzz-libs: png mirtpng
// Reads the scanline filter types of arbitrary bytes as a PNG, per pass and
// per row: never more entries than the header's scanlines, and a row list
// only when every row has its type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "filter_types.h"
#include "mirtpng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> png(data, data + size);
    unsigned w = 0, h = 0;
    {
        mirtpng::State probe;
        if (mirtpng_inspect(&w, &h, &probe, data, size) != 0) w = h = 0;
    }
    std::vector<std::vector<uint8_t>> passes;
    if (read_pass_filter_types(&passes, png) == 0) {
        size_t total = 0;
        for (const auto& list : passes) total += list.size();
        if (passes.size() != 1 && passes.size() != 7) std::abort();
        if (total > uint64_t{h} * 2 + 7) std::abort();
    }
    std::vector<uint8_t> rows = {0xAA};
    if (read_row_filter_types(&rows, png, h) == 0) {
        if (rows.size() != size_t{h} + 1) std::abort();
    } else if (rows.size() != 1) {
        std::abort();
    }
    return 0;
}
