// The compressors and the scanline filters are built so that every function
// starts on a 64-byte line: their inner loops then sit at the same offsets
// within their lines in every executable that links them, and run at the same
// speed whatever the linker places before them. This test program is such
// another executable.
#include <cstdint>
#include <deflator.h>
#include <mirtpng.h>
#include <zdeflate.h>
#include <zopfli.h>
#include <gtest/gtest.h>

namespace {

template <typename F>
uintptr_t address(F* f)
{
    return reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(f));
}

TEST(HotCodeLayout, LibraryEntryPointsStartOnACacheLine)
{
    struct Case {
        const char* name;
        uintptr_t at;
    };
    const Case cases[] = {
        {"ZopfliDeflate", address(&ZopfliDeflate)},
        {"ZopfliEstimateSize", address(&ZopfliEstimateSize)},
        {"deflator_compress", address(&deflator_compress)},
        {"deflator_zlib_compress", address(&deflator_zlib_compress)},
        {"deflateCount", address(&deflateCount)},
        {"deflateCountTrial", address(&deflateCountTrial)},
        {"mirtpng_filter", address(&mirtpng_filter)},
        {"mirtpng_filter_scanline", address(&mirtpng_filter_scanline)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.at % 64, 0u) << c.name;
}

}  // namespace
