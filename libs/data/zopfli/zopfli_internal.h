#pragma once
// Internals of the exhaustive optimiser, shared by its source files and tests.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zopfli.h"

// Thrown inside the optimiser; ZopfliDeflate turns it (and std::bad_alloc)
// into its returned status. Never crosses a thread boundary.
struct ZopfliFailure {
  int status;
};
[[noreturn]] void ZopfliFail(int status);
// Fails with ZOPFLI_ERROR_NO_MEMORY once memory ran out anywhere in the work
// of the calling thread's file: its result can no longer be written, so the
// long loops (blocks, split rounds, parse iterations) end there.
void ZopfliStopOnShortage();
#define ZOPFLI_CHECK(cond) \
  do {                     \
    if (!(cond)) ZopfliFail(ZOPFLI_ERROR_INTERNAL); \
  } while (0)

// ---- Symbol functions (RFC 1951, 3.2.5) ----
// Indexed by length 0..258 (entries below 3 unused).
struct ZopfliLengthTablesRecord {
  uint16_t symbol[259];
  uint8_t extra_bits[259];
  uint8_t extra_value[259];
};
extern const ZopfliLengthTablesRecord ZopfliLengthTables;

inline int ZopfliLengthSymbol(int l) { return ZopfliLengthTables.symbol[l]; }
inline int ZopfliLengthExtraBits(int l) { return ZopfliLengthTables.extra_bits[l]; }
inline int ZopfliLengthExtraValue(int l) { return ZopfliLengthTables.extra_value[l]; }
inline int ZopfliFloorLog2(uint32_t v) { return 31 ^ __builtin_clz(v); }
inline int ZopfliDistanceSymbol(int dist) {
  if (dist < 5) return dist - 1;
  const int l = ZopfliFloorLog2(static_cast<uint32_t>(dist - 1));
  return 2 * l + (((dist - 1) >> (l - 1)) & 1);
}
inline int ZopfliDistanceExtraBits(int dist) {
  if (dist < 5) return 0;
  return ZopfliFloorLog2(static_cast<uint32_t>(dist - 1)) - 1;
}
inline int ZopfliDistanceExtraValue(int dist) {
  if (dist < 5) return 0;
  const int l = ZopfliFloorLog2(static_cast<uint32_t>(dist - 1));
  return (dist - 1 - (1 << l)) & ((1 << (l - 1)) - 1);
}
// Extra bits of a length symbol (257..285) and of a distance symbol (0..29).
constexpr int ZopfliLengthSymbolExtraBits(int s) {
  if (s < 265 || s == 285) return 0;
  return (s - 261) / 4;
}
// Order in which a dynamic block header lists the code-length code's lengths.
constexpr int kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr int ZopfliDistSymbolExtraBits(int s) { return s < 4 ? 0 : (s - 2) / 2; }

// ---- LZ77 store and statistics ----
// The optimiser's working memory beside its stores and per-byte arrays: hash
// chains, match finder and cost tables.
constexpr uint64_t kZopfliFixedWorkingBytes = uint64_t{2} << 20;

struct ZopfliLZ77Store {
  std::vector<uint16_t> litlens;
  std::vector<uint16_t> dists;  // plain: distance; packed: distance symbol + 1 (0 = literal)
  uint64_t size = 0;
  uint8_t packed = 0;
};
void ZopfliStoreReset(ZopfliLZ77Store* store);
void ZopfliStoreRelease(ZopfliLZ77Store* store);
void ZopfliStoreAppendPacked(uint16_t litlen, uint8_t byte, ZopfliLZ77Store* store);
void ZopfliStoreAppendPlain(uint16_t litlen, uint16_t dist, ZopfliLZ77Store* store);
void ZopfliStoreCopy(const ZopfliLZ77Store* source, ZopfliLZ77Store* destination);
void ZopfliStoreFromPath(const uint32_t* path, size_t count, ZopfliLZ77Store* store);
// Byte length of entry i (packed or plain).
uint32_t ZopfliStoreEntryLength(const ZopfliLZ77Store& store, size_t i);

struct ZopfliSymbolStats {
  uint64_t ll_counts[288];
  uint64_t d_counts[32];
  float ll_costs[288];
  float d_costs[32];
};
void ZopfliStoreHistogram(const uint16_t* litlens, const uint16_t* dists, size_t start, size_t end,
                          uint64_t* ll_counts, uint64_t* d_counts, int packed);
void ZopfliStoreStatistics(const ZopfliLZ77Store* store, ZopfliSymbolStats* stats);
void ZopfliStoreRangeStatistics(const ZopfliLZ77Store* store, size_t start, size_t end,
                                ZopfliSymbolStats* stats);
void ZopfliSymbolCosts(const uint64_t* counts, int n, float* costs);

// ---- Greedy parser ----
void ZopfliLZ77Greedy(const Zopflioptions* options, const unsigned char* in, size_t instart,
                      size_t inend, ZopfliLZ77Store* store);

// ---- Binary-tree match finder ----
struct ZopfliMatchFinder {
  const unsigned char* buffer = nullptr;
  const unsigned char* end = nullptr;
  uint32_t pos = 32768;
  uint32_t cyclic_pos = 0;
  std::vector<uint32_t> block;  // 32,768 heads then 65,536 links (left, right per slot)
  uint32_t* head = nullptr;
  uint32_t* son = nullptr;
};
void ZopfliFinderInit(ZopfliMatchFinder* finder);
void ZopfliFinderFree(ZopfliMatchFinder* finder);
uint32_t ZopfliFinderMatches(ZopfliMatchFinder* finder, uint16_t* list);
// For a position whose previous byte and next three hold one value, with at
// least 259 bytes before end: the general search's result (list and tree) at
// constant cost per position inside a run; other positions take the general search.
uint32_t ZopfliFinderRunMatches(ZopfliMatchFinder* finder, uint16_t* list);
uint32_t ZopfliFinderKnownMatches(ZopfliMatchFinder* finder, uint16_t* list, uint32_t distance);
void ZopfliFinderSkip(ZopfliMatchFinder* finder, size_t n);
void ZopfliFinderSkipRun(ZopfliMatchFinder* finder, size_t n);
// ZopfliFinderSkipRun, except that beyond 32,768 positions the finder starts
// afresh with the run's last position alone (same matches from then on).
void ZopfliFinderSkipLongRun(ZopfliMatchFinder* finder, size_t n);
void ZopfliFinderClone(const ZopfliMatchFinder* finder, ZopfliMatchFinder* copy);

// ---- Optimal parse ----
// Recorded match lists, which later iterations replay rather than search
// again, to the same matches. Their memory comes on loan from the process's
// memory budget as it grows (memory_budget_lend, or where the budget's count
// has no room, memory_budget_lend_spare): where a loan does not fit now, or
// the lists would pass kZopfliCacheLimit values (128 MiB), the block stops
// recording and its later iterations search again. So hostile inputs cannot
// make the cache grow without bound, and under a tight memory limit the cache
// gives way to the files' own needs.
constexpr size_t kZopfliCacheLimit = size_t{64} << 20;
struct ZopfliMatchCache {
  std::vector<uint16_t> values;
  size_t read = 0;
  bool overflow = false;
  size_t limit = kZopfliCacheLimit;
  uint64_t lent = 0;  // bytes of values' storage on loan from the budget
  bool spare = false;  // lent beyond the budget's count

  ZopfliMatchCache() = default;
  ~ZopfliMatchCache();
  ZopfliMatchCache(const ZopfliMatchCache&) = delete;
  ZopfliMatchCache& operator=(const ZopfliMatchCache&) = delete;
};
// Gives the cache storage for `values` values, borrowed before the old storage
// is freed; false (the cache stopped recording and empty) where the loan does
// not fit or the limit is passed.
bool ZopfliCacheReserve(ZopfliMatchCache* cache, size_t values);
// Per-thread parse state; reset at the start of every ZopfliDeflate call.
void ZopfliResetThreadState();
void ZopfliLZ77OptimalRun(const unsigned char* in, size_t instart, size_t inend,
                          const ZopfliSymbolStats* model, std::vector<uint32_t>* path, int record,
                          ZopfliMatchCache* cache, int mode);
void ZopfliLZ77Replay(const unsigned char* in, size_t instart, size_t inend,
                      const ZopfliSymbolStats* model, std::vector<uint32_t>* path,
                      ZopfliMatchCache* cache);
void ZopfliLZ77Traceback(size_t n, const std::vector<uint32_t>& path, std::vector<uint32_t>* codes);
void ZopfliLZ77OptimalFixed(const Zopflioptions* options, const unsigned char* in, size_t instart,
                            size_t inend, ZopfliLZ77Store* store, int mode);
void ZopfliLZ77Optimal(const Zopflioptions* options, const unsigned char* in, size_t instart,
                       size_t inend, ZopfliLZ77Store* store, int first,
                       const ZopfliSymbolStats* stats, int mode);
// Flat start of the iterated parse when no_seed_stats is set: every
// literal/length symbol 0..285 and distance symbol 0..29 counted once.
void ZopfliFlatStatistics(ZopfliSymbolStats* stats);

// ---- Block splitting ----
void ZopfliBlockSplit(const Zopflioptions* options, const unsigned char* in, size_t instart,
                      size_t inend, std::vector<uint64_t>* splitpoints,
                      std::vector<ZopfliSymbolStats>* stats, int mode, ZopfliLZ77Store* store);

// ---- Block sizes and code-length trees ----
double ZopfliCalculateBlockSize(const uint16_t* litlens, const uint16_t* dists, size_t lstart,
                                size_t lend, int btype, int tree_search, int packed);
double ZopfliFixedBlockSize(const uint16_t* litlens, const uint16_t* dists, size_t count);
double ZopfliDynamicEstimate(const uint64_t* ll_counts, const uint64_t* d_counts,
                             uint32_t* ll_lengths, uint32_t* d_lengths);
double ZopfliHistogramDataBits(const uint64_t* ll_counts, const uint64_t* d_counts,
                               const uint32_t* ll_lengths, const uint32_t* d_lengths);
void ZopfliPatchDistanceCodes(uint32_t* d_lengths);
double ZopfliTreeSize(const uint32_t* ll_lengths, uint32_t* d_lengths, int effort, int* combo);
double ZopfliTreeSearch(const uint32_t* ll_lengths, const uint32_t* d_lengths, int effort, int* combo);
double ZopfliTreeBits(const uint32_t* ll_lengths, const uint32_t* d_lengths, int use_16, int use_17,
                      int use_18, int split8, int split7);
// The run-length symbols of one combination: symbol | extra value << 8 per entry.
void ZopfliTreeSymbols(const uint32_t* ll_lengths, const uint32_t* d_lengths, int use_16, int use_17,
                       int use_18, int split8, int split7, std::vector<uint32_t>* symbols,
                       int* hlit, int* hdist);
void ZopfliRleSmoothCounts(int n, uint64_t* counts);
void ZopfliStrideSmoothCounts(int n, uint64_t* counts);
void ZopfliLengthsToCodes(const uint32_t* lengths, int count, int maxbits, uint32_t* codes);

// ---- Length-limited codes ----
void ZopfliLimitedCodeLengths(const uint64_t* counts, int n, int maxbits, uint32_t* lengths);

// ---- Block writer ----
// Output bit stream: grows as needed; bits are ORed into zeroed bytes.
struct ZopfliBitOut {
  unsigned char** out;
  size_t* outsize;
  unsigned char* bp;
  size_t capacity;  // bytes allocated at *out (at least *outsize)
};
void ZopfliAddBits(ZopfliBitOut* o, uint32_t value, int nbits);
void ZopfliAddHuffmanBits(ZopfliBitOut* o, uint32_t code, int nbits);
// The code-length tree of a dynamic block header (HLIT onwards) for one
// combination code (bit 0 use_16, 1 use_17, 2 use_18, 3 split8, 4 split7).
void ZopfliWriteTree(ZopfliBitOut* o, const uint32_t* ll_lengths, const uint32_t* d_lengths, int combo,
                     int split7);
void ZopfliAddLZ77Block(int btype, int final, ZopfliLZ77Store* store, size_t blocksize,
                        ZopfliBitOut* out, int tree_search, const unsigned char* in, size_t instart,
                        uint32_t refine_rounds, uint32_t thorough);

