// Length-limited canonical Huffman codes from symbol frequencies.
//
// Work entries are packed 32-bit values: the symbol in the low 10 bits and, in
// the high 22 bits, first its frequency, then its parent's index, then its
// depth. The low bits are never overwritten, so after the tree is built the
// entries still list the used symbols in ascending frequency order.
#include "deflator_internal.h"

namespace deflator_detail {

namespace {

constexpr unsigned kSymbolBits = 10;
constexpr uint32_t kSymbolMask = (1u << kSymbolBits) - 1;

// Bottom-up max-heap sort, ascending.
void deflator_heap_sort(uint32_t* a, unsigned n) {
  auto sift_down = [a](unsigned i, unsigned size) {
    const uint32_t v = a[i];
    for (;;) {
      unsigned child = 2 * i + 1;
      if (child >= size) break;
      if (child + 1 < size && a[child + 1] > a[child]) child++;
      if (a[child] <= v) break;
      a[i] = a[child];
      i = child;
    }
    a[i] = v;
  };
  if (n < 2) return;
  for (unsigned i = n / 2; i-- > 0;) sift_down(i, n);
  for (unsigned end = n - 1; end > 0; end--) {
    const uint32_t top = a[0];
    a[0] = a[end];
    a[end] = top;
    sift_down(0, end);
  }
}

// Counting sort of the used symbols by frequency (symbol order kept within a
// frequency); frequencies at or above the cut-off share the last bucket, which
// is then heap-sorted. Zero-frequency symbols get length 0. Returns the count.
template <unsigned Cutoff>
unsigned deflator_sort_symbols(unsigned n, const uint32_t* freqs, uint8_t* lens, uint32_t* entries) {
  unsigned bucket_size[Cutoff + 1] = {};
  for (unsigned s = 0; s < n; s++) {
    const uint32_t f = freqs[s];
    bucket_size[f < Cutoff ? f : Cutoff]++;
  }
  unsigned start[Cutoff + 1];
  unsigned pos = 0;
  for (unsigned b = 1; b <= Cutoff; b++) {
    start[b] = pos;
    pos += bucket_size[b];
  }
  const unsigned used = pos;
  for (unsigned s = 0; s < n; s++) {
    const uint32_t f = freqs[s];
    if (f == 0) {
      lens[s] = 0;
      continue;
    }
    entries[start[f < Cutoff ? f : Cutoff]++] = (f << kSymbolBits) | s;
  }
  deflator_heap_sort(entries + used - bucket_size[Cutoff], bucket_size[Cutoff]);
  return used;
}

// Internal nodes are written over entries 0..u-2 (the root last); each child
// records its parent's index.
void deflator_build_tree(uint32_t* a, unsigned u) {
  unsigned i = 0, b = 0, e = 0;
  auto freq_of = [a](unsigned k) { return a[k] >> kSymbolBits; };
  auto take = [&]() -> unsigned {
    // A leaf wins ties with an internal node.
    if (i < u && (b == e || freq_of(i) <= freq_of(b))) return i++;
    return b++;
  };
  while (u - e > 1) {
    const unsigned m = take();
    const unsigned k = take();
    const uint32_t sum = freq_of(m) + freq_of(k);
    a[m] = (a[m] & kSymbolMask) | (e << kSymbolBits);
    a[k] = (a[k] & kSymbolMask) | (e << kSymbolBits);
    a[e] = (a[e] & kSymbolMask) | (sum << kSymbolBits);
    e++;
  }
}

// Number of codewords of each length, with too-deep subtrees folded upward so
// that no length passes max_len and the code stays complete.
void deflator_length_counts(uint32_t* a, unsigned root, unsigned* count, unsigned max_len) {
  for (unsigned len = 0; len <= max_len; len++) count[len] = 0;
  count[1] = 2;
  a[root] &= kSymbolMask;  // depth 0
  for (int node = static_cast<int>(root) - 1; node >= 0; node--) {
    const unsigned parent = a[node] >> kSymbolBits;
    const unsigned depth = (a[parent] >> kSymbolBits) + 1;
    unsigned len = depth;
    a[node] = (a[node] & kSymbolMask) | (depth << kSymbolBits);
    if (len >= max_len) {
      len = max_len - 1;
      while (count[len] == 0) len--;
    }
    count[len]--;
    count[len + 1] += 2;
  }
}

uint32_t reverse_bits(uint32_t v, unsigned n) {
  uint32_t r = 0;
  for (unsigned k = 0; k < n; k++) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

}  // namespace

void deflator_make_code(unsigned n, unsigned max_len, const uint32_t* freqs, uint8_t* lens, uint32_t* codewords) {
  uint32_t* a = codewords;  // work array
  const unsigned u = n == kNumPrecodeSyms ? deflator_sort_symbols<kNumPrecodeSyms>(n, freqs, lens, a)
                     : n <= kNumOffsetSyms ? deflator_sort_symbols<kNumOffsetSyms>(n, freqs, lens, a)
                                            : deflator_sort_symbols<kNumLitlenSyms>(n, freqs, lens, a);
  if (u == 0) {
    for (unsigned s = 0; s < n; s++) codewords[s] = 0;
    return;
  }
  if (u == 1) {
    // A lone symbol still needs a complete one-bit code: pair it with symbol 0 (or 1).
    const unsigned used = a[0] & kSymbolMask;
    for (unsigned s = 0; s < n; s++) {
      lens[s] = 0;
      codewords[s] = 0;
    }
    const unsigned other = used == 0 ? 1 : used;
    lens[0] = 1;
    lens[other] = 1;
    codewords[other] = 1;
    return;
  }

  deflator_build_tree(a, u);
  unsigned count[kMaxOffsetCodewordLen + 1];
  deflator_length_counts(a, u - 2, count, max_len);

  // The least frequent symbols take the longest codewords.
  unsigned idx = 0;
  for (unsigned len = max_len; len >= 1; len--)
    for (unsigned k = count[len]; k > 0; k--) lens[a[idx++] & kSymbolMask] = static_cast<uint8_t>(len);

  uint32_t next_code[kMaxOffsetCodewordLen + 2];
  next_code[0] = 0;
  next_code[1] = 0;
  for (unsigned len = 2; len <= max_len; len++) next_code[len] = (next_code[len - 1] + count[len - 1]) << 1;
  for (unsigned s = 0; s < n; s++) {
    const unsigned len = lens[s];
    codewords[s] = len == 0 ? 0 : reverse_bits(next_code[len]++, len);
  }
}

void deflator_make_codes(const uint32_t* freqs, deflator_codes* codes) {
  deflator_make_code(kNumLitlenSyms, kMaxLitlenCodewordLen, freqs, codes->lens, codes->codewords);
  deflator_make_code(kNumOffsetSyms, kMaxOffsetCodewordLen, freqs + kNumLitlenSyms, codes->lens + kNumLitlenSyms,
                     codes->codewords + kNumLitlenSyms);
}

}  // namespace deflator_detail
