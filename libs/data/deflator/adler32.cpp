// Adler-32 with SSE2 and AVX2 forms, chosen once by a processor probe.
#include "deflator_internal.h"

#include <cpuid.h>
#include <immintrin.h>

namespace deflator_detail {

// Feature bits of the last probe. 0 means not yet probed, which the dispatcher tests.
std::atomic<uint32_t> deflator_cpu_features{0};
// Starts at the dispatcher, which on the first call stores the chosen form here, so later calls
// through deflator_adler32 skip the choice.
std::atomic<deflator_adler32_fn> deflator_adler32_impl{deflator_adler32_dispatch};

namespace {

// The Adler-32 modulus, the largest prime below 2^16.
constexpr uint32_t kAdlerMod = 65521;
constexpr size_t kSegment = 32;
// Largest multiples of 32 for which s2 cannot pass 2^32 within one chunk,
// even from s1 = s2 = 65520 with every byte 255.
constexpr size_t kAvx2Chunk = 5536;
// Also a multiple of 32 and below kAvx2Chunk, so the same overflow bound covers it.
constexpr size_t kSse2Chunk = 4096;

uint64_t read_xcr0() {
  uint32_t eax, edx;
  // With ecx 0, xgetbv returns XCR0 in edx:eax. The probe calls this only once OSXSAVE is seen,
  // since && stops first.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

inline void adler_bytes(uint32_t& s1, uint32_t& s2, const uint8_t* p, size_t n) {
  // No reduction here. Callers feed at most 31 head bytes or under 32 tail bytes and reduce right
  // after.
  for (size_t i = 0; i < n; i++) {
    s1 += p[i];
    s2 += s1;
  }
}

inline uint32_t hsum_epi32(__m128i v) {
  // Adds the four 32-bit lanes; two shuffle-adds leave the total in lane 0.
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// One chunk of whole 32-byte segments at a 16-byte aligned p.
void sse2_chunk(uint32_t& s1, uint32_t& s2, const uint8_t* p, size_t n) {
  // Byte j of segment k, out of m segments, weighs 32 * (m - 1 - k) + (32 - j) in s2. w0 to w3
  // hold the 32 - j part, and v_prefix counts the rest. With two segments, byte 0 is counted once
  // in v_prefix (times 32) plus weight 32, giving 64 = n.
  const __m128i zero = _mm_setzero_si128();
  const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
  const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  // sad puts each 8-byte sum in the low bits of a 64-bit lane. As 32-bit lanes, 1 and 3 stay zero,
  // so hsum_epi32 still gives the total.
  __m128i v_s1 = zero;      // byte sums
  __m128i v_prefix = zero;  // sum of v_s1 before each segment: weighs 32 per segment
  __m128i v_s2 = zero;      // position-weighted byte sums within segments
  for (const uint8_t* end = p + n; p != end; p += kSegment) {
    // Aligned loads need p on a 16-byte boundary, which the head step in adler32_with gives.
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 16));
    // Added before v_s1 grows, so it holds only the sums of earlier segments.
    v_prefix = _mm_add_epi32(v_prefix, v_s1);
    v_s1 = _mm_add_epi32(v_s1, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
    // Bytes are widened to 16 bits, then madd multiplies them by their weights and adds pairs into
    // 32-bit lanes.
    v_s2 = _mm_add_epi32(v_s2, _mm_madd_epi16(_mm_unpacklo_epi8(a, zero), w0));
    v_s2 = _mm_add_epi32(v_s2, _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), w1));
    v_s2 = _mm_add_epi32(v_s2, _mm_madd_epi16(_mm_unpacklo_epi8(b, zero), w2));
    v_s2 = _mm_add_epi32(v_s2, _mm_madd_epi16(_mm_unpackhi_epi8(b, zero), w3));
  }
  s1 += hsum_epi32(v_s1);
  s2 += (hsum_epi32(v_prefix) << 5) + hsum_epi32(v_s2);
}

// The same sum as sse2_chunk with one 32-byte load per segment. It is built for AVX2 and reached
// only when the probe set kCpuAvx2.
__attribute__((target("avx2"))) void avx2_chunk(uint32_t& s1, uint32_t& s2, const uint8_t* p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i v_s1 = zero;
  __m256i v_prefix = zero;
  __m256i v_s2 = zero;
  for (const uint8_t* end = p + n; p != end; p += kSegment) {
    const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    v_prefix = _mm256_add_epi32(v_prefix, v_s1);
    v_s1 = _mm256_add_epi32(v_s1, _mm256_sad_epu8(x, zero));
    // maddubs gives pair sums of at most 2 * 255 * 32 = 16320, inside 16 bits. The madd with ones
    // widens the pairs into 32-bit lanes.
    v_s2 = _mm256_add_epi32(v_s2, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
  }
  const __m128i s1v = _mm_add_epi32(_mm256_castsi256_si128(v_s1), _mm256_extracti128_si256(v_s1, 1));
  const __m128i pv = _mm_add_epi32(_mm256_castsi256_si128(v_prefix), _mm256_extracti128_si256(v_prefix, 1));
  const __m128i s2v = _mm_add_epi32(_mm256_castsi256_si128(v_s2), _mm256_extracti128_si256(v_s2, 1));
  s1 += hsum_epi32(s1v);
  s2 += (hsum_epi32(pv) << 5) + hsum_epi32(s2v);
}

using ChunkFn = void (*)(uint32_t&, uint32_t&, const uint8_t*, size_t);

// Shared frame of both forms: bytes one at a time up to the alignment, whole
// segments in chunks, then the tail one at a time. No load passes p + len.
inline uint32_t adler32_with(uint32_t adler, const uint8_t* p, size_t len, size_t align, size_t chunk_max,
                             ChunkFn chunk_fn) {
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  // Bytes up to the next aligned address: an address ending in 0x5 with align 16 gives (16 - 5) &
  // 15 = 11, an aligned one 0.
  size_t head = (align - (reinterpret_cast<uintptr_t>(p) & (align - 1))) & (align - 1);
  if (head > len) head = len;
  adler_bytes(s1, s2, p, head);
  p += head;
  len -= head;
  s1 %= kAdlerMod;
  s2 %= kAdlerMod;
  // Whole segments go to the chunks and under 32 bytes to the tail: len 100 gives 96 and 4.
  size_t whole = len & ~(kSegment - 1);
  len -= whole;
  while (whole != 0) {
    const size_t n = whole < chunk_max ? whole : chunk_max;
    // Each of the chunk's n bytes adds the s1 from before the chunk to s2, so that share is added
    // n times up front. chunk_fn adds only the chunk's own bytes.
    s2 += s1 * static_cast<uint32_t>(n);
    chunk_fn(s1, s2, p, n);
    // Reducing after each chunk lets the next one start below 65521, as the chunk bound assumes.
    s1 %= kAdlerMod;
    s2 %= kAdlerMod;
    p += n;
    whole -= n;
  }
  adler_bytes(s1, s2, p, len);
  s1 %= kAdlerMod;
  s2 %= kAdlerMod;
  return (s2 << 16) | s1;
}

}  // namespace

uint32_t deflator_probe_cpu() {
  uint32_t features = kCpuProbed;
  unsigned a = 0, b = 0, c = 0, d = 0;
  unsigned max_leaf = 0;
  // Leaf 0 reports the highest leaf. Without cpuid, max_leaf stays 0 and only kCpuProbed is set.
  if (__get_cpuid(0, &a, &b, &c, &d)) max_leaf = a;
  bool os_ymm = false;
  if (max_leaf >= 1) {
    __cpuid(1, a, b, c, d);
    if (d & bit_SSE) features |= 1u << 0;
    if (d & bit_SSE2) features |= 1u << 1;
    if (c & bit_SSE3) features |= 1u << 2;
    if (c & bit_PCLMUL) features |= 1u << 3;
    if (c & bit_SSSE3) features |= 1u << 4;
    if (c & bit_SSE4_1) features |= 1u << 5;
    if (c & bit_SSE4_2) features |= 1u << 6;
    // The operating system must save XMM and YMM state for AVX to be usable.
    os_ymm = (c & bit_OSXSAVE) && (read_xcr0() & 6) == 6;
    if ((c & bit_AVX) && os_ymm) features |= 1u << 7;
  }
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (b & bit_BMI) features |= 1u << 8;
    // Like AVX, AVX2 also needs the OS to save YMM state.
    if ((b & bit_AVX2) && os_ymm) features |= kCpuAvx2;
    if (b & bit_BMI2) features |= 1u << 10;
  }
  deflator_cpu_features.store(features, std::memory_order_relaxed);
  return features;
}

uint32_t deflator_adler32_dispatch(uint32_t adler, const uint8_t* p, size_t len) {
  uint32_t features = deflator_cpu_features.load(std::memory_order_relaxed);
  if (features == 0) features = deflator_probe_cpu();
  // AVX2 when probed, otherwise the SSE2 form.
  const deflator_adler32_fn fn = (features & kCpuAvx2) ? deflator_adler32_avx2 : deflator_adler32_sse2;
  deflator_adler32_impl.store(fn, std::memory_order_relaxed);
  return fn(adler, p, len);
}

uint32_t deflator_adler32_sse2(uint32_t adler, const uint8_t* p, size_t len) {
  return adler32_with(adler, p, len, 16, kSse2Chunk, sse2_chunk);
}

uint32_t deflator_adler32_avx2(uint32_t adler, const uint8_t* p, size_t len) {
  return adler32_with(adler, p, len, 32, kAvx2Chunk, avx2_chunk);
}

}  // namespace deflator_detail

uint32_t deflator_adler32(uint32_t adler, const void* buf, size_t len) {
  using namespace deflator_detail;
  // A null buffer gives 1, Adler-32's starting value, whatever adler holds.
  if (buf == nullptr) return 1;
  return deflator_adler32_impl.load(std::memory_order_relaxed)(adler, static_cast<const uint8_t*>(buf), len);
}
