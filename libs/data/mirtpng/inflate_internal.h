#pragma once
// Inflate with a bound on what is kept, for the decoder: the image header
// fixes the exact inflated size, so a damaged or hostile stream never makes
// the output grow past it, while the whole stream is still checked.
#include "mirtpng.h"

namespace mirtpng_internal {

// Like mirtpng_zlib_decompress, but keeps at most keep_limit bytes in *out in
// total; *produced receives the full inflated size of the stream. A stream
// that runs on to more than twice keep_limit (plus 1 MiB) is not inflated to
// its end: the call stops there with 0 and a *produced above keep_limit, so
// the work stays bounded by the image's size, not by the stream's.
// *out may come with room for out_capacity bytes in all; it is grown (with
// realloc) only beyond that, so a caller's buffer of keep_limit bytes is
// filled in place and never moved.
unsigned zlib_decompress_bounded(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                                 const MirtPNGDecompressSettings* settings, unsigned w, unsigned h,
                                 uint64_t keep_limit, uint64_t* produced, size_t out_capacity = 0);

// False when no zlib stream of insize bytes can inflate to size bytes, so
// that a buffer of that size need not be set aside for it.
bool zlib_may_inflate_to(size_t insize, uint64_t size);

} // namespace mirtpng_internal
