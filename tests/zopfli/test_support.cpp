/*
 * Provides helpers for the compressor's tests. inflate_raw decodes raw deflate output through zlib
 * so tests can check round trips. compress wraps one ZopfliDeflate call and copies the returned
 * buffer into a vector. The generators each start from a seed and step one xorshift state, giving
 * deterministic random bytes, word text or PNG-like filtered rows.
 */
#include "test_support.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace zopfli_test {

bool inflate_raw(const Bytes& data, Bytes* out) {
  z_stream s;
  std::memset(&s, 0, sizeof(s));
  // Window bits of -15 select raw deflate, with no zlib header or checksum.
  if (inflateInit2(&s, -15) != Z_OK) return false;
  out->clear();
  s.next_in = const_cast<unsigned char*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  unsigned char buf[65536];
  int rc;
  do {
    s.next_out = buf;
    s.avail_out = sizeof(buf);
    rc = inflate(&s, Z_NO_FLUSH);
    // Appends only what this pass produced. The loop ends with true on Z_STREAM_END, or with false
    // on any error, such as Z_BUF_ERROR on truncated input.
    out->insert(out->end(), buf, buf + (sizeof(buf) - s.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&s);
  return rc == Z_STREAM_END;
}

Compressed compress(const Zopflioptions& o, const Bytes& in, int final, unsigned prefix_bits) {
  Compressed c;
  unsigned char* out = nullptr;
  size_t outsize = 0;
  c.bp = 0;
  if (prefix_bits) {
    // With 11 prefix bits this makes two zeroed bytes and bp 3, so output continues at bit 3 of
    // the second byte; 16 bits gives two bytes and bp 0.
    outsize = (prefix_bits + 7) / 8;
    out = static_cast<unsigned char*>(std::calloc(outsize, 1));
    c.bp = static_cast<unsigned char>(prefix_bits % 8);
  }
  c.status = ZopfliDeflate(&o, final, in.empty() ? nullptr : in.data(), in.size(), &c.bp, &out, &outsize);
  c.bytes.assign(out, out + outsize);
  std::free(out);
  return c;
}

Zopflioptions options(uint32_t level, uint32_t threads, int iterations, int tuning, int no_seed) {
  Zopflioptions o;
  // The library takes tuning before iterations, the reverse of this helper's parameter order.
  ZopfliInitOptions(&o, level, threads, tuning, iterations, no_seed);
  return o;
}

static uint32_t next(uint32_t* s) {
  *s ^= *s << 13;
  *s ^= *s >> 17;
  *s ^= *s << 5;
  return *s;
}

Bytes random_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& c : b) c = static_cast<unsigned char>(next(&s) >> 24);
  return b;
}

Bytes text_bytes(size_t n, uint32_t seed) {
  static const char* words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog ",
                                "pixel ", "filter ", "deflate ", "block ", "huffman ", "tree ", "\n"};
  Bytes b;
  uint32_t s = seed * 2654435761u + 7;
  while (b.size() < n) {
    // There are fifteen entries, so % 15 reaches every word; resize then cuts the last word so the
    // result is exactly n bytes.
    const char* w = words[next(&s) % 15];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes filtered_rows(size_t width, size_t height, uint32_t seed) {
  Bytes b;
  uint32_t s = seed + 99;
  for (size_t y = 0; y < height; ++y) {
    b.push_back(static_cast<unsigned char>(y % 5 == 0 ? 1 : 2));
    for (size_t x = 0; x < width * 3; ++x) {
      const int noise = static_cast<int>(next(&s) % 7) - 3;
      // The noise runs from -3 to 3 and wraps as unsigned char, so noise -3 with no other terms
      // gives 253.
      b.push_back(static_cast<unsigned char>((x % 3 == 0 ? 2 : 0) + noise + ((x / 97 + y / 13) % 3)));
    }
  }
  return b;
}

}  // namespace zopfli_test
