#pragma once
// Inflate with a bound on what is kept, for the decoder: the image header
// fixes the exact inflated size, so a damaged or hostile stream never makes
// the output grow past it, while the whole stream is still checked.
#include "mirtpng.h"

namespace mirtpng_internal {

// Like mirtpng_zlib_decompress, but keeps at most keep_limit bytes in *out in
// total; *produced receives the full inflated size of the stream.
unsigned zlib_decompress_bounded(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                                 const MirtPNGDecompressSettings* settings, unsigned w, unsigned h,
                                 uint64_t keep_limit, uint64_t* produced);

} // namespace mirtpng_internal
