#pragma once
// Inputs and the zlib-based oracle shared by the compressor's tests.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace deflator_test {

using Bytes = std::vector<uint8_t>;

inline uint64_t next_random(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

inline Bytes random_bytes(size_t n, uint64_t seed, unsigned modulus = 256) {
  Bytes b(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& x : b) x = static_cast<uint8_t>((next_random(s) >> 24) % modulus);
  return b;
}

// Word salad with a skewed word distribution: compresses like ordinary text.
inline Bytes text_bytes(size_t n, uint64_t seed) {
  static const char* const words[] = {"the",    "of",     "and",   "image",  "a",      "to",    "in",
                                      "is",     "that",   "pixel", "row",    "filter", "for",   "colour",
                                      "it",     "with",   "as",    "was",    "on",     "data",  "be",
                                      "by",     "this",   "which", "file",   "smaller", "block", "palette",
                                      "encode", "lossless", "at",  "from",   "or",     "an",    "compress"};
  constexpr size_t kWords = sizeof(words) / sizeof(words[0]);
  Bytes b;
  b.reserve(n + 16);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 7;
  while (b.size() < n) {
    const uint64_t r = next_random(s);
    const size_t w = ((r & 0xFFFF) * (r >> 16 & 0xFFFF) >> 16) % kWords;  // favours low indexes
    for (const char* p = words[w]; *p != 0; p++) b.push_back(static_cast<uint8_t>(*p));
    b.push_back((r >> 40) % 13 == 0 ? '.' : ' ');
    if ((r >> 48) % 17 == 0) b.push_back('\n');
  }
  b.resize(n);
  return b;
}

// Alternating stretches of text, random and low-entropy binary data.
inline Bytes mixed_bytes(size_t n, uint64_t seed) {
  Bytes b;
  b.reserve(n);
  uint64_t s = seed + 99;
  unsigned kind = 0;
  while (b.size() < n) {
    const size_t len = 5000 + next_random(s) % 40000;
    Bytes part = kind == 0 ? text_bytes(len, seed + b.size()) : kind == 1 ? random_bytes(len, seed + b.size())
                                                                          : random_bytes(len, seed + b.size(), 16);
    b.insert(b.end(), part.begin(), part.end());
    kind = (kind + 1) % 3;
  }
  b.resize(n);
  return b;
}

// Raw DEFLATE (window_bits -15) or zlib stream (15) to bytes; false when it
// does not decode as one complete stream of at most max_out bytes.
inline bool inflate_all(const uint8_t* data, size_t size, int window_bits, size_t max_out, Bytes* out) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return false;
  out->assign(max_out + 1, 0);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = inflate(&z, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  out->resize(z.total_out);
  inflateEnd(&z);
  return ok;
}

// Uncompressed sizes of the DEFLATE blocks of a raw stream, as zlib's
// inflater sees them (a stored block longer than 65535 bytes shows as pieces).
inline std::vector<size_t> block_sizes(const Bytes& stream, size_t max_out) {
  std::vector<size_t> sizes;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return sizes;
  Bytes out(max_out + 1);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t last = 0;
  for (;;) {
    const int rc = inflate(&z, Z_BLOCK);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if ((z.data_type & 128) != 0 && z.total_out != last) {
      sizes.push_back(z.total_out - last);
      last = z.total_out;
    }
    if (rc == Z_STREAM_END) break;
  }
  inflateEnd(&z);
  return sizes;
}

// A copy of some bytes that ends exactly where an inaccessible page begins, so
// any read past its end faults in every build.
class GuardedBytes {
 public:
  explicit GuardedBytes(const Bytes& src) : size_(src.size()) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (size_ + page - 1) / page * page;
    map_size_ = body + page;
    void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_ + body, page, PROT_NONE) != 0) return;
    data_ = base_ + body - size_;
    if (size_ != 0) std::memcpy(data_, src.data(), size_);
  }
  ~GuardedBytes() {
    if (base_ != nullptr) munmap(base_, map_size_);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  const uint8_t* data() const { return data_; }  // null when the mapping failed
  size_t size() const { return size_; }

 private:
  size_t size_;
  size_t map_size_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

}  // namespace deflator_test
