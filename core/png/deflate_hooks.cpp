// Deflate callbacks of the PNG encoder: one per deflator level, and the
// exhaustive optimiser with its per-encode parameters.
#include <cstdlib>
#include <memory>

#include "deflator.h"
#include "mirtpng.h"
#include "png_optimizer.h"
#include "zopfli.h"
#include "platform.h"

namespace {

struct deflator_deleter {
    void operator()(deflator* d) const { deflator_free(d); }
};

template <int Level>
unsigned deflate_at_level(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize)
{
    std::unique_ptr<deflator, deflator_deleter> handle(deflator_alloc(Level));
    if (!handle) return MIRTPNG_ERR_MEMORY;
    const size_t bound = deflator_bound(handle.get(), insize);
    auto* buffer = static_cast<unsigned char*>(noting_malloc(bound ? bound : 1));
    if (!buffer) return MIRTPNG_ERR_MEMORY;
    const size_t written = deflator_compress(handle.get(), in, insize, buffer, bound);
    if (written == 0) {  // the bound always suffices, so 0 is a compressor fault
        std::free(buffer);
        return 1;
    }
    *out = buffer;
    *outsize = written;
    return 0;
}

}  // namespace

#define QUARN_DEFLATE_HOOK(L)                                                                                   \
    unsigned png_deflate_level_##L(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize, \
                                   const MirtPNGCompressSettings*)                                              \
    {                                                                                                           \
        return deflate_at_level<L>(out, outsize, in, insize);                                                   \
    }
QUARN_DEFLATE_HOOK(0)
QUARN_DEFLATE_HOOK(1)
QUARN_DEFLATE_HOOK(2)
QUARN_DEFLATE_HOOK(3)
QUARN_DEFLATE_HOOK(4)
QUARN_DEFLATE_HOOK(5)
QUARN_DEFLATE_HOOK(6)
QUARN_DEFLATE_HOOK(7)
QUARN_DEFLATE_HOOK(8)
QUARN_DEFLATE_HOOK(9)
QUARN_DEFLATE_HOOK(10)
QUARN_DEFLATE_HOOK(11)
QUARN_DEFLATE_HOOK(12)
QUARN_DEFLATE_HOOK(13)
QUARN_DEFLATE_HOOK(77)
QUARN_DEFLATE_HOOK(80)
QUARN_DEFLATE_HOOK(88)
QUARN_DEFLATE_HOOK(89)
#undef QUARN_DEFLATE_HOOK

unsigned png_deflate_zopfli(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                            const MirtPNGCompressSettings* settings)
{
    const MirtPNGOptimizerSettings p = settings ? settings->optimizer : MirtPNGOptimizerSettings();
    Zopflioptions options;
    ZopfliInitOptions(&options, p.level, p.threads, 1, p.iterations, p.no_seed ? 1 : 0);
    unsigned char* buffer = nullptr;
    size_t size = 0;
    unsigned char bit_position = 0;
    const int status = ZopfliDeflate(&options, 1, in, insize, &bit_position, &buffer, &size);
    if (status != ZOPFLI_OK || size == 0) {
        std::free(buffer);
        return status == ZOPFLI_ERROR_NO_MEMORY ? unsigned{MIRTPNG_ERR_MEMORY} : 1u;
    }
    *out = buffer;
    *outsize = size;
    return 0;
}
