// Option record initialiser: every tuning decision derives from the level table.
#include "zopfli_internal.h"

// Splits level into extra_passes (level / 10000) and a base L (level % 10000), so level 20007
// gives 2 extra passes and L 7. L is clamped to 2..9 only to pick the ZopfliLevelTable row, so L
// 15 reads the last row (index 7) while still setting 15 iterations.
Zopflioptions* ZopfliInitOptions(Zopflioptions* options, uint32_t level, uint32_t threads,
                                 int32_t tuning, int32_t iterations, int32_t no_seed_stats) {
  Zopflioptions& o = *options;
  o.extra_passes = level / 10000;
  const uint32_t L = level % 10000;
  const uint32_t g = L < 2 ? 2 : (L > 9 ? 9 : L);
  const uint32_t* row = ZopfliLevelTable[g - 2];
  // An L of 10 or more is itself the iteration count and overrides the iterations argument; -1
  // there means use the table's count.
  if (L >= 10) {
    o.iterations = L;
  } else if (iterations != -1) {
    // A parse needs at least one iteration; 0 and other negatives mean one.
    o.iterations = iterations < 1 ? 1 : static_cast<uint32_t>(iterations);
  } else {
    o.iterations = row[ZOPFLI_COL_ITERATIONS];
  }
  o.tree_search = row[ZOPFLI_COL_TREE_SEARCH];
  o.level_tier = row[ZOPFLI_COL_LEVEL_TIER];
  o.min_split_bytes = row[ZOPFLI_COL_MIN_SPLIT_BYTES];
  o.fixed_try_symbols = row[ZOPFLI_COL_FIXED_TRY_SYMBOLS];
  o.fixed_only_bytes = row[ZOPFLI_COL_FIXED_ONLY_BYTES];
  o.min_split_symbols = row[ZOPFLI_COL_MIN_SPLIT_SYMBOLS];
  // Above level 5 the split uses 9 points, otherwise 3; only the lowest row gets a single refine
  // round.
  o.split_points = g > 5 ? 9 : 3;
  o.refine_rounds = g == 2 ? 1 : 1001;
  // Carrying statistics between blocks needs at most one thread, and with tuning on it also needs
  // an L above 6.
  o.carry_stats = ((tuning == 0 || L > 6) && threads <= 1) ? 1 : 0;
  o.match_cache = 1;
  o.final_rounds = 0;
  o.split_alt_cost = 0;
  // The shorter lazy cutoff applies only to tuned level 3.
  o.lazy_cutoff = (tuning != 0 && L == 3) ? 50 : 258;
  o.thorough_writer = L > 4 ? 1 : 0;
  o.threads = threads;
  o.tuning = static_cast<uint32_t>(tuning);
  o.no_seed_stats = static_cast<uint8_t>(no_seed_stats & 0xFF);
  return options;
}

// Reports failure by throwing ZopfliFailure with the status, so it never returns.
void ZopfliFail(int status) { throw ZopfliFailure{status}; }

namespace {

// Base lengths of the length symbols 257..285.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static_assert(sizeof(kLengthBase) / sizeof(kLengthBase[0]) == 29, "29 length symbols");

// Each length from 3 to 258 takes the highest symbol whose base does not exceed it. For length 20,
// base 23 at index 13 is too big and base 19 at index 12 fits, giving symbol 269 with extra value
// 1.
constexpr ZopfliLengthTablesRecord make_length_tables() {
  ZopfliLengthTablesRecord t{};
  for (int l = 3; l < 259; ++l) {
    int s = 28;
    while (kLengthBase[s] > l) --s;  // 258 has its own symbol 285; 227..257 are 284
    t.symbol[l] = static_cast<uint16_t>(257 + s);
    t.extra_bits[l] = static_cast<uint8_t>(ZopfliLengthSymbolExtraBits(257 + s));
    t.extra_value[l] = static_cast<uint8_t>(l - kLengthBase[s]);
  }
  return t;
}

}  // namespace

// Built at compile time, so lookups need no startup initialisation.
constexpr ZopfliLengthTablesRecord ZopfliLengthTables = make_length_tables();
