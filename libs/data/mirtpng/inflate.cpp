// zlib framing on the decoding side: header checks, raw inflate through the
// system zlib, Adler-32 of the whole output.
#include "inflate_internal.h"
#include "memory_failures.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kMaxPiece = 33554432; // 32 MiB
constexpr uint64_t kMinPiece = 16384;
// No DEFLATE stream inflates to more than about 1032 times its size.
constexpr uint64_t kMaxInflateRatio = 1032;

struct InflateStream {
    z_stream zs{};
    bool open = false;
    InflateStream()
    {
        zs.zalloc = noting_zalloc;
        zs.zfree = noting_zfree;
    }
    ~InflateStream()
    {
        if (open) inflateEnd(&zs);
    }
};

uint32_t running_adler(uint32_t adler, const unsigned char* p, size_t n)
{
    while (n > 0) {
        uInt step = n > 0x40000000 ? 0x40000000u : uInt(n);
        adler = uint32_t(adler32(adler, p, step));
        p += step;
        n -= step;
    }
    return adler;
}

} // namespace

namespace mirtpng_internal {

unsigned zlib_decompress_bounded(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                                 const MirtPNGDecompressSettings* settings, unsigned w, unsigned h,
                                 uint64_t keep_limit, uint64_t* produced, size_t out_capacity)
{
    *produced = 0;
    if (!in || insize < 2) return MIRTPNG_ERR_ZLIB_TOO_SHORT;
    const unsigned cmf = in[0], flg = in[1];
    if ((cmf * 256 + flg) % 31 != 0) return MIRTPNG_ERR_ZLIB_CHECK;
    if ((cmf & 15) != 8 || (cmf >> 4) > 7) return MIRTPNG_ERR_ZLIB_METHOD;
    if ((flg >> 5) & 1) return MIRTPNG_ERR_ZLIB_DICTIONARY;

    // Growth step from the image size, bounded by what the input could
    // possibly inflate to, so a tiny file never reserves a large block.
    uint64_t piece = 4 * uint64_t(w) * uint64_t(h);
    if (piece < 4 || piece > kMaxPiece) piece = kMaxPiece;
    piece = std::max(piece, kMinPiece);
    piece = std::min(piece, uint64_t(insize) * kMaxInflateRatio + kMinPiece);

    InflateStream stream;
    // zlib compares only the major version digit.
    if (inflateInit2_(&stream.zs, -15, "1.2.8-trelvanic", int(sizeof(z_stream))) != Z_OK)
        return MIRTPNG_ERR_MEMORY;
    stream.open = true;

    const unsigned char* next_in = in + 2;
    size_t remaining_in = insize - 2;
    unsigned char* buf = *out;
    size_t size = *outsize;
    size_t cap = std::max(size, out_capacity);
    unsigned char* scratch = nullptr;
    uint32_t adler = 1;
    unsigned error = 0;
    const uint64_t slack = std::max<uint64_t>(keep_limit, uint64_t(1) << 20);
    const uint64_t give_up_after = keep_limit > UINT64_MAX - slack ? UINT64_MAX : keep_limit + slack;
    bool gave_up = false;

    for (;;) {
        if (stream.zs.avail_in == 0 && remaining_in > 0) {
            uInt step = remaining_in > UINT_MAX ? UINT_MAX : uInt(remaining_in);
            stream.zs.next_in = const_cast<unsigned char*>(next_in);
            stream.zs.avail_in = step;
            next_in += step;
            remaining_in -= step;
        }
        unsigned char* target;
        size_t room;
        const bool keeping = size < keep_limit;
        if (keeping) {
            if (cap == size) {
                uint64_t want = std::max<uint64_t>(uint64_t(size) * 2, uint64_t(size) + piece);
                want = std::min<uint64_t>(want, keep_limit);
                void* p = noting_realloc(buf, size_t(want));
                if (!p) {
                    error = MIRTPNG_ERR_MEMORY;
                    break;
                }
                buf = static_cast<unsigned char*>(p);
                cap = size_t(want);
            }
            target = buf + size;
            room = cap - size;
        } else {
            // Past what can be valid: inflate on into a scratch piece so the
            // stream is still checked to its end, but keep nothing.
            if (!scratch) {
                scratch = static_cast<unsigned char*>(noting_malloc(size_t(piece)));
                if (!scratch) {
                    error = MIRTPNG_ERR_MEMORY;
                    break;
                }
            }
            target = scratch;
            room = size_t(piece);
        }
        if (room > UINT_MAX) room = UINT_MAX;
        stream.zs.next_out = target;
        stream.zs.avail_out = uInt(room);
        int ret = inflate(&stream.zs, Z_SYNC_FLUSH);
        const size_t got = room - stream.zs.avail_out;
        if (got) {
            if (!settings || !settings->ignore_adler32) adler = running_adler(adler, target, got);
            if (keeping) size += got;
            *produced += got;
        }
        if (ret == Z_STREAM_END) break;
        if (*produced > give_up_after) {
            gave_up = true;
            break;
        }
        if (ret == Z_OK) continue;
        error = ret == Z_MEM_ERROR ? MIRTPNG_ERR_MEMORY : MIRTPNG_ERR_INFLATE;
        break;
    }
    std::free(scratch);
    *out = buf;
    *outsize = size;
    if (error || gave_up) return error;

    stream.open = false;
    if (inflateEnd(&stream.zs) != Z_OK) return MIRTPNG_ERR_MEMORY;

    if (!settings || !settings->ignore_adler32) {
        // The checksum is read from the last four bytes of the data, whatever
        // lies between the end of the deflate stream and them.
        if (insize < 4) return MIRTPNG_ERR_ADLER32;
        const unsigned char* p = in + insize - 4;
        uint32_t stored = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (stored != adler) return MIRTPNG_ERR_ADLER32;
    }
    return 0;
}

bool zlib_may_inflate_to(size_t insize, uint64_t size)
{
    return insize <= UINT64_MAX / kMaxInflateRatio && uint64_t(insize) * kMaxInflateRatio + kMinPiece >= size;
}

} // namespace mirtpng_internal

unsigned mirtpng_zlib_decompress(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                                 const MirtPNGDecompressSettings* settings, unsigned w, unsigned h)
{
    uint64_t produced = 0;
    return mirtpng_internal::zlib_decompress_bounded(out, outsize, in, insize, settings, w, h, UINT64_MAX,
                                                     &produced);
}
