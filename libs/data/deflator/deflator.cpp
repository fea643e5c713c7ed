// The compressor handle: level table, entry points and the zlib wrapper.
#include "deflator_internal.h"
#include "memory_failures.h"

#include <cstddef>
#include <cstdlib>

using namespace deflator_detail;

namespace {

enum class Routine : uint8_t { greedy, lazy, near_optimal, literals };

struct LevelEntry {
  int level;
  Routine routine;
  uint32_t nice_length;
  uint32_t search_depth;
  uint32_t optim_passes;
};

// Levels 0-13 plus 77, 80, 88 and 89; nice_length and search_depth feed the match finders,
// optim_passes only the near-optimal parser.
constexpr LevelEntry deflator_level_table[] = {
    {0, Routine::greedy, 1, 1, 0},           {1, Routine::greedy, 8, 2, 0},
    {2, Routine::greedy, 10, 6, 0},          {3, Routine::greedy, 14, 12, 0},
    {4, Routine::greedy, 24, 24, 0},         {5, Routine::lazy, 30, 20, 0},
    {6, Routine::lazy, 65, 40, 0},           {7, Routine::lazy, 130, 100, 0},
    {8, Routine::near_optimal, 20, 10, 2},   {9, Routine::near_optimal, 50, 30, 2},
    {10, Routine::near_optimal, 50, 30, 4},  {11, Routine::near_optimal, 80, 60, 4},
    {12, Routine::near_optimal, 133, 100, 4}, {13, Routine::near_optimal, 166, 133, 6},
    {77, Routine::literals, 0, 0, 0},        {80, Routine::near_optimal, 13, 8, 2},
    {88, Routine::near_optimal, 26, 16, 2},  {89, Routine::near_optimal, 34, 28, 2},
};
static_assert(sizeof(deflator_level_table) / sizeof(deflator_level_table[0]) == 18, "18 levels");

// Linear search; null for a level not in the table.
const LevelEntry* find_level(int level) {
  for (const LevelEntry& e : deflator_level_table)
    if (e.level == level) return &e;
  return nullptr;
}

// Maps every offset 1-32768 to its slot: offset 100 falls in slot 13 (base 97, 5 extra bits,
// 97-128); slot 29 ends exactly at 32768.
void fill_offset_slots(deflator* c) {
  c->offset_slot_of[0] = 0;  // offset 0 never occurs
  for (unsigned s = 0; s < 30; s++) {
    const uint32_t last = kOffsetBase[s] + (1u << kOffsetExtraBits[s]) - 1;
    for (uint32_t d = kOffsetBase[s]; d <= last && d <= kWindowSize; d++) c->offset_slot_of[d] = static_cast<uint8_t>(s);
  }
}

// The weights follow the fixed code's groups: symbols 0-143, 144-255, 256-279, 280-287 and the 32
// offsets, which fixed_price prices at 8, 9, 7, 8 and 5 bits.
void build_fixed_codes(deflator* c) {
  uint32_t freqs[kNumLitlenSyms + kNumOffsetSyms];
  unsigned i = 0;
  for (; i < 144; i++) freqs[i] = 2;
  for (; i < 256; i++) freqs[i] = 1;
  for (; i < 280; i++) freqs[i] = 4;
  for (; i < 288; i++) freqs[i] = 2;
  for (; i < 288 + 32; i++) freqs[i] = 1;
  deflator_make_codes(freqs, &c->fixed_codes);
}

}  // namespace

namespace deflator_detail {

// Over-allocates by alignment + 7 and stores the raw pointer in the 8 bytes just below the aligned
// address; the aligned start is at most raw + alignment + 7, so size bytes still fit. Alignment
// must be a nonzero power of two.
void* deflator_aligned_malloc(size_t alignment, size_t size) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  if (size > SIZE_MAX - alignment - 7) return nullptr;
  void* raw = noting_malloc(size + alignment + 7);
  if (raw == nullptr) return nullptr;
  const uintptr_t addr = (reinterpret_cast<uintptr_t>(raw) + 8 + alignment - 1) & ~(uintptr_t{alignment} - 1);
  void* p = reinterpret_cast<void*>(addr);
  // memcpy because that slot need not be aligned for a pointer.
  std::memcpy(static_cast<uint8_t*>(p) - 8, &raw, sizeof(raw));
  return p;
}

// Reads back the raw pointer stored below p.
void deflator_aligned_free(void* p) {
  if (p == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<uint8_t*>(p) - 8, sizeof(raw));
  std::free(raw);
}

}  // namespace deflator_detail

deflator* deflator_alloc(int level) {
  const LevelEntry* e = find_level(level);
  if (e == nullptr) return nullptr;
  // The hash-chain levels never pay for the near-optimal parser's storage.
  const size_t size = level < 8 ? offsetof(deflator, chain) + sizeof(deflator_chain_storage) : sizeof(deflator);
  auto* c = static_cast<deflator*>(deflator_aligned_malloc(16, size));
  if (c == nullptr) return nullptr;
  switch (e->routine) {
    case Routine::greedy: c->compress_impl = deflator_compress_greedy; break;
    case Routine::lazy: c->compress_impl = deflator_compress_lazy; break;
    case Routine::near_optimal: c->compress_impl = deflator_compress_near_optimal; break;
    case Routine::literals: c->compress_impl = deflator_compress_literals; break;
  }
  c->nice_length = e->nice_length;
  c->search_depth = e->search_depth;
  c->level = static_cast<uint32_t>(level);
  // optim_passes lives in near storage, which only levels 8 and up allocate.
  if (e->routine == Routine::near_optimal) c->near.optim_passes = e->optim_passes;
  fill_offset_slots(c);
  build_fixed_codes(c);
  return c;
}

void deflator_free(deflator* handle) { deflator_aligned_free(handle); }

int deflator_get_level(const deflator* handle) {
  return handle == nullptr ? -1 : static_cast<int>(handle->level);
}

size_t deflator_compress(deflator* handle, const void* in, size_t in_nbytes, void* out, size_t out_avail) {
  if (handle == nullptr || out == nullptr || (in == nullptr && in_nbytes != 0)) return 0;
  // Below 8 bytes the writer's 8-byte slack leaves no room at all.
  if (out_avail <= 7) return 0;
  auto* dst = static_cast<uint8_t*>(out);
  const auto* src = static_cast<const uint8_t*>(in);
  // Inputs of 15 bytes or less skip the parser and go out as one final stored block: 10 bytes
  // become 1 header byte, 4 length bytes and the 10 data bytes.
  if (in_nbytes <= 15) {
    deflator_bitstream os;
    deflator_init_output(&os, dst, out_avail);
    deflator_write_stored_block(&os, src, in_nbytes, true);
    return deflator_final_flush(&os);
  }
  return handle->compress_impl(handle, src, in_nbytes, dst, out_avail);
}

size_t deflator_bound(const deflator*, size_t in_nbytes) {
  // Worst case: stored blocks of 10,000 bytes at 5 bytes each, one byte of
  // partial bits and the 8 bytes the writer keeps free at the end.
  size_t blocks = (in_nbytes + 9999) / 10000;
  // Empty input still needs one block; 25,000 bytes give 3 blocks and a bound of 25,024.
  if (blocks == 0) blocks = 1;
  return in_nbytes + 5 * blocks + 9;
}

// Plus 2 header bytes and the 4-byte Adler-32.
size_t deflator_zlib_bound(const deflator* handle, size_t in_nbytes) { return deflator_bound(handle, in_nbytes) + 6; }

size_t deflator_zlib_compress(deflator* handle, const void* in, size_t in_nbytes, void* out, size_t out_avail) {
  if (handle == nullptr || out == nullptr) return 0;
  if (out_avail <= 6) return 0;
  auto* dst = static_cast<uint8_t*>(out);
  const uint32_t level = handle->level;
  uint8_t level_byte;
  // The second header byte records the level group; each pairs with 0x78 so the 16-bit header is a
  // multiple of 31, as zlib readers check: 0x789C is 31 × 996.
  if (level <= 1) level_byte = 0x01;
  else if (level <= 5) level_byte = 0x5E;
  else if (level <= 7) level_byte = 0x9C;
  else level_byte = 0xDA;
  dst[0] = 0x78;  // deflate, 32 KiB window
  dst[1] = level_byte;
  // Six bytes are held back for the header and trailer.
  const size_t raw = deflator_compress(handle, in, in_nbytes, dst + 2, out_avail - 6);
  if (raw == 0) return 0;
  const uint32_t adler = deflator_adler32(1, in, in_nbytes);
  uint8_t* t = dst + 2 + raw;
  // Adler-32 of the uncompressed input, big-endian.
  t[0] = static_cast<uint8_t>(adler >> 24);
  t[1] = static_cast<uint8_t>(adler >> 16);
  t[2] = static_cast<uint8_t>(adler >> 8);
  t[3] = static_cast<uint8_t>(adler);
  return raw + 6;
}
