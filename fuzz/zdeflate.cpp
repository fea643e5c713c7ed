// fuzz-libs: zdeflate ZLIB::ZLIB
// Compresses the input with parameters and a way of feeding taken from its
// first bytes; the system zlib's inflate must give the data back, a stream
// written by one call must fit deflateBound, and the size-count mode must
// count exactly the bytes written.

#include "zdeflate.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > (1u << 20)) return 0;
    const int level = data[0] % 10;
    const int strategy = (data[0] / 10) % 5;
    const int mem_level = 1 + data[1] % 9;
    const int window = 8 + data[1] / 9 % 8;
    const bool raw = data[2] & 1;
    const int flush_mid = (data[2] >> 1) % 6;  // flush used between chunks; 4 (finish) means none
    const size_t chunk = 1 + data[3] * 37;
    const uint8_t* in = data + 4;
    const size_t n = size - 4;

    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    check(deflateInit2(&zs, level, Z_DEFLATED, raw ? -window : window, mem_level, strategy) == Z_OK);
    const size_t bound = deflateBound(&zs, n);
    std::vector<uint8_t> out(bound + 64 + (n / chunk + 1) * 16);
    const uint8_t dummy = 0;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    size_t pos = 0;
    for (;;) {
        const size_t take = n - pos < chunk ? n - pos : chunk;
        zs.next_in = const_cast<uint8_t*>(take ? in + pos : &dummy);
        zs.avail_in = static_cast<uInt>(take);
        pos += take;
        const bool last = pos == n;
        const int flush = last ? Z_FINISH : (flush_mid == Z_FINISH ? Z_NO_FLUSH : flush_mid);
        const int ret = deflate(&zs, flush);
        if (last) {
            check(ret == Z_STREAM_END);
            break;
        }
        check(ret == Z_OK && zs.avail_in == 0);
    }
    const size_t written = zs.total_out;
    // The bound holds for a stream written by one call.
    if (chunk >= n) check(written <= bound);
    deflateEnd(&zs);

    z_stream is;
    std::memset(&is, 0, sizeof(is));
    check(inflateInit2(&is, raw ? -15 : 15) == Z_OK);
    std::vector<uint8_t> back(n + 1);
    is.next_in = out.data();
    is.avail_in = static_cast<uInt>(written);
    is.next_out = back.data();
    is.avail_out = static_cast<uInt>(back.size());
    check(inflate(&is, Z_FINISH) == Z_STREAM_END);
    check(is.total_out == n && is.avail_in == 0 && std::memcmp(back.data(), in, n) == 0);
    inflateEnd(&is);

    if (raw && (flush_mid == Z_NO_FLUSH || flush_mid == Z_FINISH)) {
        std::memset(&zs, 0, sizeof(zs));
        check(deflateInit2(&zs, level, Z_DEFLATED, -window, mem_level, strategy) == Z_OK);
        uint8_t sink = 0;
        pos = 0;
        for (;;) {
            const size_t take = n - pos < chunk ? n - pos : chunk;
            zs.next_in = const_cast<uint8_t*>(take ? in + pos : &dummy);
            zs.avail_in = static_cast<uInt>(take);
            zs.next_out = &sink;
            zs.avail_out = 0xffffffffu;
            pos += take;
            const bool last = pos == n;
            const int ret = deflateCount(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            check(ret == (last ? Z_STREAM_END : Z_OK));
            if (last) break;
        }
        check(zs.total_out == written && sink == 0);
        deflateEnd(&zs);
    }
    return 0;
}
