// Binary-tree match finder over the last 32,768 positions: each position is
// inserted as the root of its 3-byte hash bucket's tree, and the insertion walk
// reports every length that improves on the previous one.
#include <algorithm>
#include <cstring>

#include "zopfli_internal.h"

namespace {

constexpr uint32_t kWindowMask = 32767;

struct Crc32Table {
  uint32_t t[256];
};
constexpr Crc32Table make_crc_table() {
  Crc32Table c{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t v = n;
    for (int k = 0; k < 8; ++k) v = (v & 1) ? 0xEDB88320u ^ (v >> 1) : v >> 1;
    c.t[n] = v;
  }
  return c;
}
constexpr Crc32Table kCrc = make_crc_table();
static_assert(kCrc.t[1] == 0x77073096u, "CRC-32 byte table");

inline uint32_t finder_hash(const unsigned char* p) {
  return ((static_cast<uint32_t>(p[0]) << 8 | p[2]) ^ kCrc.t[p[1]]) & kWindowMask;
}

// Common length of a and b from k, up to limit (both have limit bytes).
inline uint32_t extend(const unsigned char* a, const unsigned char* b, uint32_t k, uint32_t limit) {
  while (k + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) return k + (__builtin_ctzll(x ^ y) >> 3);
    k += 8;
  }
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

inline void advance(ZopfliMatchFinder* f) {
  ++f->pos;
  f->cyclic_pos = (f->cyclic_pos + 1) & kWindowMask;
  ++f->buffer;
}

// Inserts the current position; with list, reports improving matches. known:
// a distance whose 258-byte match ends the walk without comparing.
uint32_t insert(ZopfliMatchFinder* f, uint16_t* list, uint32_t known) {
  const size_t avail = static_cast<size_t>(f->end - f->buffer);
  const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(avail, 258));
  const unsigned char* cur_p = f->buffer;
  const uint32_t h = finder_hash(cur_p);
  uint32_t cur = f->head[h];
  f->head[h] = f->pos;
  uint32_t* pl = &f->son[f->cyclic_pos * 2];
  uint32_t* pr = &f->son[f->cyclic_pos * 2 + 1];
  uint32_t len_left = 0, len_right = 0, best = 2, count = 0;
  for (;;) {
    const uint32_t delta = f->pos - cur;
    if (delta > kWindowMask) {
      *pl = 0;
      *pr = 0;
      break;
    }
    const uint32_t slot = (f->cyclic_pos - delta) & kWindowMask;
    const uint32_t* links = &f->son[slot * 2];
    if (known && delta == known) {
      if (list) {
        list[count++] = 258;
        list[count++] = static_cast<uint16_t>(delta);
      }
      *pl = links[0];
      *pr = links[1];
      break;
    }
    const unsigned char* m = cur_p - delta;
    uint32_t k = std::min(len_left, len_right);
    if (m[k] == cur_p[k]) k = extend(m, cur_p, k + 1, limit);
    if (k > best) {
      if (list) {
        list[count++] = static_cast<uint16_t>(k);
        list[count++] = static_cast<uint16_t>(delta);
      }
      best = k;
      if (k == limit) {
        *pl = links[0];
        *pr = links[1];
        break;
      }
    }
    if (m[k] < cur_p[k]) {
      *pl = cur;
      pl = &f->son[slot * 2 + 1];
      cur = *pl;
      len_left = k;
    } else {
      *pr = cur;
      pr = &f->son[slot * 2];
      cur = *pr;
      len_right = k;
    }
  }
  advance(f);
  return count;
}

// Places candidates below c that lie inside the run ending at c on c's side
// without comparing them. c (address m) matched k < r bytes of the current
// position, whose first r bytes are the run byte; a position t = c - j whose j
// bytes up to c are the run byte matches k + j < r bytes and, like c, differs
// from the current position where c's suffix continues: same side, no pair.
// *cur holds the next candidate (taken from c's side) and is advanced past
// the ones placed; *cell is the pending cell of that side.
inline void place_run_candidates(ZopfliMatchFinder* f, uint32_t c, const unsigned char* m, uint32_t k,
                                 uint32_t r, uint64_t run_word, const unsigned char* lowest, bool left,
                                 uint32_t** cell, uint32_t* cur, uint32_t* len) {
  // Bytes before c are read back to the lowest live position + 1 at most.
  const ptrdiff_t back = std::min<ptrdiff_t>(m - lowest - 8, static_cast<ptrdiff_t>(r - k));
  ptrdiff_t off = 0;
  while (off < back) {
    uint64_t w;
    std::memcpy(&w, m - off - 8, 8);
    if (w != run_word) break;
    off += 8;
  }
  if (off == 0) return;
  const uint32_t bound = c - std::min<uint32_t>(static_cast<uint32_t>(off), r - k - 1);
  // Tree links always point to older positions, so these stay below c.
  while (*cur >= bound && *cur < c) {
    const uint32_t slot = (f->cyclic_pos - (f->pos - *cur)) & kWindowMask;
    **cell = *cur;
    *cell = &f->son[slot * 2 + (left ? 1 : 0)];
    *cur = **cell;
    ++*len;
  }
}

}  // namespace

void ZopfliFinderInit(ZopfliMatchFinder* finder) {
  finder->block.assign(32768 + 65536, 0);
  finder->head = finder->block.data();
  finder->son = finder->head + 32768;
  finder->pos = 32768;
  finder->cyclic_pos = 0;
}

void ZopfliFinderFree(ZopfliMatchFinder* finder) {
  std::vector<uint32_t>().swap(finder->block);
  finder->head = finder->son = nullptr;
}

uint32_t ZopfliFinderMatches(ZopfliMatchFinder* finder, uint16_t* list) {
  if (finder->end - finder->buffer <= 2) return 0;
  return insert(finder, list, 0);
}

uint32_t ZopfliFinderRunMatches(ZopfliMatchFinder* finder, uint16_t* list) {
  ZopfliMatchFinder* f = finder;
  const unsigned char* cur_p = f->buffer;
  // Needs 259 bytes from here (no comparison is cut short by the end), the
  // previous position as the root of this position's tree (then the byte
  // before is an input byte), and that byte and three more of one value.
  if (f->end - cur_p < 259) return ZopfliFinderMatches(f, list);
  const uint32_t h = finder_hash(cur_p);
  const unsigned char b = cur_p[0];
  if (f->head[h] != f->pos - 1 || cur_p[-1] != b || cur_p[1] != b || cur_p[2] != b)
    return ZopfliFinderMatches(f, list);
  f->head[h] = f->pos;
  uint32_t* pl = &f->son[f->cyclic_pos * 2];
  uint32_t* pr = &f->son[f->cyclic_pos * 2 + 1];
  const uint32_t prev_slot = (f->cyclic_pos - 1) & kWindowMask;
  // The previous position matches exactly the run from here.
  const uint32_t r = extend(cur_p - 1, cur_p, 0, 258);
  list[0] = static_cast<uint16_t>(r);
  list[1] = 1;
  uint32_t count = 2;
  if (r == 258) {
    *pl = f->son[prev_slot * 2];
    *pr = f->son[prev_slot * 2 + 1];
    advance(f);
    return count;
  }
  uint32_t cur = f->pos - 1;
  uint32_t len_left = 0, len_right = 0;
  if (cur_p[r] > b) {
    *pl = cur;
    pl = &f->son[prev_slot * 2 + 1];
    cur = *pl;
    len_left = r;
  } else {
    *pr = cur;
    pr = &f->son[prev_slot * 2];
    cur = *pr;
    len_right = r;
  }
  uint32_t best = r;
  const unsigned char* lowest = cur_p - std::min<uint32_t>(f->pos - 32768, kWindowMask);
  const uint64_t run_word = 0x0101010101010101ull * b;
  for (;;) {
    const uint32_t delta = f->pos - cur;
    if (delta > kWindowMask) {
      *pl = 0;
      *pr = 0;
      break;
    }
    const uint32_t slot = (f->cyclic_pos - delta) & kWindowMask;
    const uint32_t* links = &f->son[slot * 2];
    const unsigned char* m = cur_p - delta;
    uint32_t k = std::min(len_left, len_right);
    if (m[k] == cur_p[k]) k = extend(m, cur_p, k + 1, 258);
    if (k > best) {
      list[count++] = static_cast<uint16_t>(k);
      list[count++] = static_cast<uint16_t>(delta);
      best = k;
      if (k == 258) {
        *pl = links[0];
        *pr = links[1];
        break;
      }
    }
    const uint32_t c = cur;
    if (m[k] < cur_p[k]) {
      *pl = cur;
      pl = &f->son[slot * 2 + 1];
      cur = *pl;
      len_left = k;
      if (k < r) place_run_candidates(f, c, m, k, r, run_word, lowest, true, &pl, &cur, &len_left);
    } else {
      *pr = cur;
      pr = &f->son[slot * 2];
      cur = *pr;
      len_right = k;
      if (k < r) place_run_candidates(f, c, m, k, r, run_word, lowest, false, &pr, &cur, &len_right);
    }
  }
  advance(f);
  return count;
}

uint32_t ZopfliFinderKnownMatches(ZopfliMatchFinder* finder, uint16_t* list, uint32_t distance) {
  if (finder->end - finder->buffer < 258) return ZopfliFinderMatches(finder, list);
  return insert(finder, list, distance);
}

void ZopfliFinderSkip(ZopfliMatchFinder* finder, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Too close to the end to hash: the position is passed over, never a candidate.
    if (finder->end - finder->buffer <= 2) {
      advance(finder);
      continue;
    }
    insert(finder, nullptr, 0);
  }
}

void ZopfliFinderSkipRun(ZopfliMatchFinder* finder, size_t n) {
  if (n == 0) return;
  if (finder->end - finder->buffer <= 2) {
    ZopfliFinderSkip(finder, n);
    return;
  }
  const uint32_t h = finder_hash(finder->buffer);
  for (size_t i = 0; i < n; ++i) {
    finder->head[h] = finder->pos;
    const uint32_t prev = (finder->cyclic_pos - 1) & kWindowMask;
    finder->son[finder->cyclic_pos * 2] = finder->son[prev * 2];
    finder->son[finder->cyclic_pos * 2 + 1] = finder->son[prev * 2 + 1];
    ++finder->pos;
    finder->cyclic_pos = (finder->cyclic_pos + 1) & kWindowMask;
  }
  finder->buffer += n;
}

void ZopfliFinderSkipLongRun(ZopfliMatchFinder* finder, size_t n) {
  if (n <= 32768 || finder->end - (finder->buffer + n - 1) <= 2) {
    ZopfliFinderSkipRun(finder, n);
    return;
  }
  // Every position left in the window would be one of this run's, reachable
  // only through its last: a finder holding that position alone finds the
  // same matches from here on.
  std::fill(finder->head, finder->head + 32768, 0u);
  finder->pos = 32768;
  finder->cyclic_pos = 0;
  finder->buffer += n - 1;
  insert(finder, nullptr, 0);
}

void ZopfliFinderClone(const ZopfliMatchFinder* finder, ZopfliMatchFinder* copy) {
  copy->block = finder->block;
  copy->head = copy->block.data();
  copy->son = copy->head + 32768;
  copy->pos = finder->pos;
  copy->cyclic_pos = finder->cyclic_pos;
  copy->buffer = finder->buffer;
  copy->end = nullptr;
}
