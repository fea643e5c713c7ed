// Optimal parse: shortest paths over a block's positions under a symbol cost
// model, with a match cache for replays, a fixed-code variant, and the iterated
// parse that refines the cost model from its own results.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "memory_budget.h"
#include "zopfli_internal.h"

namespace {

// Thread-local parse state; ZopfliResetThreadState clears it at every call's
// start so no call depends on what the thread compressed before.
thread_local std::unique_ptr<ZopfliMatchFinder> saved_finder;
// Set when a finder was cloned near the end of a run with mode bit 2. The next run with mode bit 1
// clears it and drops the clone, whether or not the clone fits its block.
thread_local bool saved_finder_valid = false;
// Statistics handed from one block to the next on this thread.
thread_local ZopfliSymbolStats carried_stats;
thread_local bool carried_stats_valid = false;

// Fill value for positions that no edge has reached yet; start_run writes it to every cost entry
// except position 0.
float unreached_cost() {
  float f;
  const uint32_t bits = 0x7F7F7F7Fu;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Bit costs indexed by literal byte, match length and match distance. relax never reads length
// entries 0..2 or distance 0.
struct CostTables {
  float literal[256];
  float length[259];
  std::vector<float> distance;  // index 1..32767
  bool fixed;
};

// With a model, costs come from its ll_costs and d_costs plus each length's or distance's extra
// bits. With null (the fixed code), literals cost 8 bits below byte 144 and 9 from it, lengths
// cost 12 below 115 and 13 from it plus extra bits, and distances cost only their extra bits.
void build_costs(const ZopfliSymbolStats* model, CostTables* t) {
  t->fixed = model == nullptr;
  t->distance.assign(32768, 0.0f);
  for (int b = 0; b < 256; ++b)
    t->literal[b] = model ? model->ll_costs[b] : (b < 144 ? 8.0f : 9.0f);
  for (int l = 0; l < 3; ++l) t->length[l] = 0;
  for (int l = 3; l <= 258; ++l) {
    if (model) {
      t->length[l] = model->ll_costs[ZopfliLengthSymbol(l)] + static_cast<float>(ZopfliLengthExtraBits(l));
    } else {
      t->length[l] = static_cast<float>((l < 115 ? 12 : 13) + ZopfliLengthExtraBits(l));
    }
  }
  for (int d = 1; d < 32768; ++d) {
    const float extra = static_cast<float>(ZopfliDistanceExtraBits(d));
    t->distance[d] = model ? model->d_costs[ZopfliDistanceSymbol(d)] + extra : extra;
  }
}

// Run of bytes from p equal to the byte before p, up to inend.
size_t run_length(const unsigned char* in, size_t p, size_t inend) {
  // Precondition: p is at least 1, since the run byte is in[p - 1]. The count stops at inend and
  // can be 0.
  const unsigned char b = in[p - 1];
  size_t r = 0;
  while (p + r < inend && in[p + r] == b) ++r;
  return r;
}

// The bulk (258, 1) fill for a position p inside a long run. It needs the 259
// bytes before p to belong to the run too, so that every cost it chains from
// was reached by the 258-steps of the positions before p.
size_t bulk_run_positions(const unsigned char* in, size_t instart, size_t p, size_t inend) {
  // Example: with 259 run bytes before p and a run of 300 from p, r is 300 and the result is 43.
  // Positions p..p+42 each get a (258, 1) edge, the last one ending at p+300. A run shorter than
  // 258 gives 0.
  if (p - instart < 259) return 0;
  const unsigned char b = in[p - 1];
  for (size_t q = p - 259; q < p; ++q)
    if (in[q] != b) return 0;
  const size_t r = run_length(in, p, inend);
  return r >= 258 ? r - 257 : 0;
}

// path is borrowed from the caller. cost[k] is the cheapest known cost of the first k block bytes
// and path[k] the step that reached it, for k from 0 to n.
struct RunState {
  const unsigned char* in;
  size_t instart, inend;
  CostTables costs;
  std::vector<float> cost;
  std::vector<uint32_t>* path;
};

void start_run(RunState* s, const ZopfliSymbolStats* model) {
  build_costs(model, &s->costs);
  const size_t n = s->inend - s->instart;
  s->cost.assign(n + 1, unreached_cost());
  s->cost[0] = 0;
  s->path->assign(n + 1, 0);
}

// Relaxes the edges of position p (block offset k) for one match list; returns
// the next flag and the remembered distance.
int relax(RunState* s, size_t p, const uint16_t* list, uint32_t count, uint32_t* remembered) {
  // Flags for the next position: 3 after a 258-byte match at distance 1 (a run that may be
  // bulk-filled); 2 when a 258-byte match at distance d continues one byte further, so the next
  // search can stop at d; 1 when the first match is at distance 1, is longer than 3 bytes and more
  // than 258 bytes remain; otherwise 0.
  const size_t k = p - s->instart;
  const unsigned char* in = s->in;
  float* cost = s->cost.data();
  uint32_t* path = s->path->data();
  const float here = cost[k];
  int flag = 0;
  // A list that starts at 258 holds only that pair, because the finders stop at a full-length
  // match. The edge is written without comparing, and no shorter length is relaxed.
  if (count >= 2 && list[0] == 258) {
    const uint32_t d = list[1];
    cost[k + 258] = here + s->costs.length[258] + s->costs.distance[d];
    // Steps are packed as distance << 9 | length, since a length of up to 258 fits the low 9 bits.
    // Literals are packed as byte << 24 | 1, so a step's length is always code & 511.
    path[k + 258] = d << 9 | 258;
    if (d == 1) {
      flag = 3;
    } else if (p + 258 < s->inend && in[p + 258] == in[p + 258 - d]) {
      flag = 2;
      *remembered = d;
    }
  } else if (count >= 2) {
    // Each pair covers the lengths from the previous pair's length + 1 up to its own, at its
    // distance. For example, pairs (5, 100) and (9, 7) price lengths 3..5 at distance 100 and 6..9
    // at distance 7.
    uint32_t prevlen = 2;
    for (uint32_t i = 0; i < count; i += 2) {
      const uint32_t len = list[i], d = list[i + 1];
      const float dc = s->costs.distance[d] + here;
      for (uint32_t l = prevlen + 1; l <= len; ++l) {
        const float c = dc + s->costs.length[l];
        if (c < cost[k + l]) {
          cost[k + l] = c;
          path[k + l] = d << 9 | l;
        }
      }
      prevlen = len;
    }
    const uint32_t lastlen = list[count - 2], lastd = list[count - 1];
    if (lastlen == 258 && p + 258 < s->inend && in[p + 258] == in[p + 258 - lastd]) {
      flag = 2;
      *remembered = lastd;
    } else if (list[1] == 1 && list[0] > 3 && p + 258 < s->inend) {
      flag = 1;
    }
  }
  const float lc = here + s->costs.literal[in[p]];
  if (lc < cost[k + 1]) {
    cost[k + 1] = lc;
    path[k + 1] = static_cast<uint32_t>(in[p]) << 24 | 1;
  }
  return flag;
}

// Gives block positions k..k+L-1 a (258, 1) edge each, overwriting their +258 targets.
// bulk_run_positions has already checked that all of them lie inside one run.
void bulk_fill(RunState* s, size_t k, size_t L) {
  float* cost = s->cost.data();
  uint32_t* path = s->path->data();
  for (size_t i = 0; i < L; ++i) {
    // Summed left to right like every other step, so the costs match a searched (258, 1).
    cost[k + i + 258] = cost[k + i] + s->costs.length[258] + s->costs.distance[1];
    path[k + i + 258] = (1u << 9) | 258;
  }
}

}  // namespace

// Clears the saved finder and marks the carried statistics unusable, so the next block on this
// thread starts from fresh state.
void ZopfliResetThreadState() {
  saved_finder_valid = false;
  saved_finder.reset();
  carried_stats_valid = false;
}

namespace {

// Returns a loan to the pool it came from; spare marks a loan taken through
// memory_budget_lend_spare.
void give_back(uint64_t bytes, bool spare) {
  if (spare)
    memory_budget_return_spare(bytes);
  else
    memory_budget_return(bytes);
}

// Once it is over the limit or out of budget, the cache stops for good: overflow stays set, the
// values are freed and the loan is returned.
void stop_recording(ZopfliMatchCache* cache) {
  cache->overflow = true;
  std::vector<uint16_t>().swap(cache->values);
  give_back(cache->lent, cache->spare);
  cache->lent = 0;
}

}  // namespace

ZopfliMatchCache::~ZopfliMatchCache() { give_back(lent, spare); }

// Makes room for values entries within cache->limit, borrowing their bytes from the main budget
// first and the spare one second. A false result means recording has stopped.
bool ZopfliCacheReserve(ZopfliMatchCache* cache, size_t values) {
  if (cache->overflow) return false;
  if (values > cache->limit) {
    stop_recording(cache);
    return false;
  }
  if (values <= cache->values.capacity()) return true;
  // The new storage and the old one are both held while the values move.
  const uint64_t bytes = uint64_t{values} * sizeof(uint16_t);
  const bool spare = !memory_budget_lend(bytes);
  if (spare && !memory_budget_lend_spare(bytes)) {
    stop_recording(cache);
    return false;
  }
  try {
    cache->values.reserve(values);
  } catch (...) {
    // A failed allocation (an address-space limit) takes no loan with it.
    give_back(bytes, spare);
    throw;
  }
  // The earlier loan is returned only now that the larger storage holds the values.
  give_back(cache->lent, cache->spare);
  cache->lent = bytes;
  cache->spare = spare;
  return true;
}

// Mode bit 1 takes over the finder saved by the preceding run, and bit 2 saves one for the next
// run. With record set, each searched position's count and list are appended to the cache for
// ZopfliLZ77Replay.
void ZopfliLZ77OptimalRun(const unsigned char* in, size_t instart, size_t inend,
                          const ZopfliSymbolStats* model, std::vector<uint32_t>* path, int record,
                          ZopfliMatchCache* cache, int mode) {
  RunState s{in, instart, inend, {}, {}, path};
  start_run(&s, model);
  ZopfliMatchFinder finder;
  bool taken = false;
  if ((mode & 1) && saved_finder_valid && saved_finder) {
    saved_finder_valid = false;
    ZopfliMatchFinder* f = saved_finder.get();
    // Only a finder that stops 258 bytes before this block continues; anything
    // else starts afresh (same bytes either way for the same mode sequence).
    if (f->buffer + 258 == in + instart) {
      finder = std::move(*f);
      finder.head = finder.block.data();
      finder.son = finder.head + 32768;
      finder.end = in + inend;
      // The clone stopped 258 positions before the earlier block's end; inserting those positions
      // here brings the finder to instart.
      ZopfliFinderSkip(&finder, 258);
      ZOPFLI_CHECK(finder.buffer == in + instart);
      taken = true;
    }
    saved_finder.reset();
  }
  // A run that saves marks any older saved finder invalid, even one it did not take.
  if (mode & 2) saved_finder_valid = false;
  if (!taken) {
    ZopfliFinderInit(&finder);
    // A fresh finder is primed by inserting up to 32768 bytes before instart, so matches can reach
    // back into earlier input.
    const size_t from = instart > 32768 ? instart - 32768 : 0;
    finder.buffer = in + from;
    finder.end = in + inend;
    ZopfliFinderSkip(&finder, instart - from);
  }
  // Blocks under 259 bytes save nothing. Otherwise the clone is taken right after position inend -
  // 259 is searched: for a block ending at 1000 that is position 741, which leaves the buffer at
  // 742, 258 bytes before the end.
  const bool save = (mode & 2) && inend - instart >= 259;
  const size_t save_at = inend - 259;  // save after searching this position
  auto save_finder = [&] {
    saved_finder.reset(new ZopfliMatchFinder);
    ZopfliFinderClone(&finder, saved_finder.get());
    saved_finder_valid = true;
  };
  uint16_t list[2 * 260];
  int flag = 0;
  uint32_t remembered = 0;
  for (size_t p = instart; p < inend;) {
    // After a 258-byte match at distance 1, positions deep in the run are priced in bulk and the
    // finder skips them instead of searching them.
    if (flag == 3) {
      const size_t L = bulk_run_positions(in, instart, p, inend);
      if (L > 0) {
        bulk_fill(&s, p - instart, L);
        // When the save point falls inside the skipped run, the skip is split so the clone holds
        // exactly the positions up to and including save_at.
        if (save && save_at >= p && save_at < p + L) {
          ZopfliFinderSkipRun(&finder, save_at + 1 - p);
          save_finder();
          ZopfliFinderSkipRun(&finder, p + L - save_at - 1);
        } else {
          ZopfliFinderSkipLongRun(&finder, L);
        }
        p += L;
        flag = 0;
        if (p >= inend) break;
        // After a run the search goes on as inside one.
        flag = 1;
      }
    }
    uint32_t count;
    // Recording uses the plain search whatever the flag. If ZopfliCacheReserve fails, overflow is
    // set, nothing more is stored, and the caller falls back to searching runs.
    if (record) {
      count = ZopfliFinderMatches(&finder, list);
      const size_t needed = cache->values.size() + count + 1;
      bool room = !cache->overflow && needed <= cache->values.capacity();
      if (!room && !cache->overflow) {
        // Doubling, up to the limit: a list (at most 521 values) always fits.
        const size_t grown = std::min(std::max<size_t>(cache->values.capacity() * 2, 1024), cache->limit);
        room = ZopfliCacheReserve(cache, std::max(grown, needed));
      }
      if (room) {
        cache->values.push_back(static_cast<uint16_t>(count));
        cache->values.insert(cache->values.end(), list, list + count);
      }
    } else if (flag == 2) {
      count = ZopfliFinderKnownMatches(&finder, list, remembered);
    } else if ((flag == 1 || flag == 3) && p + 258 < inend) {
      // Inside a run: the byte before p and the three from p are equal.
      count = ZopfliFinderRunMatches(&finder, list);
    } else {
      count = ZopfliFinderMatches(&finder, list);
    }
    flag = relax(&s, p, list, count, &remembered);
    if (save && p == save_at) save_finder();
    ++p;
  }
  if (record) cache->read = 0;
}

// Repeats ZopfliLZ77OptimalRun's relaxation from the recorded lists under a new model. Entries are
// read in recorded order, one per searched position. Bulk-filled positions have no entry, and the
// same input-only test skips them here.
void ZopfliLZ77Replay(const unsigned char* in, size_t instart, size_t inend,
                      const ZopfliSymbolStats* model, std::vector<uint32_t>* path,
                      ZopfliMatchCache* cache) {
  RunState s{in, instart, inend, {}, {}, path};
  start_run(&s, model);
  int flag = 0;
  uint32_t remembered = 0;
  const std::vector<uint16_t>& v = cache->values;
  size_t r = 0;
  for (size_t p = instart; p < inend;) {
    if (flag == 3) {
      const size_t L = bulk_run_positions(in, instart, p, inend);
      if (L > 0) {
        bulk_fill(&s, p - instart, L);
        p += L;
        flag = 1;
        if (p >= inend) break;
      }
    }
    // Checks that an entry exists for this position and that its count fits within what is left.
    ZOPFLI_CHECK(r < v.size());
    const uint32_t count = v[r];
    ZOPFLI_CHECK(r + 1 + count <= v.size());
    flag = relax(&s, p, &v[r + 1], count, &remembered);
    r += 1 + count;
    ++p;
  }
  cache->read = 0;
}

// Walks back from n by each step's length (code & 511), so codes come out last step first. A step
// of 0, or one reaching past the start, fails the check.
void ZopfliLZ77Traceback(size_t n, const std::vector<uint32_t>& path, std::vector<uint32_t>* codes) {
  codes->clear();
  codes->reserve(n / 258 + 50);
  size_t k = n;
  while (k > 0) {
    const uint32_t code = path[k];
    const uint32_t step = code & 511;
    ZOPFLI_CHECK(step >= 1 && step <= k);
    codes->push_back(code);
    k -= step;
  }
}

// A single parse priced with the fixed code (null model); options is not read.
void ZopfliLZ77OptimalFixed(const Zopflioptions* options, const unsigned char* in, size_t instart,
                            size_t inend, ZopfliLZ77Store* store, int mode) {
  (void)options;
  std::vector<uint32_t> path, codes;
  ZopfliMatchCache unused;
  ZopfliLZ77OptimalRun(in, instart, inend, nullptr, &path, 0, &unused, mode);
  ZopfliLZ77Traceback(inend - instart, path, &codes);
  ZopfliStoreReset(store);
  ZopfliStoreFromPath(codes.data(), codes.size(), store);
}

// ---- Iterated parse ----
namespace {

// Adds in double and rounds to float once, so a cost of 8 plus -0.2 becomes the float nearest 7.8.
float add_double(float cost, double delta) { return static_cast<float>(static_cast<double>(cost) + delta); }

// Applies fixed adjustments to chosen symbol costs and lowers literals by 0.2, or by 0.4 in blocks
// of at most 999 bytes. It then adds k to length symbols 270..285 and finally clamps every cost to
// 1..15 bits.
void apply_biases(ZopfliSymbolStats* s, double k, size_t blockbytes) {
  float* ll = s->ll_costs;
  float* d = s->d_costs;
  for (int i = 0; i < 256; ++i) ll[i] = add_double(ll[i], -0.2);
  if (blockbytes <= 999)
    for (int i = 0; i < 256; ++i) ll[i] = add_double(ll[i], -0.2);
  ll[0] = add_double(ll[0], -1.2);
  ll[1] = add_double(ll[1], -0.4);
  d[0] = add_double(d[0], -1.5);
  d[3] = add_double(d[3], -1.4);
  ll[255] = add_double(ll[255], -0.5);
  ll[257] = add_double(ll[257], -0.8);
  ll[258] = add_double(ll[258], 0.3);
  ll[272] = add_double(ll[272], 1.2);
  ll[282] = add_double(ll[282], 0.2);
  ll[283] = add_double(ll[283], 0.2);
  ll[284] = add_double(ll[284], 0.4);
  ll[285] = add_double(ll[285], 0.3);
  for (int i = 270; i <= 285; ++i) ll[i] = add_double(ll[i], k);
  for (int i = 0; i <= 285; ++i) ll[i] = std::min(15.0f, std::max(1.0f, ll[i]));
  for (int i = 0; i <= 29; ++i) d[i] = std::min(15.0f, std::max(1.0f, d[i]));
}

void recompute_costs(ZopfliSymbolStats* s) {
  ZopfliSymbolCosts(s->ll_counts, 288, s->ll_costs);
  ZopfliSymbolCosts(s->d_counts, 32, s->d_costs);
}

// A deterministic generator with fixed seeds, so two parses of the same input perturb their counts
// the same way.
struct RanState {
  uint32_t m_z = 2, m_w = 1;
  uint32_t next() {
    m_z = 36969 * (m_z & 0xFFFF) + (m_z >> 16);
    m_w = 18000 * (m_w & 0xFFFF) + (m_w >> 16);
    return (m_z << 16) + m_w;
  }
};

// About one time in three, a count is replaced by the count of a randomly chosen symbol of the
// same alphabet.
void randomize_counts(RanState* r, uint64_t* counts, int n) {
  for (int i = 0; i < n; ++i) {
    if ((r->next() >> 4) % 3 == 0) counts[i] = counts[r->next() % static_cast<uint32_t>(n)];
  }
}

// One shortest-path parse under model without a cache, rebuilt into store from the traced path.
void parse_once(const unsigned char* in, size_t instart, size_t inend, const ZopfliSymbolStats* model,
                ZopfliLZ77Store* store, int mode) {
  std::vector<uint32_t> path, codes;
  ZopfliMatchCache unused;
  ZopfliLZ77OptimalRun(in, instart, inend, model, &path, 0, &unused, mode);
  ZopfliLZ77Traceback(inend - instart, path, &codes);
  ZopfliStoreReset(store);
  ZopfliStoreFromPath(codes.data(), codes.size(), store);
}

}  // namespace

// Counts are 1 for literal/length symbols 0..285 and distance symbols 0..29; the remaining symbols
// keep 0 from the memset before costs are computed.
void ZopfliFlatStatistics(ZopfliSymbolStats* stats) {
  std::memset(stats, 0, sizeof(*stats));
  for (int i = 0; i <= 285; ++i) stats->ll_counts[i] = 1;
  for (int i = 0; i <= 29; ++i) stats->d_counts[i] = 1;
  recompute_costs(stats);
}

// With at most one iteration it parses once, under a model taken from stats, from the carried
// statistics or from a blend of the two. Otherwise it iterates, keeps the cheapest parse in store
// and feeds each parse's statistics into the next iteration's costs.
void ZopfliLZ77Optimal(const Zopflioptions* options, const unsigned char* in, size_t instart,
                       size_t inend, ZopfliLZ77Store* store, int first,
                       const ZopfliSymbolStats* stats, int mode) {
  const size_t blockbytes = inend - instart;
  // Carried statistics exist only after an earlier block of this call on this thread.
  const bool carry = options->carry_stats == 1 && carried_stats_valid;
  if (options->iterations <= 1) {
    const ZopfliSymbolStats* model;
    ZopfliSymbolStats copy;
    // Later blocks with carry move the carried costs towards this block's costs, keeping most of
    // the weight on the carried ones, and parse with the result.
    if (!first && carry) {
      for (int i = 0; i < 288; ++i)
        carried_stats.ll_costs[i] = static_cast<float>(carried_stats.ll_costs[i] * 0.699999988079071 +
                                                       static_cast<double>(stats->ll_costs[i] * 0.3f));
      for (int i = 0; i < 32; ++i)
        carried_stats.d_costs[i] = static_cast<float>(carried_stats.d_costs[i] * 0.699999988079071 +
                                                      static_cast<double>(stats->d_costs[i] * 0.3f));
      model = &carried_stats;
    } else {
      copy = *stats;
      if (options->tuning) apply_biases(&copy, 0.35, blockbytes);
      // Single-threaded later blocks without carry still mix a smaller share of the carried costs
      // into this block's copy.
      if (!first && options->threads == 0 && carried_stats_valid) {
        for (int i = 0; i < 288; ++i)
          copy.ll_costs[i] = static_cast<float>(copy.ll_costs[i] * 0.7999999970197678 +
                                                static_cast<double>(carried_stats.ll_costs[i] * 0.2f));
        for (int i = 0; i < 32; ++i)
          copy.d_costs[i] = static_cast<float>(copy.d_costs[i] * 0.7999999970197678 +
                                               static_cast<double>(carried_stats.d_costs[i] * 0.2f));
      }
      // carry can only be true here for the first block, which then parses with the carried costs
      // unblended.
      model = carry ? &carried_stats : &copy;
    }
    parse_once(in, instart, inend, model, store, mode);
    // With threads 0, each parse's statistics are carried to the next block.
    if (options->threads == 0) {
      ZopfliStoreStatistics(store, &carried_stats);
      carried_stats_valid = true;
    }
    return;
  }

  const uint32_t iterations = options->iterations;
  // More iterations allow more attempts without improvement: 4 for up to 15 iterations, 8 below
  // 60, and 64 from 60 on.
  const uint32_t stop_limit = iterations <= 15 ? 4 : (iterations < 60 ? 8 : 64);
  ZopfliSymbolStats current, best_stats, last;
  // The seed is flat statistics, the carried ones for later blocks, or stats; tuning biases apply
  // only with at most 8 iterations.
  if (options->no_seed_stats) {
    ZopfliFlatStatistics(&current);
  } else if (!first && carry) {
    current = carried_stats;
  } else {
    current = *stats;
  }
  if (options->tuning && iterations <= 8) apply_biases(&current, 0.4, blockbytes);
  best_stats = current;
  std::memset(&last, 0, sizeof(last));
  const bool use_cache = options->match_cache == 1;
  ZopfliMatchCache cache;
  // The reserve result is not needed, because a failure sets cache.overflow and each iteration
  // checks that.
  if (use_cache) (void)ZopfliCacheReserve(&cache, std::min(blockbytes + 513, kZopfliCacheLimit));
  std::vector<uint32_t> path, codes;
  ZopfliLZ77Store cur;
  double best = 1e30, lastcost = 0;
  uint32_t no_improve = 0;
  RanState ran;
  bool carried_at_4 = false;
  ZopfliStoreReset(store);
  for (uint32_t j = 1; j <= iterations; ++j) {
    ZopfliStopOnShortage();
    // At iterations 9 and 30, and at the second-to-last when there are more than 5, costs are
    // reset to code lengths of up to 15 bits built from the best statistics' smoothed counts. The
    // smoothing changes best_stats itself.
    if ((iterations == j + 1 && iterations > 5) || j == 9 || j == 30) {
      ZopfliRleSmoothCounts(32, best_stats.d_counts);
      ZopfliRleSmoothCounts(288, best_stats.ll_counts);
      uint32_t ll_len[288], d_len[32];
      ZopfliLimitedCodeLengths(best_stats.ll_counts, 288, 15, ll_len);
      ZopfliLimitedCodeLengths(best_stats.d_counts, 32, 15, d_len);
      for (int i = 0; i < 288; ++i) current.ll_costs[i] = static_cast<float>(ll_len[i]);
      for (int i = 0; i < 32; ++i) current.d_costs[i] = static_cast<float>(d_len[i]);
    }
    ZopfliStoreReset(&cur);
    const bool cached = use_cache && !cache.overflow;
    // Iteration 1 searches and records. Later iterations replay the cache while it is intact, and
    // a searching run passes mode only on iteration 1 or when no cache is kept.
    if (cached && j > 1) {
      ZopfliLZ77Replay(in, instart, inend, &current, &path, &cache);
    } else {
      ZopfliLZ77OptimalRun(in, instart, inend, &current, &path, cached && j == 1 ? 1 : 0, &cache,
                           j == 1 || !cached ? mode : 0);
    }
    ZopfliLZ77Traceback(blockbytes, path, &codes);
    ZopfliStoreFromPath(codes.data(), codes.size(), &cur);
    const double cost = ZopfliCalculateBlockSize(cur.litlens.data(), cur.dists.data(), 0, cur.size, 2,
                                                 static_cast<int>(options->tree_search & 0xFF), 0);
    // Only a strictly cheaper parse replaces store and best_stats; stop_limit iterations in a row
    // without one end the loop.
    if (cost < best) {
      ZopfliStoreCopy(&cur, store);
      best_stats = current;
      best = cost;
      no_improve = 0;
    } else {
      if (++no_improve >= stop_limit) break;
    }
    // The counts from before this parse are kept so the next costs blend half of them with the new
    // counts; a previous count of 10 and a new count of 4 give 9.
    std::memcpy(last.ll_counts, current.ll_counts, sizeof(last.ll_counts));
    std::memcpy(last.d_counts, current.d_counts, sizeof(last.d_counts));
    ZopfliStoreStatistics(&cur, &current);
    // The carried statistics are a snapshot of the best so far at iteration 4; improvements made
    // later in this block are not carried.
    if (j == 4 && options->carry_stats == 1) {
      carried_stats = best_stats;
      carried_stats_valid = true;
      carried_at_4 = true;
    }
    for (int i = 0; i < 288; ++i)
      current.ll_counts[i] = static_cast<uint64_t>(
          static_cast<float>(0.5f * static_cast<float>(last.ll_counts[i]) + static_cast<float>(current.ll_counts[i])));
    for (int i = 0; i < 32; ++i)
      current.d_counts[i] = static_cast<uint64_t>(
          static_cast<float>(0.5f * static_cast<float>(last.d_counts[i]) + static_cast<float>(current.d_counts[i])));
    // End-of-block symbol 256 keeps a count of 1, whatever the parse counted.
    current.ll_counts[256] = 1;
    recompute_costs(&current);
    // When two consecutive costs are equal after iteration 6, the search restarts from the best
    // statistics with randomly shuffled counts.
    if (j > 6 && cost == lastcost) {
      current = best_stats;
      randomize_counts(&ran, current.ll_counts, 288);
      randomize_counts(&ran, current.d_counts, 32);
      current.ll_counts[256] = 1;
      recompute_costs(&current);
    }
    lastcost = cost;
  }
  // Blocks that stop before iteration 4 carry their final best statistics instead.
  if (options->carry_stats == 1 && !carried_at_4) {
    carried_stats = best_stats;
    carried_stats_valid = true;
  }
}
