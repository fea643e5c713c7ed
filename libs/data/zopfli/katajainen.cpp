// Length-limited Huffman code lengths by boundary package-merge. The leaf order
// (weight, then symbol) and the tie rule (a package wins a tie with a leaf)
// decide which of several optimal length sets comes out.
#include <algorithm>

#include "zopfli_internal.h"

namespace {

struct Node {
  uint64_t weight;
  uint32_t count;  // leaves taken up to and including this node's list
  int32_t tail;    // node of the previous list, -1 for none
};

struct Merger {
  std::vector<Node> pool;
  std::vector<uint64_t> leaves;  // sorted weights
  std::vector<int32_t> lists;    // two lookahead nodes per list
  uint32_t m;

  int32_t add(uint64_t w, uint32_t c, int32_t tail) {
    pool.push_back(Node{w, c, tail});
    return static_cast<int32_t>(pool.size() - 1);
  }

  void boundary(int k) {
    const int32_t last = lists[2 * k + 1];
    const uint32_t c = pool[last].count;
    int32_t node;
    if (k == 0) {
      if (c >= m) return;
      node = add(leaves[c], c + 1, -1);
    } else {
      const uint64_t s = pool[lists[2 * (k - 1)]].weight + pool[lists[2 * (k - 1) + 1]].weight;
      if (c < m && leaves[c] < s) {
        node = add(leaves[c], c + 1, pool[last].tail);
      } else {
        node = add(s, c, lists[2 * (k - 1) + 1]);
        boundary(k - 1);
        boundary(k - 1);
      }
    }
    lists[2 * k] = lists[2 * k + 1];
    lists[2 * k + 1] = node;
  }
};

}  // namespace

void ZopfliLimitedCodeLengths(const uint64_t* counts, int n, int maxbits, uint32_t* lengths) {
  std::vector<std::pair<uint64_t, int>> leaves;
  for (int i = 0; i < n; ++i) {
    lengths[i] = 0;
    if (counts[i]) leaves.emplace_back(counts[i], i);
  }
  const uint32_t m = static_cast<uint32_t>(leaves.size());
  if (m == 0) return;
  ZOPFLI_CHECK(maxbits < 32 && (uint64_t{1} << maxbits) >= m);
  if (m <= 2) {
    for (auto& l : leaves) lengths[l.second] = 1;
    return;
  }
  std::sort(leaves.begin(), leaves.end());
  if (static_cast<uint32_t>(maxbits) >= m) maxbits = static_cast<int>(m - 1);

  Merger g;
  g.m = m;
  g.leaves.resize(m);
  for (uint32_t i = 0; i < m; ++i) g.leaves[i] = leaves[i].first;
  g.pool.reserve(static_cast<size_t>(maxbits) * 2 * m + 4);
  const int32_t n0 = g.add(g.leaves[0], 1, -1);
  const int32_t n1 = g.add(g.leaves[1], 2, -1);
  g.lists.assign(2 * maxbits, 0);
  for (int k = 0; k < maxbits; ++k) {
    g.lists[2 * k] = n0;
    g.lists[2 * k + 1] = n1;
  }
  const int top = maxbits - 1;
  for (uint32_t i = 0; i < 2 * m - 5; ++i) g.boundary(top);
  // Final step on the last list: the same choice without refilling below.
  {
    const int32_t last = g.lists[2 * top + 1];
    const uint32_t c = g.pool[last].count;
    const uint64_t s = g.pool[g.lists[2 * (top - 1)]].weight + g.pool[g.lists[2 * (top - 1) + 1]].weight;
    int32_t node;
    if (c < m && g.leaves[c] < s) {
      node = g.add(g.leaves[c], c + 1, g.pool[last].tail);
    } else {
      node = g.add(s, c, g.lists[2 * (top - 1) + 1]);
    }
    g.lists[2 * top + 1] = node;
  }
  // Each node of the final chain adds one bit to the leaves it counts.
  std::vector<uint32_t> depth(m, 0);
  for (int32_t node = g.lists[2 * top + 1]; node >= 0; node = g.pool[node].tail) {
    for (uint32_t i = 0; i < g.pool[node].count; ++i) depth[i]++;
  }
  for (uint32_t i = 0; i < m; ++i) lengths[leaves[i].second] = depth[i];
}
