// Built with ThreadSanitizer: concurrent compressions, each with block threads,
// must agree with a serial one and inflate to the input.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "zopfli.h"

int main() {
  std::vector<unsigned char> in;
  uint32_t s = 7;
  for (int i = 0; i < 400000; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // For the first 120 of every 251 positions, the byte is the top three state bits plus (i /
    // 1000) % 7, at most 13. This gives compressible stretches; the other positions are random
    // high bytes.
    in.push_back(static_cast<unsigned char>(i % 251 < 120 ? (s >> 29) + (i / 1000) % 7 : s >> 24));
  }
  Zopflioptions o;
  ZopfliInitOptions(&o, 5, 4, 1, 2, 0);
  // Each call has its own out, outsize and bp; only in and o are shared between threads.
  auto run = [&](std::vector<unsigned char>* result) {
    unsigned char* out = nullptr;
    size_t outsize = 0;
    unsigned char bp = 0;
    if (ZopfliDeflate(&o, 1, in.data(), in.size(), &bp, &out, &outsize) != ZOPFLI_OK) std::abort();
    result->assign(out, out + outsize);
    std::free(out);
  };
  std::vector<unsigned char> want;
  // The serial run is the reference that all three concurrent outputs must match byte for byte.
  run(&want);
  std::vector<std::vector<unsigned char>> got(3);
  std::vector<std::thread> ts;
  for (auto& g : got) ts.emplace_back([&run, &g] { run(&g); });
  for (auto& t : ts) t.join();
  for (auto& g : got) {
    if (g != want) {
      std::fprintf(stderr, "threads disagree\n");
      return 1;
    }
  }
  // back holds exactly the input size, so one Z_FINISH call must finish the stream; any extra
  // output leaves rc short of Z_STREAM_END.
  std::vector<unsigned char> back(in.size());
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  inflateInit2(&z, -15);
  z.next_in = want.data();
  z.avail_in = static_cast<uInt>(want.size());
  z.next_out = back.data();
  z.avail_out = static_cast<uInt>(back.size());
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || back != in) {
    std::fprintf(stderr, "round trip failed\n");
    return 1;
  }
  std::printf("ok: %zu -> %zu bytes\n", in.size(), want.size());
  return 0;
}
