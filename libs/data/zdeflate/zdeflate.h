#pragma once
// The program's own deflate, under zlib's names and prototypes.
//
// zlib.h declares the interface; this library defines deflateInit_,
// deflateInit2_, deflate, deflateEnd, deflateReset, deflateTune, deflateBound
// and deflateCopy with C linkage, so every caller in the process (libpng
// included) compresses through them, while inflate, adler32 and crc32 stay the
// system zlib's. The remaining deflate entry points that the system zlib
// exports (dictionaries, mid-stream parameter changes, bit priming, gzip
// headers, pending queries) are defined too and refuse with Z_STREAM_ERROR, so
// that no caller can ever reach the system zlib's deflate with a stream of ours.
//
// Any target linking this library, or libpng, gets these definitions linked in
// and exported from the executable (see CMakeLists.txt).
//
// Differences from zlib's deflate that a caller sees: its own level table
// (levels 0, 1 and 8 differ, level 0 parses like level 1 and stores blocks
// while their bytes are in the window), strategies only change the zlib
// header's level bits, no gzip wrapper, data_type stays Z_UNKNOWN.

#include <zlib.h>

// Version string the program's callers pass to deflateInit2_.
#define ZDEFLATE_VERSION "1.2.8-trelvanic"

extern "C" {

// Size-count mode: the same operation as deflate(strm, flush), but every block
// adds its exact compressed length in bytes to strm->total_out instead of being
// written; next_out and avail_out are left alone (next_out must still be non
// null and avail_out nonzero). After Z_STREAM_END, total_out equals the length
// of the raw stream deflate would have written for the same calls.
// Defined for raw streams (negative windowBits) with flush Z_NO_FLUSH or
// Z_FINISH and no output pending; anything else returns Z_STREAM_ERROR. Once a
// stream has counted it only counts: deflate on it returns Z_STREAM_ERROR
// until deflateReset.
int deflateCount(z_streamp strm, int flush);

}  // extern "C"

// Size-count trial on a stream that counts (as deflateCount): stores in
// *total_out the total_out that appending data and finishing the stream with
// Z_FINISH would give, then leaves the stream exactly as it was. Costs what the
// trial touches (plus a fixed few kilobytes), not a copy of the stream's
// window and hash table. Z_OK, Z_STREAM_ERROR (stream unfit, as for
// deflateCount, or a trial already running), Z_MEM_ERROR (its journal could
// not be allocated; the stream is unchanged).
[[nodiscard]] int deflateCountTrial(z_streamp strm, const Bytef* data, uInt size, uLong* total_out);

// Copies source into dest for continuing with deflateCount. The copy carries
// the window, hash chains, counters, the current block's symbol frequencies and
// the bit-buffer state, but neither pending output nor the current block's
// symbols, so it can only count (deflate on it returns Z_STREAM_ERROR until
// deflateReset).
// allocate (only its low byte is tested) nonzero: dest gets a state and
// buffers of its own through source's allocator; it is then ended with
// deflateEnd as usual. allocate zero: dest must hold a stream made by an
// earlier copy with the same windowBits and memLevel; its state and buffers are
// reused and nothing is allocated. A dest that does not fit gives
// Z_STREAM_ERROR and is left untouched.
// This three-argument form is a C++ overload: zlib.h's two-argument
// deflateCopy keeps zlib's meaning (a full, writable duplicate).
[[nodiscard]] int deflateCopy(z_streamp dest, z_streamp source, int allocate);
