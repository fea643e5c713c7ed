// Block-parallel driver: master blocks, block splitting, per-block parse
// (iterated optimal or fixed codes), and block writing in input order on the
// calling thread. Block threads only parse, so the bytes never depend on the
// number of threads, free compute slots or the order blocks are claimed in.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "compute_budget.h"
#include "memory_budget.h"
#include "memory_failures.h"
#include "thread_limits.h"
#include "zopfli_internal.h"

namespace {

struct BlockData {
  uint32_t btype;
  ZopfliLZ77Store store;
  uint64_t instart;
  uint64_t inend;
  const ZopfliSymbolStats* stats;
};

size_t master_size(const Zopflioptions* o) {
  return (o->tuning == 0 && o->iterations == 1) ? 2000000 : 5000000;
}

// What the optimal parse of blocks holds on the calling thread, told to the
// memory budget once the split has found them and before any is parsed: the
// parse of a block holds a cost and a path entry a byte, and a symbol's
// traceback code (grown by doubling), parse and best store; a store kept for
// each block parsed before it where every block is held until written. The
// greedy parse behind the split counts each block's symbols, which the
// optimal parse's come near.
constexpr uint64_t kParseBytesPerByte = 8;
constexpr uint64_t kParseBytesPerSymbol = 16;
constexpr uint64_t kStoreBytesPerSymbol = 4;

uint64_t greedy_symbols(const ZopfliSymbolStats& stats) {
  uint64_t symbols = 0;
  for (int i = 0; i < 288; ++i)
    if (i != 256) symbols += stats.ll_counts[i];
  return symbols;
}

void tell_parse_memory(const std::vector<uint64_t>& points, const std::vector<ZopfliSymbolStats>& stats,
                       uint64_t instart, uint64_t inend, bool all_held) {
  uint64_t largest = 0, held = 0;
  for (size_t k = 0; k < stats.size(); ++k) {
    const uint64_t start = k == 0 ? instart : std::max(instart, points[k - 1]);
    const uint64_t end = k < points.size() ? std::min(inend, points[k]) : inend;
    const uint64_t symbols = std::min(greedy_symbols(stats[k]), end - start);
    largest = std::max(largest, (end - start) * kParseBytesPerByte + symbols * kParseBytesPerSymbol);
    if (all_held) held += symbols * kStoreBytesPerSymbol;
  }
  memory_budget_optimiser_needs(largest + held + kZopfliFixedWorkingBytes);
}

// Chooses the block type and parses the block into store.
uint32_t parse_block(const Zopflioptions* o, const unsigned char* in, size_t start, size_t end,
                     int first, const ZopfliSymbolStats* stats, int mode, ZopfliLZ77Store* store) {
  ZopfliStoreReset(store);
  if (end - start <= o->fixed_only_bytes) {
    ZopfliLZ77OptimalFixed(o, in, start, end, store, mode);
    return 1;
  }
  ZopfliLZ77Optimal(o, in, start, end, store, first, stats, mode);
  if (store->size < o->fixed_try_symbols) {
    ZopfliLZ77Store fixed;
    ZopfliLZ77OptimalFixed(o, in, start, end, &fixed, 0);
    const double dyn = ZopfliCalculateBlockSize(store->litlens.data(), store->dists.data(), 0,
                                                store->size, 2, static_cast<int>(o->tree_search & 0xFF), 0);
    const double fix = ZopfliFixedBlockSize(fixed.litlens.data(), fixed.dists.data(), fixed.size);
    if (dyn >= fix) {
      *store = std::move(fixed);
      return 1;
    }
  }
  return 2;
}

void write_block(const Zopflioptions* o, uint32_t btype, int final, ZopfliLZ77Store* store,
                 size_t start, size_t end, const unsigned char* in, ZopfliBitOut* out) {
  ZopfliAddLZ77Block(static_cast<int>(btype), final, store, end - start, out,
                     static_cast<int>(o->tree_search & 0xFF), in, start, o->refine_rounds,
                     o->thorough_writer & 0xFF);
  if (o->refine_rounds == 0) ZopfliStoreRelease(store);
}

void append_store(ZopfliLZ77Store* dst, ZopfliLZ77Store* src) {
  dst->litlens.insert(dst->litlens.end(), src->litlens.begin(), src->litlens.begin() + src->size);
  dst->dists.insert(dst->dists.end(), src->dists.begin(), src->dists.begin() + src->size);
  dst->size += src->size;
  dst->packed = 0;
  ZopfliStoreRelease(src);
}

// One master block on the calling thread (mode bit 0: collect instead of
// writing; bit 1: split from store instead of a greedy parse).
void ZopfliDeflatePart(const Zopflioptions* o, int final, const unsigned char* in, size_t instart,
                       size_t inend, ZopfliBitOut* out, int* first, int mode, ZopfliLZ77Store* store) {
  std::vector<uint64_t> points;
  std::vector<ZopfliSymbolStats> stats;
  ZopfliLZ77Store given;
  if (mode & 2) given = std::move(*store);
  ZopfliBlockSplit(o, in, instart, inend, &points, &stats, mode & 2, &given);
  tell_parse_memory(points, stats, instart, inend, mode & 1);
  const size_t nblocks = points.size() + 1;
  std::vector<ZopfliLZ77Store> slots;
  if (mode & 1) slots.resize(nblocks);
  for (size_t k = 0; k < nblocks; ++k) {
    const size_t start = k == 0 ? instart : points[k - 1];
    const size_t end = k + 1 == nblocks ? inend : points[k];
    const int reuse = nblocks == 1 ? 0 : (k == 0 ? 2 : (k + 1 == nblocks ? 1 : 3));
    ZopfliStopOnShortage();
    ZopfliLZ77Store block;
    const uint32_t btype = parse_block(o, in, start, end, *first, &stats[k], reuse, &block);
    *first = 0;
    if (mode & 1) {
      slots[k] = std::move(block);
    } else {
      write_block(o, btype, final && k + 1 == nblocks, &block, start, end, in, out);
    }
  }
  if (mode & 1) {
    ZopfliStoreReset(store);
    ZopfliStoreRelease(store);
    for (auto& s : slots) append_store(store, &s);
  }
}

void single_thread(const Zopflioptions* o, int final, const unsigned char* in, size_t insize,
                   ZopfliBitOut* out) {
  int first = 1;
  const size_t msize = master_size(o);
  for (size_t c = 0; c < insize; c += msize) {
    const size_t e = std::min(c + msize, insize);
    const int mfinal = final && c + msize >= insize;
    ZopfliLZ77Store store;
    if (o->extra_passes == 0) {
      ZopfliDeflatePart(o, mfinal, in, c, e, out, &first, 0, &store);
      continue;
    }
    const int remembered = first;
    ZopfliDeflatePart(o, mfinal, in, c, e, out, &first, 1, &store);
    for (uint32_t i = 1; i <= o->extra_passes; ++i) {
      first = remembered;
      ZopfliDeflatePart(o, mfinal, in, c, e, out, &first, i == o->extra_passes ? 2 : 3, &store);
    }
  }
}

// Shared by the block threads of one pass; each BlockData is written only by
// the thread that claimed it. The first failure is kept and stops claiming.
struct Pass {
  const Zopflioptions* options;
  const unsigned char* in;
  std::vector<BlockData>* blocks;
  std::atomic<size_t> next{0};
  std::atomic<int> status{ZOPFLI_OK};
};

// Claims the next block of the pass and parses it; false once none is left or
// the pass has failed.
bool parse_next_block(Pass* pass) {
  if (pass->status.load() != ZOPFLI_OK) return false;
  const size_t k = pass->next.fetch_add(1);
  if (k >= pass->blocks->size()) return false;
  BlockData& b = (*pass->blocks)[k];
  try {
    ZopfliStopOnShortage();
    b.btype = parse_block(pass->options, pass->in, b.instart, b.inend, 1, b.stats, 0, &b.store);
  } catch (const ZopfliFailure& f) {
    int expected = ZOPFLI_OK;
    pass->status.compare_exchange_strong(expected, f.status);
  } catch (const std::bad_alloc&) {
    int expected = ZOPFLI_OK;
    pass->status.compare_exchange_strong(expected, ZOPFLI_ERROR_NO_MEMORY);
  } catch (...) {
    int expected = ZOPFLI_OK;
    pass->status.compare_exchange_strong(expected, ZOPFLI_ERROR_INTERNAL);
  }
  return true;
}

// The threads of one pass. Between blocks, any of them starts a further
// thread when a compute slot has come free meanwhile and blocks are still
// unclaimed, so slots that other work gives back during a long pass are put to
// work at once, and a further thread gives its slot up to a thread that waits
// for one; the caller closes the crew before it joins the threads.
struct Crew {
  Pass* pass;
  size_t limit;  // most threads at work besides the caller
  // The file's block room: each thread started takes a place and its memory on loan.
  block_room* room = memory_budget_block_room_here();
  // The caller's, lent to every further thread: a block's shortage is the file's.
  memory_failure_watch* watch = memory_failure_watch::here();
  std::mutex mutex;
  std::vector<std::thread> threads;  // guarded by mutex; every thread started
  size_t working = 0;                // guarded by mutex; started and not yet done
  bool closed = false;               // guarded by mutex; no thread starts after
  bool can_start = true;             // guarded by mutex; false once a start failed

  void recruit();
  // The caller parses until no block is left; a further thread also stops
  // between blocks when another thread waits for a compute slot (a file whose
  // own parse has not begun comes before extra threads of one under way).
  void work(bool further) {
    do {
      if (further && compute_slot_wanted()) return;
      recruit();
    } while (parse_next_block(pass));
  }
  // Joins every started thread; none starts after this.
  void close_and_join() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
    }
    for (auto& h : threads)
      if (h.joinable()) h.join();
  }
};

void Crew::recruit() {
  if (pass->next.load() >= pass->blocks->size()) return;
  std::lock_guard<std::mutex> lock(mutex);
  while (!closed && can_start && working < limit && pass->next.load() < pass->blocks->size()) {
    if (!block_room_take(room)) return;
    if (!compute_slot_try_acquire()) {
      block_room_give_back(room);
      return;
    }
    // Under a limit on the count of threads, a block thread starts only on
    // the room left, and not while a team of another thread is starting.
    thread_start start(1);
    if (start.granted() == 0) {
      compute_slot_release();
      block_room_give_back(room);
      return;
    }
    compute_slot_hand_over();
    try {
      threads.emplace_back([this] {
        const lent_memory_failure_watch lent(watch);
        compute_slot_take_over();
        work(true);
        ZopfliResetThreadState();
        compute_slot_release();
        block_room_give_back(room);
        std::lock_guard<std::mutex> done(mutex);
        --working;
      });
      ++working;
    } catch (...) {
      // A thread that cannot start leaves its blocks to the others.
      compute_slot_take_over();
      compute_slot_release();
      block_room_give_back(room);
      can_start = false;
    }
  }
}

// Parses every block of a pass on at most t threads: the caller works too, and
// further threads start only on free compute slots.
int run_pass(Pass* pass, uint32_t threads) {
  const size_t nblocks = pass->blocks->size();
  const size_t t = std::min<size_t>(threads, nblocks);
  Crew crew;
  crew.pass = pass;
  crew.limit = t > 0 ? t - 1 : 0;
  // Joins every started thread whatever happens below.
  struct Closer {
    Crew* crew;
    ~Closer() { crew->close_and_join(); }
  } closer{&crew};
  crew.work(false);
  // Give our own slot back while we only wait, and take it back without
  // waiting: threads of a team may wait for this one.
  bool started;
  {
    std::lock_guard<std::mutex> lock(crew.mutex);
    started = !crew.threads.empty();
  }
  const bool yield = started && compute_slots_held_by_this_thread() > 0;
  if (yield) compute_slot_release();
  crew.close_and_join();
  if (yield) compute_slot_reclaim();
  return pass->status.load();
}

int threaded(const Zopflioptions* options, int final, const unsigned char* in, size_t insize,
             ZopfliBitOut* out) {
  // Block threads never carry statistics between blocks.
  Zopflioptions o = *options;
  o.carry_stats = 0;
  const size_t msize = master_size(&o);
  const size_t nmasters = (insize + msize - 1) / msize;
  std::vector<ZopfliLZ77Store> collected(o.extra_passes > 0 ? nmasters : 0);
  for (uint32_t pass_no = 0; pass_no <= o.extra_passes; ++pass_no) {
    std::vector<uint64_t> points;
    std::vector<ZopfliSymbolStats> stats;
    std::vector<size_t> master_end_block;  // index of each master block's last block
    for (size_t m = 0; m < nmasters; ++m) {
      const size_t c = m * msize, e = std::min(c + msize, insize);
      ZopfliLZ77Store given;
      if (pass_no > 0) given = std::move(collected[m]);
      ZopfliBlockSplit(&o, in, c, e, &points, &stats, pass_no > 0 ? 2 : 0, &given);
      master_end_block.push_back(points.size());
      if (m + 1 < nmasters) points.push_back(e);
    }
    tell_parse_memory(points, stats, 0, insize, true);
    std::vector<BlockData> blocks(points.size() + 1);
    for (size_t k = 0; k < blocks.size(); ++k) {
      blocks[k].btype = 2;
      blocks[k].instart = k == 0 ? 0 : points[k - 1];
      blocks[k].inend = k < points.size() ? points[k] : insize;
      blocks[k].stats = &stats[k];
    }
    Pass pass;
    pass.options = &o;
    pass.in = in;
    pass.blocks = &blocks;
    const int status = run_pass(&pass, o.threads);
    if (status != ZOPFLI_OK) return status;
    if (pass_no < o.extra_passes) {
      size_t k = 0;
      for (size_t m = 0; m < nmasters; ++m) {
        ZopfliStoreReset(&collected[m]);
        ZopfliStoreRelease(&collected[m]);
        const size_t last = m + 1 < nmasters ? master_end_block[m] : blocks.size() - 1;
        for (; k <= last; ++k) append_store(&collected[m], &blocks[k].store);
      }
    } else {
      for (size_t k = 0; k < blocks.size(); ++k) {
        write_block(&o, blocks[k].btype, final && k + 1 == blocks.size(), &blocks[k].store,
                    blocks[k].instart, blocks[k].inend, in, out);
      }
    }
  }
  return ZOPFLI_OK;
}

void empty_block(int final, ZopfliBitOut* out) {
  ZopfliAddBits(out, final ? 1 : 0, 1);
  ZopfliAddBits(out, 1, 2);  // BTYPE 01
  ZopfliAddBits(out, 0, 7);  // end-of-block in the fixed code
}

}  // namespace

void ZopfliStopOnShortage() {
  if (memory_failure_noted_here()) ZopfliFail(ZOPFLI_ERROR_NO_MEMORY);
}

int ZopfliDeflate(const Zopflioptions* options, int final, const unsigned char* in, size_t insize,
                  unsigned char* bp, unsigned char** out, size_t* outsize) {
  if (!options || !bp || !out || !outsize || *bp > 7 || (insize > 0 && !in) ||
      (*outsize > 0 && !*out) || (*bp != 0 && *outsize == 0) || options->iterations == 0)
    return ZOPFLI_ERROR_ARGUMENT;
  const size_t size0 = *outsize;
  const unsigned char bp0 = *bp;
  ZopfliBitOut o{out, outsize, bp, *outsize};
  int status = ZOPFLI_OK;
  ZopfliResetThreadState();
  try {
    if (insize == 0) {
      empty_block(final, &o);
    } else {
      // The calling thread parses on a compute slot it holds already, or on
      // one it waits for here, holding nothing others wait on.
      const own_compute_slot own;
      if (options->threads <= 1 || insize < options->min_split_bytes)
        single_thread(options, final, in, insize, &o);
      else
        status = threaded(options, final, in, insize, &o);
    }
  } catch (const ZopfliFailure& f) {
    status = f.status;
  } catch (const std::bad_alloc&) {
    status = ZOPFLI_ERROR_NO_MEMORY;
  } catch (...) {
    status = ZOPFLI_ERROR_INTERNAL;
  }
  ZopfliResetThreadState();
  if (status != ZOPFLI_OK) {
    *outsize = size0;
    *bp = bp0;
    if (bp0 != 0) (*out)[size0 - 1] &= static_cast<unsigned char>((1u << bp0) - 1);
  }
  return status;
}

int ZopfliEstimateSize(const unsigned char* in, size_t start, size_t end, int mode, uint64_t* size) {
  if (!size || end < start || (end > start && !in)) return ZOPFLI_ERROR_ARGUMENT;
  Zopflioptions o;
  ZopfliInitOptions(&o, 4, 0, 0, -1, 0);
  if (mode == 3) {
    unsigned char* out = nullptr;
    size_t outsize = 0;
    unsigned char bp = 0;
    const int status = ZopfliDeflate(&o, 1, end > start ? in + start : nullptr, end - start, &bp, &out, &outsize);
    std::free(out);
    *size = status == ZOPFLI_OK ? outsize : 0;
    return status;
  }
  try {
    ZopfliLZ77Store store;
    ZopfliLZ77Greedy(&o, in, start, end, &store);
    *size = static_cast<uint64_t>(
        ZopfliCalculateBlockSize(store.litlens.data(), store.dists.data(), 0, store.size, 2, 0, 1));
  } catch (const ZopfliFailure& f) {
    return f.status;
  } catch (const std::bad_alloc&) {
    return ZOPFLI_ERROR_NO_MEMORY;
  } catch (...) {
    return ZOPFLI_ERROR_INTERNAL;
  }
  return ZOPFLI_OK;
}
