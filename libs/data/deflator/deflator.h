#pragma once
// Fast multi-level DEFLATE compressor: whole buffers in, raw DEFLATE or a zlib
// stream out, in one call each. Levels 0-13, 77 (literals only), 80, 88, 89.
#include <cstddef>
#include <cstdint>

struct deflator;

// Null for an unknown level or when the allocation fails.
[[nodiscard]] deflator* deflator_alloc(int level);
void deflator_free(deflator* handle);  // null is allowed
int deflator_get_level(const deflator* handle);  // -1 for a null handle

// Raw DEFLATE of the whole input, ending with a final block. Returns the bytes
// written, or 0 when the stream did not fit (or on a null handle or buffer, or
// once memory ran out in the work of the calling thread's file, between
// blocks: memory_failure_noted_here): callers treat 0 as failure.
// deflator_bound() bytes always suffice.
[[nodiscard]] size_t deflator_compress(deflator* handle, const void* in, size_t in_nbytes,
                                       void* out, size_t out_avail);
size_t deflator_bound(const deflator* handle, size_t in_nbytes);

// The same wrapped as a zlib stream (2 header bytes, Adler-32 trailer).
[[nodiscard]] size_t deflator_zlib_compress(deflator* handle, const void* in, size_t in_nbytes,
                                            void* out, size_t out_avail);
size_t deflator_zlib_bound(const deflator* handle, size_t in_nbytes);

// Adler-32 continued from adler; a null buf gives 1.
[[nodiscard]] uint32_t deflator_adler32(uint32_t adler, const void* buf, size_t len);
