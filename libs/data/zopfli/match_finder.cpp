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

void ZopfliFinderClone(const ZopfliMatchFinder* finder, ZopfliMatchFinder* copy) {
  copy->block = finder->block;
  copy->head = copy->block.data();
  copy->son = copy->head + 32768;
  copy->pos = finder->pos;
  copy->cyclic_pos = finder->cyclic_pos;
  copy->buffer = finder->buffer;
  copy->end = nullptr;
}
