// Near-optimal parser: a binary-tree match finder fills a per-block match
// cache, then the block's literals and matches are chosen as the cheapest path
// under a bit-cost model refined over several passes.
#include "deflator_internal.h"
#include "memory_failures.h"

namespace deflator_detail {

namespace {

// Marks an empty head or child slot. It is the lowest value an int16_t can hold, so the `<=
// cutoff` tests treat an empty slot like a position that has left the window.
constexpr int32_t kEmpty = -32768;

// Both hashes multiply the loaded 3 or 4 bytes by kHashMultiplier and drop the low 16 bits of the
// 32-bit product.
inline uint32_t tree_hash3(const uint8_t* p) { return (load_u24(p) * kHashMultiplier) >> 16; }
inline uint32_t tree_hash4(const uint8_t* p) { return (load_u32(p) * kHashMultiplier) >> 16; }

// Match-finder state carried from one position to the next. Stored positions are offsets from
// in_base, which moves forward at each slide; next_h3 and next_h4 hold the hashes of the next
// position to insert, computed one call ahead.
struct TreeState {
  deflator_tree_finder* mf;
  const uint8_t* in_base;
  const uint8_t* slide_point;
  uint32_t next_h3;
  uint32_t next_h4;
};

void tree_init(TreeState* st, deflator_tree_finder* mf, const uint8_t* in, size_t in_nbytes) {
  st->mf = mf;
  st->in_base = in;
  // The first slide is due one window past the start, or at the end of a shorter input.
  st->slide_point = in + (in_nbytes < kWindowSize ? in_nbytes : kWindowSize);
  st->next_h3 = 0;
  st->next_h4 = 0;
  for (auto& bucket : mf->heads3) bucket[0] = bucket[1] = kEmpty;
  for (int16_t& e : mf->heads4) e = kEmpty;
  // children are always written before they are read
}

// Acts only when in_next lands exactly on slide_point, so it must be called at every position. The
// head and child tables go through deflator_slide_window and in_base becomes in_next, so later
// positions are counted from here.
inline void tree_slide_if_due(TreeState* st, const uint8_t* in_next, const uint8_t* in_end) {
  if (in_next != st->slide_point) return;
  deflator_slide_window(&st->mf->heads3[0][0], 2u << 16);
  deflator_slide_window(st->mf->heads4, 1u << 16);
  deflator_slide_window(&st->mf->children[0][0], 2 * kWindowSize);
  st->in_base = in_next;
  const size_t remaining = static_cast<size_t>(in_end - in_next);
  st->slide_point = in_next + (remaining < kWindowSize ? remaining : kWindowSize);
}

// Inserts in_next and, when `cache` is given, appends its matches there in
// increasing length (at most one per length). Needs max_len >= 5. Returns the
// longest length found, at least 3.
template <bool Record>
uint32_t tree_advance(TreeState* st, const uint8_t* in_next, uint32_t max_len, uint32_t nice_len, uint32_t depth,
                      deflator_match** cache) {
  deflator_tree_finder* mf = st->mf;
  const uint8_t* in_base = st->in_base;
  // Positions are offsets from in_base; a candidate at or below cutoff lies a full window or more
  // back and is ignored.
  const int32_t cur_pos = static_cast<int32_t>(in_next - in_base);
  const int32_t cutoff = cur_pos - static_cast<int32_t>(kWindowSize);
  // This position's hashes were computed by the previous call, so calls must come at consecutive
  // positions; the next position's hashes are computed now and their head slots prefetched.
  const uint32_t h3 = st->next_h3;
  const uint32_t h4 = st->next_h4;
  st->next_h3 = tree_hash3(in_next + 1);
  st->next_h4 = tree_hash4(in_next + 1);
  __builtin_prefetch(&mf->heads3[st->next_h3]);
  __builtin_prefetch(&mf->heads4[st->next_h4]);

  uint32_t best_len = 3;
  // Each heads3 bucket keeps the two latest positions with this hash: the new position is pushed
  // in front and the older one dropped. A hash hit is checked byte by byte, and only the first
  // real 3-byte match of the two is cached.
  const int32_t node3 = mf->heads3[h3][0];
  const int32_t node3b = mf->heads3[h3][1];
  mf->heads3[h3][0] = static_cast<int16_t>(cur_pos);
  mf->heads3[h3][1] = static_cast<int16_t>(node3);
  if (Record && node3 > cutoff) {
    const uint32_t seq3 = load_u24(in_next);
    if (load_u24(in_base + node3) == seq3) {
      **cache = {3, static_cast<uint16_t>(cur_pos - node3)};
      ++*cache;
    } else if (node3b > cutoff && load_u24(in_base + node3b) == seq3) {
      **cache = {3, static_cast<uint16_t>(cur_pos - node3b)};
      ++*cache;
    }
  }

  // heads4 holds the root of the binary tree for this 4-byte hash; the new position replaces it as
  // root.
  int32_t node = mf->heads4[h4];
  mf->heads4[h4] = static_cast<int16_t>(cur_pos);
  // These point to the slots still waiting for a node on each side: first the new node's own left
  // and right child, later a child slot inside the last node placed on that side.
  int16_t* pending_lt = &mf->children[cur_pos & (kWindowSize - 1)][0];
  int16_t* pending_gt = &mf->children[cur_pos & (kWindowSize - 1)][1];
  // With no usable tree the new root gets two empty subtrees.
  if (node <= cutoff) {
    *pending_lt = *pending_gt = kEmpty;
    return best_len;
  }

  // Each node divides the strings below it into smaller (left) and greater
  // (right); the new position becomes the root, its subtrees rebuilt from the
  // walk. Every node passed shares at least min(best_lt_len, best_gt_len) bytes.
  uint32_t best_lt_len = 0, best_gt_len = 0, len = 0;
  uint32_t depth_left = depth;
  for (;;) {
    const uint8_t* m = in_base + node;
    int16_t* kids = mf->children[node & (kWindowSize - 1)];
    // Bytes before len are known to be equal, so only byte len is compared before the match is
    // extended from len + 1, bounded by max_len.
    if (m[len] == in_next[len]) {
      len = deflator_extend_match(m, in_next, len + 1, max_len);
      // Only a length beyond every earlier one is cached, which keeps this position's cache
      // entries in increasing length.
      if (Record && len > best_len) {
        best_len = len;
        **cache = {static_cast<uint16_t>(len), static_cast<uint16_t>(cur_pos - node)};
        ++*cache;
      }
      // The new root takes over this node's children, so the node, which matches at least nice_len
      // bytes, drops out of the tree and the walk ends.
      if (len >= nice_len) {
        *pending_lt = kids[0];
        *pending_gt = kids[1];
        return best_len;
      }
    }
    // A node smaller than the new string joins its left subtree, and the walk goes on to that
    // node's right child, where greater strings lie. len falls to the shorter of the two side
    // lengths, the prefix every later node is sure to share.
    if (m[len] < in_next[len]) {
      *pending_lt = static_cast<int16_t>(node);
      pending_lt = &kids[1];
      node = *pending_lt;
      best_lt_len = len;
      if (best_gt_len < len) len = best_gt_len;
    } else {
      *pending_gt = static_cast<int16_t>(node);
      pending_gt = &kids[0];
      node = *pending_gt;
      best_gt_len = len;
      if (best_lt_len < len) len = best_lt_len;
    }
    // Out of window or out of search depth: both open slots are set empty so no old link is left
    // hanging.
    if (node <= cutoff || --depth_left == 0) {
      *pending_lt = *pending_gt = kEmpty;
      return best_len;
    }
  }
}

uint32_t default_literal_cost(unsigned) { return 66; }
uint32_t default_length_cost(unsigned len) { return 60 + 8u * kLengthExtraBits[kLengthSlot.slot[len]]; }
uint32_t default_offset_cost(unsigned slot) { return 39 + 8u * kOffsetExtraBits[slot]; }

// Moves a cost half the way toward its default: 100 toward 66 gives diff -34 and a new cost of 83.
inline void move_halfway(uint32_t* cost, uint32_t def) {
  const int32_t diff = static_cast<int32_t>(def) - static_cast<int32_t>(*cost);
  *cost = static_cast<uint32_t>(static_cast<int32_t>(*cost) + (diff >> 1));
}

// The first block starts from the defaults; each later block starts from the model the previous
// block left, pulled halfway back toward them.
void init_costs(deflator_cost_model* m, bool first_block) {
  for (unsigned b = 0; b < 256; b++) {
    if (first_block) m->literal[b] = default_literal_cost(b);
    else move_halfway(&m->literal[b], default_literal_cost(b));
  }
  for (unsigned len = kMinMatchLen; len <= kMaxMatchLen; len++) {
    if (first_block) m->length[len] = default_length_cost(len);
    else move_halfway(&m->length[len], default_length_cost(len));
  }
  for (unsigned s = 0; s < 30; s++) {
    if (first_block) m->offset_slot[s] = default_offset_cost(s);
    else move_halfway(&m->offset_slot[s], default_offset_cost(s));
  }
}

// Turns codeword lengths into costs at 8 units per bit. A symbol with length 0 is priced as 13
// bits (10 for an offset slot). Length symbols sit at 257 + slot, offset slots after the
// kNumLitlenSyms literal/length symbols.
void costs_from_codes(deflator_cost_model* m, const deflator_codes* codes) {
  for (unsigned b = 0; b < 256; b++) {
    const unsigned l = codes->lens[b];
    m->literal[b] = 8 * (l != 0 ? l : 13);
  }
  for (unsigned len = kMinMatchLen; len <= kMaxMatchLen; len++) {
    const unsigned slot = kLengthSlot.slot[len];
    const unsigned l = codes->lens[257 + slot];
    m->length[len] = 8 * ((l != 0 ? l : 13) + kLengthExtraBits[slot]);
  }
  for (unsigned s = 0; s < 30; s++) {
    const unsigned l = codes->lens[kNumLitlenSyms + s];
    m->offset_slot[s] = 8 * ((l != 0 ? l : 10) + kOffsetExtraBits[s]);
  }
}

// Cheapest path from every position to the block end, reading the cache
// backwards. A match is taken only when strictly cheaper, so on equal cost a
// literal beats a match and a shorter length a longer one.
void find_min_cost_path(deflator* c, size_t block_length, const deflator_match* cache_end) {
  deflator_path_node* nodes = c->near.path_nodes;
  const deflator_cost_model* m = &c->near.cost_model;
  nodes[block_length].cost_to_end = 0;
  // Each position's cache record is its matches followed by one trailer entry whose length field
  // counts those matches and whose offset field holds the literal byte; walking backwards, p lands
  // on the trailer first.
  const deflator_match* p = cache_end;
  for (size_t i = block_length; i-- > 0;) {
    --p;
    const unsigned num = p->length;
    const unsigned lit = p->offset;
    uint32_t best = m->literal[lit] + nodes[i + 1].cost_to_end;
    // The literal option is the starting choice; its item packs the byte above kItemLengthBits
    // with length 1, which tally_path reads as a literal.
    uint32_t item = (lit << kItemLengthBits) | 1;
    if (num != 0) {
      const deflator_match* match = p - num;
      // len runs on across matches, so each length is priced with the first match that reaches it:
      // matches {3, offset 10} and {7, offset 200} give length 3 at offset 10 and lengths 4 to 7
      // at offset 200.
      unsigned len = kMinMatchLen;
      for (; match != p; match++) {
        const unsigned offset = match->offset;
        const uint32_t offset_cost = m->offset_slot[c->offset_slot_of[offset]];
        for (; len <= match->length; len++) {
          const uint32_t cost = offset_cost + m->length[len] + nodes[i + len].cost_to_end;
          if (cost < best) {
            best = cost;
            item = (offset << kItemLengthBits) | len;
          }
        }
      }
      // Skips the matches just read so p reaches the previous position's trailer.
      p -= num;
    }
    nodes[i].cost_to_end = best;
    nodes[i].item = item;
  }
}

// Follows the chosen items forward from position 0, stepping by each item's length, and counts the
// literal, length and offset-slot symbols that path emits.
void tally_path(deflator* c, size_t block_length) {
  std::memset(c->block_freq, 0, sizeof(c->block_freq));
  const deflator_path_node* nodes = c->near.path_nodes;
  for (size_t i = 0; i < block_length;) {
    const uint32_t item = nodes[i].item;
    const unsigned len = item & ((1u << kItemLengthBits) - 1);
    if (len == 1) {
      c->block_freq[item >> kItemLengthBits]++;
    } else {
      c->block_freq[257 + kLengthSlot.slot[len]]++;
      c->block_freq[kNumLitlenSyms + c->offset_slot_of[item >> kItemLengthBits]]++;
    }
    i += len;
  }
}

void optimize_block(deflator* c, size_t block_length, const deflator_match* cache_end, bool first_block) {
  deflator_path_node* nodes = c->near.path_nodes;
  // No match may end beyond the block.
  const size_t last = block_length + kMaxMatchLen - 1 < kPathNodes - 1 ? block_length + kMaxMatchLen - 1
                                                                         : kPathNodes - 1;
  for (size_t i = block_length; i <= last; i++) nodes[i].cost_to_end = kInfiniteCost;
  init_costs(&c->near.cost_model, first_block);
  const uint32_t passes = c->near.optim_passes;
  // Each pass finds a path under the current model and counts its symbols; every pass but the last
  // then prices the next one from Huffman codes built on those counts, so block_freq ends as the
  // counts of the final path.
  for (uint32_t pass = 0; pass < passes; pass++) {
    find_min_cost_path(c, block_length, cache_end);
    tally_path(c, block_length);
    if (pass + 1 < passes) {
      deflator_make_codes(c->block_freq, &c->dyn_codes);
      costs_from_codes(&c->near.cost_model, &c->dyn_codes);
    }
  }
}

}  // namespace

size_t deflator_compress_near_optimal(deflator* c, const uint8_t* in, size_t in_nbytes, uint8_t* out,
                                      size_t out_avail) {
  deflator_bitstream os;
  deflator_init_output(&os, out, out_avail);
  TreeState st;
  tree_init(&st, &c->near.tree_finder, in, in_nbytes);
  const uint8_t* in_next = in;
  const uint8_t* const in_end = in + in_nbytes;
  uint32_t max_len = kMaxMatchLen;
  uint32_t nice_len = c->nice_length < kMaxMatchLen ? c->nice_length : kMaxMatchLen;
  const uint32_t depth = c->search_depth;
  deflator_match* const cache_begin = c->near.match_list;
  deflator_match* const cache_limit = cache_begin + kMatchCacheLength;
  bool first_block = true;
  do {
    // The file's result can no longer be written: its work ends here.
    if (memory_failure_noted_here()) return 0;
    const uint8_t* const block_begin = in_next;
    const size_t remaining = static_cast<size_t>(in_end - in_next);
    const uint8_t* const limit = in_next + (remaining < kMaxBlockLength ? remaining : kMaxBlockLength);
    deflator_match* cache = cache_begin;
    // Block statistics get one observation per literal or observed match: positions inside a match
    // of length 4 or more are skipped.
    const uint8_t* next_observation = in_next;
    deflator_reset_block_stats(&c->block_stats);
    do {
      tree_slide_if_due(&st, in_next, in_end);
      deflator_clamp_lengths(in_next, in_end, &max_len, &nice_len);
      deflator_match* const matches = cache;
      uint32_t best_len = 0;
      // Once max_len is below 5 positions are not inserted and get no matches, so they can only be
      // literals.
      if (max_len >= 5) best_len = tree_advance<true>(&st, in_next, max_len, nice_len, depth, &cache);
      if (in_next >= next_observation) {
        if (best_len >= 4) {
          deflator_observe_match(&c->block_stats, best_len);
          next_observation = in_next + best_len;
        } else {
          deflator_observe_literal(&c->block_stats, *in_next);
          next_observation = in_next + 1;
        }
      }
      const auto num_matches = static_cast<uint16_t>(cache - matches);
      *cache++ = {num_matches, *in_next};
      in_next++;
      // After a match of at least nice_len, the next best_len - 1 positions are still inserted so
      // later searches can find them, but each gets a trailer with zero matches, leaving only the
      // literal choice there.
      if (best_len >= 3 && best_len >= nice_len) {
        // Inside a long match: insert the positions but cache no matches.
        for (uint32_t k = best_len - 1; k > 0; k--) {
          tree_slide_if_due(&st, in_next, in_end);
          deflator_clamp_lengths(in_next, in_end, &max_len, &nice_len);
          if (max_len >= 5) tree_advance<false>(&st, in_next, max_len, nice_len, depth, nullptr);
          *cache++ = {0, *in_next};
          in_next++;
        }
      }
    } while (in_next < limit && cache < cache_limit &&
             !deflator_should_end_block(&c->block_stats, block_begin, in_next, in_end));

    const size_t block_length = static_cast<size_t>(in_next - block_begin);
    optimize_block(c, block_length, cache, first_block);
    deflator_flush_block(c, &os, block_begin, block_length, in_next == in_end, true);
    first_block = false;
  } while (in_next != in_end);
  return deflator_final_flush(&os);
}

}  // namespace deflator_detail
