#pragma once
// Exhaustive DEFLATE optimiser: splits its input into blocks, gives every block
// an iterated optimal parse (on several threads when asked) and writes raw
// DEFLATE blocks (RFC 1951). zlib framing is the caller's.
//
// Determinism: the output bytes are a pure function of the input and the
// options record. With threads >= 2 they are identical for every thread count,
// every number of free compute slots and every order in which threads claim
// blocks. threads 0 and 1 take the single-thread path, which hands match-finder
// state and (when carry_stats is set) statistics from block to block, so its
// bytes may differ from the threaded path's. State kept by a thread between
// calls never changes a later call's bytes.
//
// The calling thread parses on a slot of the process-wide compute budget (the
// platform layer's): one it holds already, or one it waits for. Further block
// threads start only on free slots.
#include <cstddef>
#include <cstdint>

#define ZOPFLI_MAX_MATCH 258
#define ZOPFLI_MIN_MATCH 3
#define ZOPFLI_WINDOW_SIZE 32768

// Filled only by ZopfliInitOptions; read-only afterwards (shared by block threads).
struct Zopflioptions {
  uint32_t iterations;         // optimal-parse iterations per block; > 50 adds the exhaustive split scan
  uint32_t level_tier;         // tier of the level, 0 to 3 (informational)
  uint32_t fixed_only_bytes;   // blocks of at most this many bytes use fixed codes only
  uint32_t fixed_try_symbols;  // parses with fewer symbols also try fixed codes; 0 = never
  uint32_t min_split_bytes;    // shorter inputs stay on the calling thread; shorter ranges are not split
  uint32_t min_split_symbols;  // greedy parses with fewer symbols are not split
  uint32_t split_points;       // probes per narrowing round of the split-point search
  uint32_t tree_search;        // code-length tree search effort: 0, 1 or 2
  uint32_t carry_stats;        // 1: single-thread parses draw on statistics of earlier blocks
  uint32_t match_cache;        // 1: later iterations replay the first iteration's matches
  uint32_t threads;            // block threads; 0 or 1 = single-thread path
  uint32_t tuning;             // the initialiser's tuning flag
  uint32_t refine_rounds;      // block writer refinement rounds
  uint32_t extra_passes;       // further split-and-parse passes from the previous result
  uint32_t final_rounds;       // always 0
  uint32_t lazy_cutoff;        // the greedy parser defers only matches shorter than this
  uint32_t split_alt_cost;     // always 0
  uint32_t thorough_writer;    // 1: the block writer searches its code lengths
  uint8_t no_seed_stats;       // 1: the iterated parse starts from flat counts, not the block's
};

// Rows for table levels 2..9; columns in this order:
enum ZopfliLevelColumn {
  ZOPFLI_COL_ITERATIONS = 0,
  ZOPFLI_COL_TREE_SEARCH = 1,
  ZOPFLI_COL_LEVEL_TIER = 2,
  ZOPFLI_COL_MIN_SPLIT_BYTES = 3,
  ZOPFLI_COL_FIXED_TRY_SYMBOLS = 4,
  ZOPFLI_COL_FIXED_ONLY_BYTES = 5,
  ZOPFLI_COL_MIN_SPLIT_SYMBOLS = 6,
};
constexpr uint32_t ZopfliLevelTable[8][7] = {
    {1, 0, 0, 800, 0, 80, 100},      // 2
    {1, 1, 0, 2000, 0, 180, 512},    // 3
    {2, 1, 0, 2000, 0, 180, 512},    // 4
    {8, 1, 1, 1300, 800, 80, 200},   // 5
    {8, 1, 1, 1300, 800, 80, 200},   // 6
    {13, 1, 1, 1000, 1800, 80, 200}, // 7
    {60, 1, 2, 800, 2000, 80, 120},  // 8
    {60, 2, 3, 800, 3000, 80, 100},  // 9
};
static_assert(sizeof(ZopfliLevelTable) / sizeof(ZopfliLevelTable[0]) == 8, "one row per level 2..9");

// level: L = level mod 10000 picks the row (below 2 as 2, above 9 as 9; L >= 10
// also sets the iteration count to L); level / 10000 extra passes.
// iterations -1 takes the table's count; other values below 1 give 1.
// no_seed_stats keeps its low byte.
// Cannot fail; returns options.
Zopflioptions* ZopfliInitOptions(Zopflioptions* options, uint32_t level, uint32_t threads,
                                 int32_t tuning, int32_t iterations, int32_t no_seed_stats);

enum ZopfliStatus : int {
  ZOPFLI_OK = 0,
  ZOPFLI_ERROR_NO_MEMORY = 1,  // an allocation failed
  ZOPFLI_ERROR_ARGUMENT = 2,   // null pointer, bit position above 7
  ZOPFLI_ERROR_INTERNAL = 3,   // an internal consistency check failed
};

// Appends raw DEFLATE blocks for in[0, insize) to *out (malloc'd, grown with
// realloc; the caller frees it; *out may be null when *outsize is 0), starting at
// bit *bp (0..7) of the last byte, whose bits from *bp up must be 0. final:
// the last block carries BFINAL. Empty input writes one empty fixed block.
// On failure returns the error and leaves *outsize and *bp as on entry, with the
// bits from *bp up in the last byte cleared again (*out stays the caller's to
// free, possibly moved by realloc). Never ends the process.
[[nodiscard]] int ZopfliDeflate(const Zopflioptions* options, int final, const unsigned char* in,
                                size_t insize, unsigned char* bp, unsigned char** out,
                                size_t* outsize);

// Size estimate of in[start, end) with level 4 options on the calling thread:
// mode 3 compresses and gives the stream's bytes; any other mode gives the
// bits of a greedy parse as one dynamic block. Returns a status.
[[nodiscard]] int ZopfliEstimateSize(const unsigned char* in, size_t start, size_t end, int mode,
                                     uint64_t* size);


