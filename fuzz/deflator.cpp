// fuzz-libs: deflator ZLIB::ZLIB
// Compresses the input at a level taken from its first byte, raw and as a zlib
// stream; zlib's inflate must give the data back. The output room is exact, so
// the sanitizers see any write past it: with 9 bytes of room beyond the stream
// the same bytes must come out, with 7 or fewer nothing may.
// Input layout: level (low 7 bits of byte 0; bit 7 asks for a zlib stream),
// byte 1 = how far below that refused room to go, then the data. The saved
// corpus was written by hand in that layout (text, zeros, noise, runs, rows).

#include "deflator.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

constexpr int kLevels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};

bool inflates_to(const uint8_t* stream, size_t size, int window_bits, const uint8_t* expect, size_t n)
{
    z_stream z;
    std::memset(&z, 0, sizeof(z));
    if (inflateInit2(&z, window_bits) != Z_OK) return false;
    std::vector<uint8_t> back(n + 1);
    z.next_in = const_cast<uint8_t*>(stream);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    const bool ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0 && z.total_out == n &&
                    (n == 0 || std::memcmp(back.data(), expect, n) == 0);
    inflateEnd(&z);
    return ok;
}

// Output into a heap block of exactly out_avail bytes.
std::vector<uint8_t> compress(deflator* d, bool zlib, const uint8_t* in, size_t n, size_t out_avail)
{
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_avail == 0 ? 1 : out_avail]);
    const size_t size = zlib ? deflator_zlib_compress(d, in, n, out.get(), out_avail)
                             : deflator_compress(d, in, n, out.get(), out_avail);
    check(size <= out_avail);
    return std::vector<uint8_t>(out.get(), out.get() + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) return 0;
    const int level = kLevels[(data[0] & 127) % (sizeof(kLevels) / sizeof(kLevels[0]))];
    const bool zlib = data[0] >= 128;
    const size_t short_by = data[1];  // how far below the stream's size the refused room is
    const uint8_t* in = data + 2;  // ends at the end of the fuzzer's exactly-sized buffer
    const size_t n = size - 2;

    deflator* d = deflator_alloc(level);
    check(d != nullptr);
    const size_t bound = zlib ? deflator_zlib_bound(d, n) : deflator_bound(d, n);
    const std::vector<uint8_t> out = compress(d, zlib, in, n, bound);
    check(!out.empty());
    check(inflates_to(out.data(), out.size(), zlib ? 15 : -15, in, n));

    const std::vector<uint8_t> again = compress(d, zlib, in, n, out.size() + 9);
    check(again == out);
    const size_t refused_room = out.size() + 7 > short_by ? out.size() + 7 - short_by : 0;
    check(compress(d, zlib, in, n, refused_room).empty());
    deflator_free(d);
    return 0;
}
