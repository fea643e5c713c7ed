// Palette orderings: the order of a palette's entries is free, and a good
// order makes the index data compress better. Every method here only
// permutes the entries; none adds, drops or changes one.
#include "mirtpng.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kOpaqueBit = uint64_t{1} << 63;
constexpr unsigned kChainShift = 40;

struct Entry {
  uint8_t r, g, b, a;
};

Entry entry_at(const uint8_t* palette, size_t i) {
  return Entry{palette[4 * i], palette[4 * i + 1], palette[4 * i + 2], palette[4 * i + 3]};
}

// Luma and chroma of an entry on 0..255 each; clamped so that a rounding
// excess can never spill into the neighbouring key field.
uint64_t clamp_byte(double v) {
  if (v <= 0.0) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint64_t>(v);
}

uint64_t colour_key(const Entry& e) {
  const double r = e.r, g = e.g, b = e.b;
  const uint64_t y = clamp_byte(0.299 * r + 0.587 * g + 0.114 * b);
  const uint64_t u = clamp_byte((-0.14713 * r - 0.28886 * g + 0.436 * b + 111.18) * 1.146788990825688);
  const uint64_t v = clamp_byte((0.615 * r - 0.51499 * g - 0.10001 * b + 156.825) * 0.8130081300813008);
  return (y << 32) | (u << 24) | (v << 16);
}

// Keys: low byte = position before ordering, so every key is unique and the
// sorted keys always name a permutation.
std::vector<uint64_t> base_keys(const uint8_t* palette, size_t n, const MirtPNGPaletteOrder& order) {
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const Entry e = entry_at(palette, i);
    uint64_t k = i;
    if (order.index_keys == 0) k |= colour_key(e);
    if (order.variant == 0 && e.a == 255) k |= kOpaqueBit;
    if (order.variant == 0 || order.variant == 2) k |= uint64_t{e.a} << 8;
    keys[i] = k;
  }
  return keys;
}

std::vector<uint64_t> opacity_keys(const uint8_t* palette, size_t n) {
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = i | (palette[4 * i + 3] == 255 ? kOpaqueBit : 0);
  return keys;
}

// Sorts the keys and rewrites the palette in key order.
void apply_keys(uint8_t* palette, size_t n, std::vector<uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  std::vector<uint8_t> old(palette, palette + 4 * n);
  for (size_t k = 0; k < n; ++k) {
    const size_t src = static_cast<size_t>(keys[k] & 0xFF);
    std::memcpy(palette + 4 * k, old.data() + 4 * src, 4);
  }
}

int64_t sq(int v) { return int64_t{v} * v; }

// Greedy chain: position 0 holds `start`; each next position takes the
// remaining entry nearest to the one just placed (first in current order on
// ties). The chain position lands in bits 40-62 of each entry's key.
template <class Distance>
void chain_keys(const uint8_t* palette, size_t n, size_t start, std::vector<uint64_t>& keys, Distance dist) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::swap(order[0], order[start]);
  for (size_t p = 1; p < n; ++p) {
    const Entry last = entry_at(palette, order[p - 1]);
    size_t best = p;
    uint64_t best_d = dist(last, entry_at(palette, order[p]));
    for (size_t q = p + 1; q < n; ++q) {
      const uint64_t d = dist(last, entry_at(palette, order[q]));
      if (d < best_d) {
        best_d = d;
        best = q;
      }
    }
    std::swap(order[p], order[best]);
  }
  for (size_t p = 0; p < n; ++p) keys[order[p]] |= uint64_t{p} << kChainShift;
}

void order_by_walk(uint8_t* palette, size_t n, unsigned method, uint64_t pixels) {
  Entry ref{255, 255, 255, static_cast<uint8_t>(pixels >= 1638401 ? 255 : 0)};
  for (size_t p = 0; p < n; ++p) {
    size_t best = p;
    uint32_t best_m = 0;
    for (size_t q = p; q < n; ++q) {
      const Entry c = entry_at(palette, q);
      const double da2 = static_cast<double>(sq(int{c.a} - ref.a));
      const double dr2 = static_cast<double>(sq(int{c.r} - ref.r));
      const double dg2 = static_cast<double>(sq(int{c.g} - ref.g));
      const double db2 = static_cast<double>(sq(int{c.b} - ref.b));
      double m = 0;
      switch (method) {
        case LPO_LUMA_WALK_1: m = 0.1 * c.b + 0.5 * c.g + (16.0 * da2 + c.r); break;
        case LPO_WEIGHTED_CHAIN_1:
          m = static_cast<double>(static_cast<uint32_t>(0.2 * dr2 + static_cast<double>(static_cast<uint32_t>(db2 + 0.8 * dg2)))) +
              12.0 * da2;
          break;
        case LPO_LUMA_WALK_2: m = 0.1 * c.b + 0.8 * c.g + (0.6 * c.r + da2); break;
        case LPO_WEIGHTED_CHAIN_2: {
          const double inner = static_cast<double>(static_cast<uint32_t>(0.3 * db2));
          const double mid = static_cast<double>(static_cast<uint32_t>(0.2 * dg2 + inner));
          m = static_cast<double>(static_cast<uint32_t>(0.5 * dr2 + mid)) + 12.0 * da2;
          break;
        }
        default: m = 0.1 * c.b + 0.7 * c.g + (0.7 * c.r + da2); break;
      }
      const uint32_t mv = static_cast<uint32_t>(m);
      if (q == p || mv < best_m) {
        best_m = mv;
        best = q;
      }
    }
    if (best != p) {
      uint8_t tmp[4];
      std::memcpy(tmp, palette + 4 * p, 4);
      std::memcpy(palette + 4 * p, palette + 4 * best, 4);
      std::memcpy(palette + 4 * best, tmp, 4);
    }
    ref = entry_at(palette, p);
  }
}

uint32_t rgba_word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

void mirtpng_order_palette_by_adjacency(const uint8_t* pixels, const uint8_t* palette, unsigned n,
                                        uint8_t* out_palette, unsigned w, unsigned h, unsigned mode) {
  if (n > 256) n = 256;
  std::memmove(out_palette, palette, 4 * size_t{n});
  if (n < 2) return;

  // Sorted copy of the palette words with their indices, for the lookup.
  std::vector<std::pair<uint32_t, uint32_t>> sorted(n);
  for (unsigned i = 0; i < n; ++i) sorted[i] = {rgba_word(palette + 4 * i), i};
  std::sort(sorted.begin(), sorted.end());
  constexpr int64_t kNone = -1;
  auto lookup = [&](uint32_t word) -> int64_t {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(word, uint32_t{0}));
    if (it == sorted.end() || it->first != word) return kNone;
    return it->second;
  };

  // Counts for every pair of touching entries; 64 bits so that no image size
  // can wrap them. A pixel outside the palette counts for nothing.
  std::vector<uint64_t> m(size_t{n} * n, 0);
  auto at = [&](size_t a, size_t b) -> uint64_t& { return m[a * n + b]; };
  std::vector<int64_t> above(w, kNone), row(w, kNone);
  uint32_t last_word = 0;
  int64_t last_index = kNone;
  bool have_last = false;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* line = pixels + 4 * size_t{w} * y;
    for (size_t x = 0; x < w; ++x) {
      const uint32_t word = rgba_word(line + 4 * x);
      if (!have_last || word != last_word) {
        last_word = word;
        last_index = lookup(word);
        have_last = true;
      }
      const int64_t f = last_index;
      row[x] = f;
      if (f == kNone) continue;
      const int64_t l = x > 0 ? row[x - 1] : kNone;
      const int64_t t = y > 0 ? above[x] : kNone;
      const bool use_l = l != kNone && l != f;
      const bool use_t = t != kNone && t != f;
      if (mode == 1) {
        if (use_t) ++at(f, t), ++at(t, f);
      } else if (mode == 2) {
        if (use_l) ++at(f, l), ++at(l, f);
      } else {
        if (use_l) at(f, l) += 1, at(l, f) += 2;
        if (use_t) at(f, t) += 1, at(t, f) += 2;
        if (use_l && use_t) at(l, f) += 1, at(t, f) += 1;
      }
    }
    std::swap(above, row);
  }

  size_t g = 0;
  uint64_t best_sum = 0;
  for (size_t a = 0; a < n; ++a) {
    uint64_t s = 0;
    for (size_t b = 0; b < n; ++b) s += at(a, b);
    if (s > best_sum) best_sum = s, g = a;
  }
  // No two different entries ever touch: there is nothing to order by, and
  // no pair to start the ring with, so the order stays as it was.
  if (best_sum == 0) return;
  size_t s = g == 0 ? 1 : 0;
  for (size_t b = 0; b < n; ++b)
    if (b != g && at(g, b) > at(g, s)) s = b;

  // The ring grows at both ends; it holds n entries at most, so a buffer of
  // 2n with the start in the middle never overflows either way.
  std::vector<size_t> ring(2 * size_t{n});
  size_t front = n, back = n;
  ring[back++] = g;
  ring[back++] = s;
  std::vector<size_t> list;
  std::vector<uint64_t> weight;
  for (size_t c = 0; c < n; ++c) {
    if (c == g || c == s) continue;
    list.push_back(c);
    weight.push_back(at(c, g) + at(c, s));
  }
  while (!list.empty()) {
    size_t k = 0;
    for (size_t i = 1; i < list.size(); ++i)
      if (weight[i] > weight[k]) k = i;
    const size_t u = list[k];
    list[k] = list.back();
    weight[k] = weight.back();
    list.pop_back();
    weight.pop_back();
    const int64_t len = static_cast<int64_t>(back - front);
    int64_t side = 0;
    for (int64_t wpos = 0; wpos < len; ++wpos)
      side += ((len - 1) - 2 * wpos) * static_cast<int64_t>(at(u, ring[front + static_cast<size_t>(wpos)]));
    if (side > 0)
      ring[--front] = u;
    else
      ring[back++] = u;
    for (size_t i = 0; i < list.size(); ++i) weight[i] += at(u, list[i]);
  }
  for (size_t k = 0; k < n; ++k) std::memcpy(out_palette + 4 * k, palette + 4 * ring[front + k], 4);
}

void mirtpng_order_palette(uint8_t* palette, size_t n, const uint8_t* pixels, unsigned w, unsigned h,
                           MirtPNGPaletteOrder order) {
  if (n > 256) n = 256;
  if (n < 2) return;
  const uint64_t pixel_count = uint64_t{w} * h;
  switch (order.method) {
    case LPO_KEEP: return;
    case LPO_SORT: {
      std::vector<uint64_t> keys = base_keys(palette, n, order);
      for (size_t i = 0; i < n; ++i) {
        if (order.descending == 1) keys[i] ^= 0x7FFFFFFFFFFFFF00ull;
        keys[i] |= uint64_t{palette[4 * i + 3]} << 8;
      }
      apply_keys(palette, n, keys);
      return;
    }
    case LPO_NEAREST_CHAIN: {
      std::vector<uint64_t> keys = opacity_keys(palette, n);
      chain_keys(palette, n, 0, keys, [](const Entry& a, const Entry& b) {
        return static_cast<uint64_t>(sq(a.r - b.r) + sq(a.g - b.g) + sq(a.b - b.b) + sq(a.a - b.a));
      });
      apply_keys(palette, n, keys);
      return;
    }
    case LPO_CHAIN_LUMA:
    case LPO_CHAIN_PLAIN: {
      std::vector<uint64_t> keys = base_keys(palette, n, order);
      size_t start = 0;
      for (size_t i = 1; i < n; ++i) {
        const uint64_t ki = keys[i] & ~kOpaqueBit, ks = keys[start] & ~kOpaqueBit;
        if (order.descending == 1 ? ki > ks : ki < ks) start = i;
      }
      const uint64_t alpha_weight = (order.variant == 0 || order.variant == 2) ? 2 : 1;
      const bool luma = order.method == LPO_CHAIN_LUMA && pixel_count > 70000;
      chain_keys(palette, n, start, keys, [&](const Entry& a, const Entry& b) {
        const int64_t dr = sq(a.r - b.r), dg = sq(a.g - b.g), db = sq(a.b - b.b);
        const uint64_t d = luma ? static_cast<uint64_t>(0.299 * static_cast<double>(dr) + 0.587 * static_cast<double>(dg) +
                                                        0.114 * static_cast<double>(db))
                                : static_cast<uint64_t>(dr + dg + db);
        return alpha_weight * static_cast<uint64_t>(sq(a.a - b.a)) + d;
      });
      apply_keys(palette, n, keys);
      return;
    }
    case LPO_ALPHA_SPLIT: apply_keys(palette, n, opacity_keys(palette, n)); return;
    case LPO_LUMA_WALK_1:
    case LPO_WEIGHTED_CHAIN_1:
    case LPO_LUMA_WALK_2:
    case LPO_WEIGHTED_CHAIN_2:
    case LPO_LUMA_WALK_3:
      // The walks' start depends on the pixel count taken as a 32-bit product.
      order_by_walk(palette, n, order.method, static_cast<uint32_t>(pixel_count));
      return;
    case LPO_ADJACENCY:
    case LPO_ADJACENCY_ABOVE:
    case LPO_ADJACENCY_LEFT: {
      if (!pixels) return;
      std::vector<uint8_t> out(4 * n);
      mirtpng_order_palette_by_adjacency(pixels, palette, static_cast<unsigned>(n), out.data(), w, h,
                                         order.method - LPO_ADJACENCY);
      std::memcpy(palette, out.data(), 4 * n);
      return;
    }
    default: apply_keys(palette, n, base_keys(palette, n, order)); return;
  }
}
