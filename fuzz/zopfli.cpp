// fuzz-libs: zopfli ZLIB::ZLIB
// Compresses the data with options taken from the first four bytes, in two
// calls (the data as a non-final part, then an empty final block) starting at
// a chosen bit position; zlib's raw inflate must give the data back.
// Input layout: byte 0 = level (low 4 bits, 10..15 read as iteration-count
// levels) and extra passes (bit 4), byte 1 = iterations (low 3 bits; 0 = the
// table's), tuning (bit 3) and no-seed (bit 4), byte 2 = threads (low 2 bits)
// and start bit (bits 2-4), byte 3 unused; then the data (at most 64 KiB).
// The saved corpus: files written by hand in that layout (text, runs, noise,
// rows), and a sample of those a first libFuzzer run kept (named by hash).

#include "zopfli.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t lv = data[0] & 15;
  const uint32_t level = lv + ((data[0] & 16) ? 10000 : 0);
  const int iterations = (data[1] & 7) ? (data[1] & 7) : -1;
  const int tuning = (data[1] >> 3) & 1;
  const int no_seed = (data[1] >> 4) & 1;
  const uint32_t threads = data[2] & 3;
  const unsigned start_bit = (data[2] >> 2) & 7;
  const uint8_t* in = data + 4;
  size_t n = size - 4;
  if (n > 65536) n = 65536;
  // Levels 10..15 mean that many iterations: keep them cheap on big inputs.
  Zopflioptions o;
  ZopfliInitOptions(&o, lv >= 10 && n > 4096 ? 2 + (level - lv) : level, threads, tuning, iterations, no_seed);

  unsigned char* out = nullptr;
  size_t outsize = 0;
  unsigned char bp = static_cast<unsigned char>(start_bit);
  if (start_bit) {
    // A stored-block-free prefix: start_bit zero bits that inflate never reads
    // are shifted away below.
    out = static_cast<unsigned char*>(std::calloc(1, 1));
    outsize = 1;
  }
  check(ZopfliDeflate(&o, 0, n ? in : nullptr, n, &bp, &out, &outsize) == ZOPFLI_OK);
  check(ZopfliDeflate(&o, 1, nullptr, 0, &bp, &out, &outsize) == ZOPFLI_OK);

  std::vector<unsigned char> stream(outsize);
  for (size_t i = 0; i < outsize; ++i) {
    unsigned v = out[i] >> start_bit;
    if (i + 1 < outsize && start_bit) v |= static_cast<unsigned>(out[i + 1]) << (8 - start_bit);
    stream[i] = static_cast<unsigned char>(v);
  }
  std::free(out);

  std::vector<unsigned char> back(n + 1);
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  check(inflateInit2(&z, -15) == Z_OK);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = back.data();
  z.avail_out = static_cast<uInt>(back.size());
  const int rc = inflate(&z, Z_FINISH);
  const size_t got = back.size() - z.avail_out;
  inflateEnd(&z);
  check(rc == Z_STREAM_END);
  check(got == n && std::memcmp(back.data(), in, n) == 0);
  return 0;
}
