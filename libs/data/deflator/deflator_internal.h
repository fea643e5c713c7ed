#pragma once
// Internal layout and operations of the fast compressor, shared by its source
// files (and by its white-box tests).
#include "deflator.h"

#include <atomic>
#include <cstring>

namespace deflator_detail {

constexpr unsigned kNumLitlenSyms = 288;
constexpr unsigned kNumOffsetSyms = 32;
constexpr unsigned kNumPrecodeSyms = 19;
constexpr unsigned kMaxLitlenCodewordLen = 14;
constexpr unsigned kMaxOffsetCodewordLen = 15;
constexpr unsigned kMaxPrecodeCodewordLen = 7;
constexpr unsigned kEndOfBlock = 256;

constexpr unsigned kMinMatchLen = 3;
constexpr unsigned kMaxMatchLen = 258;
constexpr unsigned kWindowSize = 32768;

constexpr unsigned kMaxBlockLength = 300000;
constexpr unsigned kMinBlockLength = 10000;
constexpr unsigned kObservationsPerBlockCheck = 512;
constexpr unsigned kNumObservationTypes = 10;

constexpr unsigned kSeqListLength = 100001;  // 300,000 / 3 matches plus the closing entry
constexpr unsigned kMatchCacheLength = 1500000;
// Room past the limit for the last position gathered: up to 256 matches, its
// closing entry and 257 skipped positions.
constexpr unsigned kMatchCacheOverflow = 514;
constexpr unsigned kPathNodes = kMaxBlockLength + kMaxMatchLen;  // 300,258
constexpr uint32_t kInfiniteCost = 0x80000000u;

constexpr uint32_t kHashMultiplier = 0x1E35A7BDu;

constexpr uint32_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t kOffsetBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                      33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kOffsetExtraBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static_assert(sizeof(kLengthBase) / sizeof(kLengthBase[0]) == 29, "29 length symbols");
static_assert(sizeof(kOffsetBase) / sizeof(kOffsetBase[0]) == 30, "30 offset symbols");

struct LengthSlotTable {
  uint8_t slot[kMaxMatchLen + 1];
};
constexpr LengthSlotTable make_length_slot_table() {
  LengthSlotTable t{};
  for (unsigned s = 0; s < 29; s++) {
    unsigned top = (s == 28) ? 258 : kLengthBase[s] + (1u << kLengthExtraBits[s]) - 1;
    if (s == 27) top = 257;  // 258 has its own symbol
    for (unsigned len = kLengthBase[s]; len <= top; len++) t.slot[len] = static_cast<uint8_t>(s);
  }
  return t;
}
// Length symbol minus 257 for every match length 3-258.
constexpr LengthSlotTable kLengthSlot = make_length_slot_table();

// Canonical codes, codewords bit-reversed for least-significant-bit-first output.
struct deflator_codes {
  uint32_t codewords[kNumLitlenSyms + kNumOffsetSyms];
  uint8_t lens[kNumLitlenSyms + kNumOffsetSyms];
};

struct deflator_block_stats {
  uint32_t new_obs[kNumObservationTypes];
  uint32_t obs[kNumObservationTypes];
  uint32_t new_count;
  uint32_t total_count;
};

struct deflator_sequence {
  uint32_t run_and_length;  // literal run in bits 0-22, match length from bit 23 (0 closes the block)
  uint16_t offset;
  uint8_t offset_slot;
  uint8_t length_slot;
};
constexpr unsigned kSeqLengthShift = 23;

// Positions are 16-bit, relative to a base that slides by the window size;
// -32768 marks an empty entry.
struct deflator_chain_finder {
  int16_t heads3[1u << 15];
  int16_t heads4[1u << 16];
  int16_t next[kWindowSize];
};

struct deflator_tree_finder {
  int16_t heads3[1u << 16][2];  // newest, and the one before
  int16_t heads4[1u << 16];     // tree roots
  int16_t children[kWindowSize][2];
};

struct deflator_match {
  uint16_t length;  // in a position's closing entry: number of matches
  uint16_t offset;  // in a position's closing entry: the literal byte
};

struct deflator_path_node {
  uint32_t cost_to_end;  // eighths of a bit
  uint32_t item;         // length in bits 0-8 (1 = literal), literal or offset from bit 9
};
constexpr unsigned kItemLengthBits = 9;

struct deflator_cost_model {  // eighths of a bit
  uint32_t literal[256];
  uint32_t length[kMaxMatchLen + 1];
  uint32_t offset_slot[30];
};

struct deflator_chain_storage {
  deflator_chain_finder chain_finder;
  deflator_sequence seq_list[kSeqListLength];
};

struct deflator_near_storage {
  deflator_tree_finder tree_finder;
  deflator_match match_list[kMatchCacheLength + kMatchCacheOverflow];
  deflator_path_node path_nodes[kPathNodes];
  deflator_cost_model cost_model;
  uint32_t optim_passes;
};

using deflator_compress_fn = size_t (*)(deflator* c, const uint8_t* in, size_t in_nbytes, uint8_t* out,
                                        size_t out_avail);

}  // namespace deflator_detail

struct deflator {
  deflator_detail::deflator_compress_fn compress_impl;
  uint32_t block_freq[deflator_detail::kNumLitlenSyms + deflator_detail::kNumOffsetSyms];
  deflator_detail::deflator_codes dyn_codes;
  deflator_detail::deflator_codes fixed_codes;
  deflator_detail::deflator_block_stats block_stats;
  uint8_t offset_slot_of[deflator_detail::kWindowSize + 1];
  uint32_t nice_length;
  uint32_t search_depth;
  uint32_t level;

  uint32_t precode_freq[deflator_detail::kNumPrecodeSyms];
  uint8_t precode_len[deflator_detail::kNumPrecodeSyms];
  uint32_t precode_code[deflator_detail::kNumPrecodeSyms];
  uint32_t precode_list[deflator_detail::kNumLitlenSyms + deflator_detail::kNumOffsetSyms];
  uint32_t litlen_count;
  uint32_t offset_count;
  uint32_t precode_sent;
  uint32_t precode_list_len;

  // Levels below 8 are allocated with room for `chain` only.
  union {
    deflator_detail::deflator_chain_storage chain;
    deflator_detail::deflator_near_storage near;
  };
};

namespace deflator_detail {

// ---- handle memory
[[nodiscard]] void* deflator_aligned_malloc(size_t alignment, size_t size);
void deflator_aligned_free(void* p);

// ---- Adler-32 and processor probe
using deflator_adler32_fn = uint32_t (*)(uint32_t adler, const uint8_t* p, size_t len);
// Several threads may run the first probe at once; each writes the same values.
extern std::atomic<uint32_t> deflator_cpu_features;
extern std::atomic<deflator_adler32_fn> deflator_adler32_impl;
constexpr uint32_t kCpuProbed = 1u << 31;
constexpr uint32_t kCpuAvx2 = 1u << 9;
uint32_t deflator_probe_cpu();
uint32_t deflator_adler32_dispatch(uint32_t adler, const uint8_t* p, size_t len);
uint32_t deflator_adler32_sse2(uint32_t adler, const uint8_t* p, size_t len);
uint32_t deflator_adler32_avx2(uint32_t adler, const uint8_t* p, size_t len);

// ---- Huffman codes
// Length-limited canonical code over n symbols (n <= 288, 2^max_len >= n).
void deflator_make_code(unsigned n, unsigned max_len, const uint32_t* freqs, uint8_t* lens, uint32_t* codewords);
void deflator_make_codes(const uint32_t* freqs, deflator_codes* codes);

// ---- block output
struct deflator_bitstream {
  uint64_t bitbuf;
  uint32_t bitcount;  // below 8 between writes
  uint8_t* next;
  uint8_t* begin;
  uint8_t* end;  // begin + out_avail - 8: reaching it means the output did not fit
};
// Run-length codes the code lengths into precode_list / precode_freq.
void deflator_run_length_code(deflator* c, const uint8_t* lens, unsigned total);
void deflator_init_output(deflator_bitstream* os, uint8_t* out, size_t out_avail);
void deflator_write_stored_block(deflator_bitstream* os, const uint8_t* data, size_t len, bool is_final);
void deflator_flush_block(deflator* c, deflator_bitstream* os, const uint8_t* block_begin, size_t block_length,
                          bool is_final, bool use_item_list);
// 0 when the output did not fit, else the bytes written.
size_t deflator_final_flush(deflator_bitstream* os);

// ---- parsers
size_t deflator_compress_greedy(deflator* c, const uint8_t* in, size_t in_nbytes, uint8_t* out, size_t out_avail);
size_t deflator_compress_lazy(deflator* c, const uint8_t* in, size_t in_nbytes, uint8_t* out, size_t out_avail);
size_t deflator_compress_literals(deflator* c, const uint8_t* in, size_t in_nbytes, uint8_t* out,
                                  size_t out_avail);
size_t deflator_compress_near_optimal(deflator* c, const uint8_t* in, size_t in_nbytes, uint8_t* out,
                                      size_t out_avail);

// ---- block splitting
void deflator_reset_block_stats(deflator_block_stats* s);
inline void deflator_observe_literal(deflator_block_stats* s, uint8_t b) {
  s->new_obs[((b >> 5) & 6) | (b & 1)]++;
  s->new_count++;
}
inline void deflator_observe_match(deflator_block_stats* s, uint32_t len) {
  s->new_obs[8 + (len >= 9)]++;
  s->new_count++;
}
bool deflator_block_check(deflator_block_stats* s, uint32_t block_length);
inline bool deflator_should_end_block(deflator_block_stats* s, const uint8_t* block_begin, const uint8_t* in_next,
                                      const uint8_t* in_end) {
  if (s->new_count < kObservationsPerBlockCheck) return false;
  if (in_next - block_begin < kMinBlockLength || in_end - in_next < kMinBlockLength) return false;
  return deflator_block_check(s, static_cast<uint32_t>(in_next - block_begin));
}

// ---- match-finding helpers shared by both finders
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t load_u24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}
// Length of the common prefix of a and b, known to be at least len, at most max_len.
// Reads no byte at or beyond max_len.
// Near the input's end a match can be no longer than what remains.
inline void deflator_clamp_lengths(const uint8_t* in_next, const uint8_t* in_end, uint32_t* max_len,
                                   uint32_t* nice_len) {
  const size_t remaining = static_cast<size_t>(in_end - in_next);
  if (remaining < *max_len) {
    *max_len = static_cast<uint32_t>(remaining);
    if (*nice_len > *max_len) *nice_len = *max_len;
  }
}

inline uint32_t deflator_extend_match(const uint8_t* a, const uint8_t* b, uint32_t len, uint32_t max_len) {
  while (len + 8 <= max_len) {
    uint64_t x = load_u64(a + len) ^ load_u64(b + len);
    if (x != 0) return len + (static_cast<uint32_t>(__builtin_ctzll(x)) >> 3);
    len += 8;
  }
  while (len < max_len && a[len] == b[len]) len++;
  return len;
}
// Every entry minus the window size, saturated at -32768.
void deflator_slide_window(int16_t* table, size_t count);

}  // namespace deflator_detail
