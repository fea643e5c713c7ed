// fuzz-libs: jpg
// Counts the symbols of arbitrary bytes as a sequential JPEG stream, the
// stream's entropy-coded data read bit by bit. Every count must carry its
// extra bits, no size-0 AC symbol may be counted but end of block and the run
// of 16 zeros, and where the library reads the stream cleanly in the order
// the scan codes it (one component, or every component one block an MCU) the
// counts must be those of the library's coefficients.
// The saved corpus: small pictures written by the system's cjpeg from
// generated PPM and PGM files (4:2:0, 4:4:4, 2x1, gray, optimised tables,
// restart markers every row and every MCU, sizes that are not whole MCUs),
// a truncated and a bit-flipped copy of some of them, and those a libFuzzer
// run kept (named by hash).
#include "jpeg_frame_guard.h"
#include "jpeg_limits.h"
#include "jpeg_trap.h"
#include "scan_symbols.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct library_read {
    jpeg_error_trap trap;
    jpeg_decompress_struct source;
    jpeg_progress_mgr progress;
};

struct library_read_deleter {
    void operator()(library_read* s) const
    {
        jpeg_destroy_decompress(&s->source);
        delete s;
    }
};

// The counts of the coefficients the library reads, for a clean sequential
// stream whose scan takes each component's blocks row by row. Plain data
// only across setjmp.
bool library_counts(library_read* s, const uint8_t* data, size_t size, symbol_counts* n)
{
    s->source.err = prepare_jpeg_error_trap(&s->trap);
    if (setjmp(s->trap.recovery_point)) return false;
    open_jpeg_header(&s->source, data, size, &s->progress, kept_app_segments::none);
    if (!jpeg_frame_is_acceptable(&s->source, size) || s->source.progressive_mode || s->source.arith_code) {
        return false;
    }
    const int components = s->source.num_components;
    for (int ci = 0; components > 1 && ci < components; ++ci) {
        const jpeg_component_info& c = s->source.comp_info[ci];
        if (c.h_samp_factor != 1 || c.v_samp_factor != 1) return false;
    }
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&s->source);
    if (s->trap.manager.num_warnings > 0) return false;
    std::memset(n, 0, sizeof *n);
    count_coefficient_symbols(&s->source, s->source.comp_info, s->source.num_components, arrays, n);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (announces_huge_frame(data, size)) return 0;
    symbol_counts n;
    if (!count_sequential_symbols(data, size, &n)) return 0;
    uint64_t extra = 0;
    for (int t = 0; t < 2; ++t) {
        for (unsigned i = 0; i < 16; ++i) extra += i * n.dc[t][i];
        for (unsigned rs = 0; rs < 256; ++rs) {
            extra += (rs & 15) * n.ac[t][rs];
            if ((rs & 15) == 0 && rs != 0 && rs != 0xF0 && n.ac[t][rs] != 0) std::abort();
        }
    }
    if (extra != n.extra_bits) std::abort();
    (void)least_coded_bytes(n);

    std::unique_ptr<library_read, library_read_deleter> s(new library_read);
    std::memset(s.get(), 0, sizeof(library_read));
    symbol_counts want;
    if (library_counts(s.get(), data, size, &want) && std::memcmp(&n, &want, sizeof n) != 0) std::abort();
    return 0;
}
