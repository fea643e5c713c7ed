// Deflate callbacks of the PNG encoder: one per deflator level, and the
// exhaustive optimiser with its per-encode parameters.
#include <cstdlib>
#include <memory>
#include <utility>

#include "deflate_hooks.h"
#include "deflator.h"
#include "mirtpng.h"
#include "zopfli.h"
#include "memory_failures.h"

namespace {

// Lets a unique_ptr hand the compressor back through deflator_free on every return path of the
// hook below.
struct deflator_deleter {
    void operator()(deflator* d) const { deflator_free(d); }
};

// One hook per level, fixed at compile time; the settings argument is unused. On success the
// caller owns the malloc'd buffer. On failure nothing is written to out or outsize.
template <int Level>
unsigned deflate_at_level(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                          const MirtPNGCompressSettings*)
{
    std::unique_ptr<deflator, deflator_deleter> handle(deflator_alloc(Level));
    if (!handle) return MIRTPNG_ERR_MEMORY;
    const size_t bound = deflator_bound(handle.get(), insize);
    // A bound of 0 still asks for one byte, so a null pointer here only ever means allocation
    // failed.
    auto* buffer = static_cast<unsigned char*>(noting_malloc(bound ? bound : 1));
    if (!buffer) return MIRTPNG_ERR_MEMORY;
    const size_t written = deflator_compress(handle.get(), in, insize, buffer, bound);
    if (written == 0) {  // the bound always suffices: a shortage met elsewhere, or a compressor fault
        std::free(buffer);
        // Memory error (83) only if a shortage was noted on this thread's watch; any other empty
        // result is reported as 1.
        return memory_failure_noted_here() ? unsigned{MIRTPNG_ERR_MEMORY} : 1u;
    }
    *out = buffer;
    *outsize = written;
    return 0;
}

// Instantiates deflate_at_level for each entry of png_deflate_levels in list order, so hooks[i]
// compresses at png_deflate_levels[i].
template <size_t... I>
constexpr std::array<MirtPNGDeflateCallback, sizeof...(I)> hooks_of(std::index_sequence<I...>)
{
    return {{&deflate_at_level<png_deflate_levels[I]>...}};
}
// png_deflate_hook returns hooks[0] for an unknown code, which must therefore be level 0.
static_assert(png_deflate_levels[0] == 0, "codes outside the list fall back to the first hook");

}  // namespace

MirtPNGDeflateCallback png_deflate_hook(uint8_t level_code)
{
    // Built once; a linear search over the 18 codes. For example, code 88 matches index 16 and
    // gets the medium-search hook.
    static constexpr auto hooks = hooks_of(std::make_index_sequence<png_deflate_levels.size()>());
    for (size_t i = 0; i < png_deflate_levels.size(); ++i)
        if (png_deflate_levels[i] == level_code) return hooks[i];
    return hooks[0];
}

unsigned png_deflate_zopfli(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                            const MirtPNGCompressSettings* settings)
{
    // A null settings pointer falls back to default-constructed optimiser parameters.
    const MirtPNGOptimizerSettings p = settings ? settings->optimizer : MirtPNGOptimizerSettings();
    Zopflioptions options;
    ZopfliInitOptions(&options, p.level, p.threads, 1, p.iterations, p.no_seed ? 1 : 0);
    unsigned char* buffer = nullptr;
    size_t size = 0;
    unsigned char bit_position = 0;
    const int status = ZopfliDeflate(&options, 1, in, insize, &bit_position, &buffer, &size);
    // An empty result also counts as failure. The buffer is freed in both cases, and only the
    // library's out-of-memory status becomes 83.
    if (status != ZOPFLI_OK || size == 0) {
        std::free(buffer);
        return status == ZOPFLI_ERROR_NO_MEMORY ? unsigned{MIRTPNG_ERR_MEMORY} : 1u;
    }
    *out = buffer;
    *outsize = size;
    return 0;
}
