#pragma once
// Maps an RGBA colour to a small integer index. A 16-way tree of depth 8: at
// level k the child is chosen by bit k (least significant first) of red,
// green, blue and alpha. Nodes live in one vector, so releasing is one free.
#include <cstdint>
#include <vector>

namespace mirtpng_internal {

class ColorTree {
public:
    ColorTree() { nodes_.reserve(64); nodes_.push_back(Node{}); }

    // -1 when the colour is not in the tree.
    int get(uint8_t r, uint8_t g, uint8_t b, uint8_t a) const
    {
        int32_t n = 0;
        for (int k = 0; k < 8; ++k) {
            n = nodes_[size_t(n)].child[child_of(r, g, b, a, k)];
            if (n < 0) return -1;
        }
        return nodes_[size_t(n)].index;
    }

    bool has(uint8_t r, uint8_t g, uint8_t b, uint8_t a) const { return get(r, g, b, a) >= 0; }

    // Adds the colour or replaces its index. May throw std::bad_alloc.
    void add(uint8_t r, uint8_t g, uint8_t b, uint8_t a, int index)
    {
        int32_t n = 0;
        for (int k = 0; k < 8; ++k) {
            int c = child_of(r, g, b, a, k);
            int32_t next = nodes_[size_t(n)].child[c];
            if (next < 0) {
                next = int32_t(nodes_.size());
                nodes_.push_back(Node{});
                nodes_[size_t(n)].child[c] = next;
            }
            n = next;
        }
        nodes_[size_t(n)].index = index;
    }

private:
    struct Node {
        int32_t child[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
        int32_t index = -1;
    };

    static int child_of(uint8_t r, uint8_t g, uint8_t b, uint8_t a, int k)
    {
        return (((r >> k) & 1) << 3) | (((g >> k) & 1) << 2) | (((b >> k) & 1) << 1) | ((a >> k) & 1);
    }

    std::vector<Node> nodes_;
};

} // namespace mirtpng_internal
