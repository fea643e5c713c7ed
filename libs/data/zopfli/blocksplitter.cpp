// Block splitting: cuts a range at the symbol positions that minimise the
// estimated size of the two halves, longest splittable block first.
#include <algorithm>

#include "zopfli_internal.h"

namespace {

// Per-range cache for split_cost: whole_ll/whole_d count every symbol of [lstart, lend) and
// half_ll/half_d count [lstart, mid), so together with the empty histogram at lstart there are
// three known boundaries, and any left part is reached by counting at most about a quarter of the
// range.
struct SplitContext {
  const ZopfliLZ77Store* store;
  size_t lstart, lend, mid;
  uint64_t whole_ll[288], whole_d[32];
  uint64_t half_ll[288], half_d[32];  // [lstart, mid)
  int effort;
};

// Adds sign to each symbol's bin over [a, b). A sign of -1 wraps to the all-ones uint64_t, so it
// subtracts exactly as long as those symbols were counted in before. Packed entries keep the
// literal/length symbol in the low 9 bits and the distance symbol plus one in dists (0 for a
// literal); plain entries keep the byte, or the raw length and distance, which are mapped to
// symbols here.
void count_range(const SplitContext& c, size_t a, size_t b, uint64_t* ll, uint64_t* d, int sign) {
  const ZopfliLZ77Store& s = *c.store;
  for (size_t i = a; i < b; ++i) {
    const uint16_t v = s.litlens[i];
    const uint16_t w = s.dists[i];
    if (s.packed) {
      ll[v & 511] += static_cast<uint64_t>(sign);
      if (w) d[w - 1] += static_cast<uint64_t>(sign);
    } else if (w == 0) {
      ll[v] += static_cast<uint64_t>(sign);
    } else {
      ll[ZopfliLengthSymbol(v)] += static_cast<uint64_t>(sign);
      d[ZopfliDistanceSymbol(w)] += static_cast<uint64_t>(sign);
    }
  }
}

double histogram_cost(uint64_t* ll, uint64_t* d, int effort) {
  // This writes the end-of-block count into the caller's array, which is why split_cost always
  // hands over copies; the result adds the tree bits and 3 header bits to the estimated data bits.
  ll[256] = 1;
  uint32_t ll_len[288], d_len[32];
  const double data = ZopfliDynamicEstimate(ll, d, ll_len, d_len);
  int combo;
  return data + ZopfliTreeSize(ll_len, d_len, effort, &combo) + 3;
}

// Estimated bits of [lstart, q) and [q, lend) as two blocks; q = lend is one block.
double split_cost(const SplitContext& c, size_t q) {
  uint64_t ll[288], d[32];
  if (q >= c.lend) {
    // The totals are copied because histogram_cost writes ll[256], and the cached totals must stay
    // unchanged.
    std::copy(c.whole_ll, c.whole_ll + 288, ll);
    std::copy(c.whole_d, c.whole_d + 32, d);
    return histogram_cost(ll, d, c.effort);
  }
  // Left histogram from the nearest cached boundary.
  std::fill(ll, ll + 288, 0);
  std::fill(d, d + 32, 0);
  if (q <= c.mid) {
    // Example with lstart 0, mid 500 and lend 1000: q 200 counts [0, 200) forward, q 300 copies
    // the half and takes back [300, 500), q 600 adds [500, 600) to the half, and q 900 counts
    // [900, 1000) and subtracts it from the whole.
    if (q - c.lstart <= c.mid - q) {
      count_range(c, c.lstart, q, ll, d, 1);
    } else {
      std::copy(c.half_ll, c.half_ll + 288, ll);
      std::copy(c.half_d, c.half_d + 32, d);
      count_range(c, q, c.mid, ll, d, -1);
    }
  } else if (q - c.mid <= c.lend - q) {
    std::copy(c.half_ll, c.half_ll + 288, ll);
    std::copy(c.half_d, c.half_d + 32, d);
    count_range(c, c.mid, q, ll, d, 1);
  } else {
    uint64_t rl[288] = {0}, rd[32] = {0};
    count_range(c, q, c.lend, rl, rd, 1);
    for (int i = 0; i < 288; ++i) ll[i] = c.whole_ll[i] - rl[i];
    for (int i = 0; i < 32; ++i) d[i] = c.whole_d[i] - rd[i];
  }
  uint64_t rll[288], rd2[32];
  // The right part is always the whole minus the left, so each q costs two estimates but only one
  // partial count.
  for (int i = 0; i < 288; ++i) rll[i] = c.whole_ll[i] - ll[i];
  for (int i = 0; i < 32; ++i) rd2[i] = c.whole_d[i] - d[i];
  return histogram_cost(ll, d, c.effort) + histogram_cost(rll, rd2, c.effort);
}

}  // namespace

// Best split symbol in [start, end) of the context range, or start for none.
static size_t ZopfliFindSplitPoint(const SplitContext& ctx, size_t start, size_t end,
                                   const Zopflioptions* options) {
  // u is the number of evenly spaced candidates per round. When u is not below the range width,
  // the narrowing is skipped and only the scan below can pick a point.
  const size_t u = options->split_points;
  size_t n = end - start, s = start, e = end;
  double best = 1e30;
  size_t position = start;
  bool scan = true;
  if (u < n) {
    double lastbest = 1e30;
    size_t prevpos = start;
    const size_t n0 = n;
    bool first_round = true;
    std::vector<size_t> p(u);
    std::vector<double> v(u);
    for (;;) {
      // Example: start 1, end 1001 and u 9 give step 100 and candidates 101..901; if 401 wins, the
      // next round covers [301, 501), the winner's neighbours.
      const size_t step = n / (u + 1);
      for (size_t i = 0; i < u; ++i) {
        p[i] = s + step * (i + 1);
        // A candidate that lands on the last round's winner reuses its cost instead of recomputing
        // it.
        if (p[i] == prevpos && !first_round) {
          v[i] = lastbest;
        } else if (u == 3 && !first_round && i == 1) {
          v[i] = lastbest;
        } else {
          v[i] = split_cost(ctx, p[i]);
        }
      }
      size_t bi = 0;
      for (size_t i = 1; i < u; ++i)
        if (v[i] < v[bi]) bi = i;
      // A round whose best is worse than the last round's ends the search on the previous winner,
      // with no scan; an equal cost keeps narrowing.
      if (v[bi] > lastbest) {
        best = v[bi];
        position = prevpos;
        scan = false;
        break;
      }
      const size_t ns = bi > 0 ? p[bi - 1] : s;
      const size_t ne = bi + 1 < u ? p[bi + 1] : e;
      position = p[bi];
      prevpos = position;
      lastbest = v[bi];
      best = v[bi];
      s = ns;
      e = ne;
      n = e - s;
      first_round = false;
      if (u >= n) break;
      // Only with u 3: once a range longer than 600 has shrunk to a hundredth of its width, the
      // current winner is kept without a scan.
      if (u == 3 && n0 > 600 && n <= n0 / 100) {
        scan = false;
        break;
      }
    }
  }
  // The exhaustive scan of the remaining [s, s + n) runs only when iterations exceed 50; otherwise
  // the narrowed winner stands.
  if (scan && options->iterations > 50 && n > 0) {
    for (size_t q = s; q < s + n; ++q) {
      const double c = split_cost(ctx, q);
      if (c < best) {
        best = c;
        position = q;
      }
    }
  }
  const double unsplit = split_cost(ctx, ctx.lend);
  // A tie with the unsplit cost also counts as no split, and returning start tells the caller that
  // nothing was found.
  if (best >= unsplit) return start;
  return position;
}

void ZopfliBlockSplit(const Zopflioptions* options, const unsigned char* in, size_t instart,
                      size_t inend, std::vector<uint64_t>* splitpoints,
                      std::vector<ZopfliSymbolStats>* stats, int mode, ZopfliLZ77Store* store) {
  ZopfliLZ77Store local;
  ZopfliLZ77Store* seq;
  // Bit 2 of mode reuses the caller's store; otherwise a greedy parse of the bytes seeds the
  // split.
  if (mode & 2) {
    seq = store;
  } else {
    ZopfliLZ77Greedy(options, in, instart, inend, &local);
    seq = &local;
  }
  ZopfliSymbolStats st;
  // With too few bytes or symbols there is one statistics record and no split point, and the store
  // is released even when it belongs to the caller.
  if (inend - instart < options->min_split_bytes || seq->size < options->min_split_symbols) {
    ZopfliStoreStatistics(seq, &st);
    stats->push_back(st);
    ZopfliStoreRelease(seq);
    return;
  }
  const size_t size = seq->size;
  // done[i] marks a block starting at symbol i that was already searched without finding a split,
  // so that block is not chosen again.
  std::vector<uint8_t> done(size, 0);
  std::vector<size_t> points;  // ascending symbol indices
  SplitContext ctx;
  ctx.store = seq;
  ctx.effort = static_cast<int>(options->tree_search & 2);
  size_t lstart = 0, lend = size;
  for (;;) {
    ZopfliStopOnShortage();
    ZOPFLI_CHECK(lstart < lend);
    ctx.lstart = lstart;
    ctx.lend = lend;
    // mid sits at or above the middle: lstart 0 and lend 7 give mid 4.
    ctx.mid = lend - (lend - lstart) / 2;
    std::fill(ctx.whole_ll, ctx.whole_ll + 288, 0);
    std::fill(ctx.whole_d, ctx.whole_d + 32, 0);
    std::fill(ctx.half_ll, ctx.half_ll + 288, 0);
    std::fill(ctx.half_d, ctx.half_d + 32, 0);
    count_range(ctx, lstart, ctx.mid, ctx.half_ll, ctx.half_d, 1);
    std::copy(ctx.half_ll, ctx.half_ll + 288, ctx.whole_ll);
    std::copy(ctx.half_d, ctx.half_d + 32, ctx.whole_d);
    count_range(ctx, ctx.mid, lend, ctx.whole_ll, ctx.whole_d, 1);
    // The search starts at lstart + 1, so the left block is never empty.
    const size_t llpos = ZopfliFindSplitPoint(ctx, lstart + 1, lend, options);
    ZOPFLI_CHECK(llpos > lstart && llpos <= lend);
    // Either bound means no useful split. A new point is inserted in sorted order, which keeps
    // points ascending for the block walk and the conversion below.
    if (llpos == lstart + 1 || llpos == lend) {
      done[lstart] = 1;
    } else {
      points.insert(std::upper_bound(points.begin(), points.end(), llpos), llpos);
    }
    // First longest block whose start is not done.
    bool found = false;
    size_t longest = 0;
    for (size_t i = 0; i <= points.size(); ++i) {
      const size_t bs = i == 0 ? 0 : points[i - 1];
      const size_t be = i == points.size() ? size - 1 : points[i];
      // The strict > keeps the first of several equally long blocks.
      if (be > bs && !done[bs] && be - bs > longest) {
        longest = be - bs;
        lstart = bs;
        lend = be;
        found = true;
      }
    }
    // The loop stops when no block is left to search or the longest one is shorter than
    // min_split_symbols.
    if (!found || lend - lstart < options->min_split_symbols) break;
  }
  // Symbol points to byte offsets, with one statistics record per block.
  size_t pos = instart, prev = 0, next = 0;
  // Entry lengths are summed as the walk goes, so each split point's byte offset is where the
  // symbol that starts its block begins.
  for (size_t i = 0; i < size; ++i) {
    if (next < points.size() && i == points[next]) {
      ZopfliStoreRangeStatistics(seq, prev, i, &st);
      stats->push_back(st);
      splitpoints->push_back(pos);
      prev = i;
      ++next;
    }
    pos += ZopfliStoreEntryLength(*seq, i);
  }
  // This checks that every point was met and that the entries cover exactly [instart, inend).
  ZOPFLI_CHECK(next == points.size() && pos == inend);
  ZopfliStoreRangeStatistics(seq, prev, size, &st);
  stats->push_back(st);
  ZopfliStoreRelease(seq);
}
