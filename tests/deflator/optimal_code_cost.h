#pragma once
// Oracle for code-length builders: the cost of an unrestricted optimal prefix
// code, by Huffman's merging, independent of any builder under test.
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

// The sum of all merged weights (= sum of count x length); a lone used symbol
// costs its count (one bit each), none costs 0.
template <typename Count>
uint64_t optimal_code_cost(const std::vector<Count>& counts) {
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> q;
  for (Count c : counts)
    if (c != 0) q.push(c);
  if (q.size() == 1) return q.top();
  uint64_t cost = 0;
  while (q.size() > 1) {
    const uint64_t a = q.top();
    q.pop();
    const uint64_t b = q.top();
    q.pop();
    cost += a + b;
    q.push(a + b);
  }
  return cost;
}
