// LZ77 store (packed and plain entries), symbol statistics with the entropy
// cost model, and the greedy lazy parser whose result seeds block splitting.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "memory_budget.h"
#include "zopfli_internal.h"

// The store is emptied but keeps its capacity, and its entries are marked plain.
void ZopfliStoreReset(ZopfliLZ77Store* store) {
  store->litlens.clear();
  store->dists.clear();
  store->size = 0;
  store->packed = 0;
}

void ZopfliStoreRelease(ZopfliLZ77Store* store) {
  // Swapping with empty vectors frees the storage; the packed flag keeps its value.
  std::vector<uint16_t>().swap(store->litlens);
  std::vector<uint16_t>().swap(store->dists);
  store->size = 0;
}

namespace {

// The greedy parse that seeds the block split holds its store (4 bytes a
// symbol), while it grows the old storage beside the new, and then the
// split's mark a symbol: told to the memory budget before each growth.
void grow_packed(ZopfliLZ77Store* store) {
  // Example: a capacity of 4096 grows to 8192, so the budget is told 4096 * 4 + 8192 * 5 bytes
  // plus the fixed working bytes before the reserve. Both arrays are reserved together.
  const size_t old = store->litlens.capacity();
  const size_t grown = std::max<size_t>(4096, 2 * old);
  memory_budget_optimiser_needs(uint64_t{old} * 4 + uint64_t{grown} * 5 + kZopfliFixedWorkingBytes);
  store->litlens.reserve(grown);
  store->dists.reserve(grown);
}

}  // namespace

void ZopfliStoreAppendPacked(uint16_t litlen, uint8_t byte, ZopfliLZ77Store* store) {
  // Packed appends grow only through grow_packed, so the budget hears of each growth. dists holds
  // the distance symbol plus one, or 0 for a literal.
  if (store->litlens.size() == store->litlens.capacity()) grow_packed(store);
  store->litlens.push_back(litlen);
  store->dists.push_back(byte);
  ++store->size;
}

// Plain appends grow the vectors directly, without telling the budget.
void ZopfliStoreAppendPlain(uint16_t litlen, uint16_t dist, ZopfliLZ77Store* store) {
  store->litlens.push_back(litlen);
  store->dists.push_back(dist);
  ++store->size;
}

void ZopfliStoreCopy(const ZopfliLZ77Store* source, ZopfliLZ77Store* destination) {
  // Only the first size entries are copied; the destination's packed flag is left as it was.
  destination->litlens.assign(source->litlens.begin(), source->litlens.begin() + source->size);
  destination->dists.assign(source->dists.begin(), source->dists.begin() + source->size);
  destination->size = source->size;
}

void ZopfliStoreFromPath(const uint32_t* path, size_t count, ZopfliLZ77Store* store) {
  // The store must be empty. path holds the codes last entry first, so entry i is read from the
  // far end.
  ZOPFLI_CHECK(store->size == 0);
  store->litlens.resize(count);
  store->dists.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t code = path[count - 1 - i];
    // A code whose low 9 bits exceed 2 is a match, with its length there and its distance from bit
    // 9; otherwise the literal byte sits from bit 24.
    if ((code & 511) > 2) {
      store->litlens[i] = static_cast<uint16_t>(code & 511);
      store->dists[i] = static_cast<uint16_t>(code >> 9);
    } else {
      store->litlens[i] = static_cast<uint16_t>(code >> 24);
      store->dists[i] = 0;
    }
  }
  store->size = count;
  store->packed = 0;
}

uint32_t ZopfliStoreEntryLength(const ZopfliLZ77Store& store, size_t i) {
  const uint32_t v = store.litlens[i];
  if (store.packed) {
    if (v < 256) return 1;
    const uint32_t s = v & 511;
    // Packed matches keep their length minus an offset above bit 9, where only 7 bits fit, and the
    // offset keeps that value below 128. Example: length 150 has symbol 283, so 50 is stored and
    // 50 + 100 comes back.
    const uint32_t a = s <= 279 ? 0 : (s <= 283 ? 100 : 200);
    return (v >> 9) + a;
  }
  // A plain literal counts one byte and a plain match counts its length.
  return store.dists[i] == 0 ? 1 : v;
}

void ZopfliStoreHistogram(const uint16_t* litlens, const uint16_t* dists, size_t start, size_t end,
                          uint64_t* ll_counts, uint64_t* d_counts, int packed) {
  std::fill(ll_counts, ll_counts + 288, 0);
  std::fill(d_counts, d_counts + 32, 0);
  if (packed) {
    for (size_t i = start; i < end; ++i) {
      ll_counts[litlens[i] & 511]++;
      // Packed distance values are the symbol plus one, so 0 skips literals.
      if (dists[i]) d_counts[dists[i] - 1]++;
    }
  } else {
    for (size_t i = start; i < end; ++i) {
      if (dists[i] == 0) {
        ll_counts[litlens[i]]++;
      } else {
        ll_counts[ZopfliLengthSymbol(litlens[i])]++;
        d_counts[ZopfliDistanceSymbol(dists[i])]++;
      }
    }
  }
  // The end-of-block symbol is always counted once, even for an empty range.
  ll_counts[256] = 1;
}

void ZopfliSymbolCosts(const uint64_t* counts, int n, float* costs) {
  uint32_t total = 0;
  for (int i = 0; i < n; ++i) total += static_cast<uint32_t>(counts[i]);
  // Each symbol costs log2(total) - log2(count) bits: a total of 1024 and a count of 16 give 10 -
  // 4 = 6. With no counts at all, the base is the natural log of n.
  const float base = static_cast<float>(total > 0 ? std::log2(static_cast<double>(total))
                                                  : std::log(static_cast<double>(n)));
  for (int i = 0; i < n; ++i) {
    float c;
    if (counts[i] == 0) {
      // An unused symbol costs the base, but at most 10 when n is 49 or less, as for the 32
      // distance symbols.
      c = (base > 10 && n <= 49) ? 10.0f : base;
    } else {
      c = base - std::log2(static_cast<float>(counts[i]));
    }
    // Negative costs are clamped to 0.
    costs[i] = c < 0 ? 0.0f : c;
  }
}

void ZopfliStoreRangeStatistics(const ZopfliLZ77Store* store, size_t start, size_t end,
                                ZopfliSymbolStats* stats) {
  // The store's packed flag selects how its entries are decoded.
  ZopfliStoreHistogram(store->litlens.data(), store->dists.data(), start, end, stats->ll_counts,
                       stats->d_counts, store->packed);
  ZopfliSymbolCosts(stats->ll_counts, 288, stats->ll_costs);
  ZopfliSymbolCosts(stats->d_counts, 32, stats->d_costs);
}

void ZopfliStoreStatistics(const ZopfliLZ77Store* store, ZopfliSymbolStats* stats) {
  ZopfliStoreRangeStatistics(store, 0, store->size, stats);
}

// ---- Greedy parser ----
namespace {

inline uint32_t read32(const unsigned char* p) {
  uint32_t x;
  // memcpy allows unaligned reads; the hashes assume little-endian byte order.
  std::memcpy(&x, p, 4);
  return x;  // little-endian host
}
// The top 16 bits of the product index the 65536-entry head table. short_hash keeps only three
// bytes and takes the top 10 bits for the 1024-entry table.
inline uint32_t main_hash(const unsigned char* p) { return (read32(p) * 0x9E3779B1u) >> 16; }
inline uint32_t short_hash(const unsigned char* p) {
  return ((read32(p) & 0xFFFFFFu) * 0x9E3779B1u) >> 22;
}

// Positions are numbered from base (main tables) or base2 (short tables), so the first number is
// at least 32768 or 1024. Zero-filled head entries then always lie below the search floors and are
// never taken as candidates. Example: instart 0 gives base -32768 and position number 32768.
struct GreedyParser {
  const Zopflioptions* options;
  const unsigned char* in;
  size_t instart, inend;
  ZopfliLZ77Store* store;
  int64_t base, base2;  // position number = offset - base
  std::vector<uint32_t> head, shead;
  std::vector<uint16_t> chain, schain;
  int64_t main_next, short_next;  // next number to insert

  // Hashes read 4 bytes; positions closer than that to inend are never inserted
  // nor searched (no match of length 4 could start there).
  void insert_main_upto(int64_t n) {
    // Each position number from main_next up to n is inserted once. chain holds the step back to
    // the previous position with the same hash, capped at 32767, which ends a walk beyond the
    // window.
    for (int64_t m = main_next; m < n; ++m) {
      const size_t q = static_cast<size_t>(m + base);
      if (q + 4 > inend) continue;
      const uint32_t h = main_hash(in + q);
      chain[m & 32767] = static_cast<uint16_t>(std::min<int64_t>(m - head[h], 32767));
      head[h] = static_cast<uint32_t>(m);
    }
    if (main_next < n) main_next = n;
  }

  void emit_literal(size_t q) { ZopfliStoreAppendPacked(in[q], 0, store); }

  void emit_match(size_t q, uint32_t len, uint32_t dist) {
    // Before the match is stored, this checks that it lies inside the range and that its bytes
    // equal the earlier ones.
    ZOPFLI_CHECK(q + len <= inend && dist <= q);
    ZOPFLI_CHECK(std::memcmp(in + q - dist, in + q, len) == 0 || [&] {
      for (uint32_t i = 0; i < len; ++i)
        if (in[q - dist + i] != in[q + i]) return false;
      return true;
    }());
    append_match(len, dist);
  }

  void append_match(uint32_t len, uint32_t dist) {
    const int s = ZopfliLengthSymbol(static_cast<int>(len));
    // Example: length 150 has symbol 283, so 283 | (50 << 9) is stored, with the distance symbol
    // plus one.
    const uint32_t a = s <= 279 ? 0 : (s <= 283 ? 100 : 200);
    ZopfliStoreAppendPacked(static_cast<uint16_t>(s | ((len - a) << 9)),
                            static_cast<uint8_t>(ZopfliDistanceSymbol(static_cast<int>(dist)) + 1),
                            store);
  }

  // A 258 match at q; runs of one byte value at distance 1 extend 258 at a time.
  size_t emit_run(size_t q, uint32_t dist) {
    append_match(258, dist);
    // Only distance 1 is extended: each further 258-byte stretch equal to the preceding byte
    // becomes another 258 match. The position after the last one is returned.
    if (dist != 1) return q + 258;
    size_t r = q + 258;
    while (r + 258 <= inend) {
      const unsigned char b = in[r - 1];
      bool same = true;
      for (size_t i = 0; i < 258; ++i)
        if (in[r + i] != b) {
          same = false;
          break;
        }
      if (!same) break;
      append_match(258, 1);
      r += 258;
    }
    return r;
  }

  // Longest match longer than c at pos (length 4..258), or 0.
  uint32_t search(size_t pos, int64_t n, uint32_t c, uint32_t* dist_out) {
    // h is the window floor: with n 70000 it is 37233, so no candidate is more than 32767
    // positions back.
    const int64_t h = std::max<int64_t>(n, 65535) - 32767;
    const size_t cap = std::min<size_t>(258, inend - pos);
    // No match longer than c fits before inend.
    if (pos + c + 1 > inend) return 0;
    // A match longer than c needs the four bytes ending at pos + c to have occurred at candidate +
    // c - 3 inside the window. head holds the newest position with that hash, so if it is too old,
    // no candidate can qualify.
    if (static_cast<int64_t>(head[main_hash(in + pos + c - 3)]) < h + c - 3) return 0;
    int64_t cand = head[main_hash(in + pos)];
    if (cand < h) return 0;
    uint32_t best = 0, best_dist = 0;
    const uint32_t first4 = read32(in + pos);
    // A search takes at most 650 chain steps.
    for (int steps = 0; steps < 650 && cand >= h; ++steps) {
      const size_t cq = static_cast<size_t>(cand + base);
      // The four bytes ending at the current best length are checked first, since a candidate that
      // differs there cannot be longer.
      if (read32(in + cq + c - 3) == read32(in + pos + c - 3) && read32(in + cq) == first4) {
        size_t L = 4;
        while (L < cap && in[cq + L] == in[pos + L]) ++L;
        if (L > c) {
          best = static_cast<uint32_t>(L);
          // n - cand is the distance because both are numbered from the same base.
          best_dist = static_cast<uint32_t>(n - cand);
          if (L == 258) break;
          c = static_cast<uint32_t>(L);
          if (pos + c + 1 > inend) break;
          // After each improvement, the same early exit as above is applied to the new length.
          if (static_cast<int64_t>(head[main_hash(in + pos + c - 3)]) < h + c - 3) break;
        }
      }
      const int64_t next = cand - chain[cand & 32767];
      if (next >= cand) break;
      cand = next;
    }
    *dist_out = best_dist;
    return best;
  }

  // Length-3 match within 1,023 bytes, through the short table. The hash reads
  // four bytes, so the range's last three positions count as non-matching:
  // this parse only guides block splitting, and three literals are a valid parse.
  uint32_t short_search(size_t pos, uint32_t* dist_out) {
    if (pos + 4 > inend) return 0;
    // Up to 1023 positions behind pos are inserted lazily into the short table, skipping those
    // already inserted.
    const int64_t s = static_cast<int64_t>(pos) - base2;
    for (int64_t m = std::max(short_next, s - 1023); m < s; ++m) {
      const size_t q = static_cast<size_t>(m + base2);
      if (q + 4 > inend) continue;
      const uint32_t hh = short_hash(in + q);
      schain[m & 1023] = static_cast<uint16_t>(std::min<int64_t>(m - shead[hh], 1023));
      shead[hh] = static_cast<uint32_t>(m);
    }
    if (short_next < s) short_next = s;
    // floor keeps distances within 1023 and stays at or above 1024, below which lies only the zero
    // fill.
    const int64_t floor = std::max<int64_t>(s, 2047) - 1023;
    int64_t cand = shead[short_hash(in + pos)];
    // The nearest candidate whose three bytes match is returned, not the longest one.
    while (cand >= floor) {
      const size_t cq = static_cast<size_t>(cand + base2);
      if (in[cq] == in[pos] && in[cq + 1] == in[pos + 1] && in[cq + 2] == in[pos + 2]) {
        *dist_out = static_cast<uint32_t>(s - cand);
        return 3;
      }
      const int64_t next = cand - schain[cand & 1023];
      if (next >= cand) break;
      cand = next;
    }
    return 0;
  }

  static uint32_t value(uint32_t len, uint32_t dist) {
    // Distant short matches are rated one byte shorter when compared with a pending match: length
    // 4 beyond 2048 counts as 3, and length 5 beyond 4096 as 4.
    if (len == 4 && dist > 2048) return 3;
    if (len == 5 && dist > 4096) return 4;
    return len;
  }

  void run() {
    base = static_cast<int64_t>(std::max<size_t>(instart, 32768)) - 65536;
    base2 = static_cast<int64_t>(std::max<size_t>(instart, 1024)) - 2048;
    head.assign(65536, 0);
    chain.assign(32768, 0xFFFF);
    shead.assign(1024, 0);
    schain.assign(1024, 0xFFFF);
    main_next = 32768;
    short_next = 1024;
    const uint32_t lazy = options->lazy_cutoff;
    size_t pos = instart;
    // c is the length a new match must exceed. It is 3 normally and the pending length while a
    // match waits.
    uint32_t c = 3;
    bool pending = false;
    uint32_t P = 0, PD = 0;
    while (pos < inend) {
      const int64_t n = static_cast<int64_t>(pos) - base;
      insert_main_upto(n);
      uint32_t D = 0;
      // search runs only when four bytes are left, and it reports only matches longer than c.
      const uint32_t L = pos + 4 <= inend ? search(pos, n, c, &D) : 0;
      if (!pending) {
        if (L >= 4) {
          if (L == 258) {
            pos = emit_run(pos, D);
          } else if (L >= lazy) {
            emit_match(pos, L, D);
            pos += L;
          } else {
            pending = true;
            P = L;
            PD = D;
            pos += 1;
            c = L;
            continue;
          }
          c = 3;
          continue;
        }
        uint32_t sd = 0;
        // Without a match of 4 or more, a nearby length-3 match is tried before falling back to a
        // literal.
        if (short_search(pos, &sd) && pos + 3 <= inend) {
          if (3 >= lazy) {
            emit_match(pos, 3, sd);
            pos += 3;
          } else {
            pending = true;
            P = 3;
            PD = sd;
            pos += 1;
          }
        } else {
          emit_literal(pos);
          pos += 1;
        }
        c = 3;
        continue;
      }
      // A match is pending at pos - 1.
      if (L > P) {
        if (L == 258) {
          emit_literal(pos - 1);
          pending = false;
          pos = emit_run(pos, D);
          c = 3;
          continue;
        }
        // Example: a pending P 5 at pos - 1 and L 7 at distance 100 here give 5 + 1 < 7, so the
        // byte at pos - 1 becomes a literal and the 7 is pending; with L 6, 6 >= 6 and the pending
        // 5 is emitted.
        if (P + 1 >= value(L, D)) {
          emit_match(pos - 1, P, PD);
          pending = false;
          pos = pos - 1 + P;
          c = 3;
        } else {
          emit_literal(pos - 1);
          P = L;
          PD = D;
          pos += 1;
          c = L;
        }
        continue;
      }
      // With no longer match at pos, the pending match is emitted and pos moves to its end.
      emit_match(pos - 1, P, PD);
      pending = false;
      pos = pos - 1 + P;
      c = 3;
    }
  }
};

}  // namespace

void ZopfliLZ77Greedy(const Zopflioptions* options, const unsigned char* in, size_t instart,
                      size_t inend, ZopfliLZ77Store* store) {
  // The store is marked packed even for an empty range, and it is appended to, not reset.
  store->packed = 1;
  if (instart >= inend) return;
  GreedyParser p{options, in, instart, inend, store, 0, 0, {}, {}, {}, {}, 0, 0};
  p.run();
}
