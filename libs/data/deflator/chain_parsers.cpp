// Hash-chain match finder, the greedy, lazy and literals-only parsers, and the
// block-split heuristic they share with the near-optimal parser.
#include "deflator_internal.h"
#include "memory_failures.h"

#include <emmintrin.h>

#include <cstddef>

namespace deflator_detail {

// Subtracting 32768 with saturation keeps each live position on the same byte after the base moves
// up a window: 100 becomes -32668, while 0 and below become -32768, the empty mark. The scalar
// tail matches the SIMD loop.
void deflator_slide_window(int16_t* table, size_t count) {
  const __m128i minus_window = _mm_set1_epi16(-32768);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i* p = reinterpret_cast<__m128i*>(table + i);
    _mm_storeu_si128(p, _mm_adds_epi16(_mm_loadu_si128(p), minus_window));
  }
  for (; i < count; i++) table[i] = static_cast<int16_t>(table[i] > 0 ? table[i] - 32768 : -32768);
}

void deflator_reset_block_stats(deflator_block_stats* s) { std::memset(s, 0, sizeof(*s)); }

// Compares recent observation fractions with the block's without dividing: delta sums |new_obs *
// total_count - obs * new_count|. The first call has no block counts yet and only folds the new
// ones in.
bool deflator_block_check(deflator_block_stats* s, uint32_t block_length) {
  if (s->total_count > 0) {
    uint32_t delta = 0;
    // For a block of 40,960 bytes the length term is 10 * total_count, so the block ends once
    // delta reaches 190 * total_count.
    for (unsigned i = 0; i < kNumObservationTypes; i++) {
      const uint32_t expected = s->obs[i] * s->new_count;
      const uint32_t actual = s->new_obs[i] * s->total_count;
      delta += actual > expected ? actual - expected : expected - actual;
    }
    // Recent statistics that differ enough from the block's so far end it;
    // longer blocks need less difference.
    if (delta + (block_length / 4096) * s->total_count >= 200 * s->total_count) return true;
  }
  for (unsigned i = 0; i < kNumObservationTypes; i++) {
    s->obs[i] += s->new_obs[i];
    s->new_obs[i] = 0;
  }
  s->total_count += s->new_count;
  s->new_count = 0;
  return false;
}

namespace {

// A slide also saturates to this value, and every cutoff is at least -32768, so an empty entry
// always ends a chain walk.
constexpr int32_t kEmpty = -32768;

// The top 15 and 16 bits of the product index heads3 (2^15 entries) and heads4 (2^16 entries).
inline uint32_t chain_hash3(const uint8_t* p) { return (load_u24(p) * kHashMultiplier) >> 17; }
inline uint32_t chain_hash4(const uint8_t* p) { return (load_u32(p) * kHashMultiplier) >> 16; }

// next_h3 and next_h4 are computed one position ahead so their buckets can be prefetched before
// the insert.
struct ChainState {
  deflator_chain_finder* mf;
  const uint8_t* in_base;  // positions are relative to this
  uint32_t next_h3;        // hashes of the position about to be inserted
  uint32_t next_h4;
};

void chain_init(ChainState* st, deflator_chain_finder* mf, const uint8_t* in) {
  st->mf = mf;
  st->in_base = in;
  st->next_h3 = 0;  // the first position of a call is filed under bucket 0
  st->next_h4 = 0;
  // Positions restart at each call's input, so no entry may carry over from an earlier call.
  for (int16_t& e : mf->heads3) e = kEmpty;
  for (int16_t& e : mf->heads4) e = kEmpty;
  for (int16_t& e : mf->next) e = kEmpty;
}

// Positions stay below 32768 to fit int16: reaching it slides all three tables and moves in_base
// up one window, giving position 0.
inline uint32_t chain_cur_pos(ChainState* st, const uint8_t* in_next) {
  uint32_t cur_pos = static_cast<uint32_t>(in_next - st->in_base);
  if (cur_pos == kWindowSize) {
    deflator_slide_window(st->mf->heads3, 1u << 15);
    deflator_slide_window(st->mf->heads4, 1u << 16);
    deflator_slide_window(st->mf->next, kWindowSize);
    st->in_base += kWindowSize;
    cur_pos = 0;
  }
  return cur_pos;
}

// Longest match at in_next that beats best_len; its offset goes to *offset.
// Only offsets up to 32767 are found. Needs max_len >= 5 to touch the tables,
// which also keeps every 4-byte load inside the input.
uint32_t chain_longest_match(ChainState* st, const uint8_t* in_next, uint32_t best_len, uint32_t max_len,
                             uint32_t nice_len, uint32_t depth, uint32_t* offset) {
  const uint32_t cur_pos = chain_cur_pos(st, in_next);
  if (max_len < 5) return best_len;
  deflator_chain_finder* mf = st->mf;
  const uint8_t* in_base = st->in_base;
  // Nodes at or below cutoff are empty or too far back: at cur_pos 100 the cutoff is -32668, which
  // would be offset 32768.
  const int32_t cutoff = static_cast<int32_t>(cur_pos) - static_cast<int32_t>(kWindowSize);

  // Both heads are read before the current position replaces them: heads4 chains through next,
  // newest first, while heads3 keeps one position per bucket as a lone 3-byte candidate.
  const int32_t node3 = mf->heads3[st->next_h3];
  const int32_t node4 = mf->heads4[st->next_h4];
  mf->heads3[st->next_h3] = static_cast<int16_t>(cur_pos);
  mf->heads4[st->next_h4] = static_cast<int16_t>(cur_pos);
  mf->next[cur_pos] = static_cast<int16_t>(node4);
  st->next_h3 = chain_hash3(in_next + 1);
  st->next_h4 = chain_hash4(in_next + 1);
  __builtin_prefetch(&mf->heads3[st->next_h3]);
  __builtin_prefetch(&mf->heads4[st->next_h4]);

  const uint8_t* best_match = in_next;
  const uint32_t seq4 = load_u32(in_next);
  uint32_t depth_left = depth;
  int32_t node = node4;

  if (best_len < 4) {
    if (node3 <= cutoff) goto done;
    // Only a caller's best_len below 3 takes the 3-byte candidate; the lazy parser's second search
    // passes at least 3.
    if (best_len < 3 && load_u24(in_base + node3) == (seq4 & 0xFFFFFF)) {
      best_len = 3;
      best_match = in_base + node3;
    }
    if (node <= cutoff) goto done;
    // First chain node that matches four bytes.
    for (;;) {
      if (load_u32(in_base + node) == seq4) break;
      // Masking maps slid positions back to their slot: one filed at 32668 is -100 after a slide,
      // and -100 & 32767 is 32668.
      node = mf->next[node & (kWindowSize - 1)];
      if (node <= cutoff || --depth_left == 0) goto done;
    }
    best_match = in_base + node;
    best_len = deflator_extend_match(best_match, in_next, 4, max_len);
    if (best_len >= nice_len) goto done;
    node = mf->next[node & (kWindowSize - 1)];
    if (node <= cutoff || --depth_left == 0) goto done;
  } else {
    if (node <= cutoff || best_len >= nice_len) goto done;
  }

  // Here best_len < nice_len <= max_len, so the load at best_len - 3 stays in bounds.
  for (;;) {
    const uint8_t* m = in_base + node;
    // A longer match must also equal byte best_len, so the 4 bytes ending there are compared
    // first.
    if (load_u32(m + best_len - 3) == load_u32(in_next + best_len - 3) && load_u32(m) == seq4) {
      const uint32_t len = deflator_extend_match(m, in_next, 4, max_len);
      // Only strictly longer matches replace, so among equal lengths the newest, nearest one
      // stays.
      if (len > best_len) {
        best_len = len;
        best_match = m;
        if (best_len >= nice_len) break;
      }
    }
    node = mf->next[node & (kWindowSize - 1)];
    if (node <= cutoff || --depth_left == 0) break;
  }
done:
  *offset = static_cast<uint32_t>(in_next - best_match);
  return best_len;
}

// Inserts the n positions from in_next without searching; near the end of the
// input (fewer than n + 5 bytes left) it only advances.
const uint8_t* chain_skip(ChainState* st, const uint8_t* in_next, const uint8_t* in_end, uint32_t n) {
  // The last position filed hashes the 4 bytes after it, so n + 5 bytes must remain; otherwise the
  // positions are passed over unfiled.
  if (static_cast<size_t>(in_end - in_next) < size_t{n} + 5) return in_next + n;
  deflator_chain_finder* mf = st->mf;
  do {
    const uint32_t cur_pos = chain_cur_pos(st, in_next);
    mf->heads3[st->next_h3] = static_cast<int16_t>(cur_pos);
    mf->next[cur_pos] = mf->heads4[st->next_h4];
    mf->heads4[st->next_h4] = static_cast<int16_t>(cur_pos);
    st->next_h3 = chain_hash3(in_next + 1);
    st->next_h4 = chain_hash4(in_next + 1);
    in_next++;
  } while (--n != 0);
  return in_next;
}

// seq is the next free sequence entry; litrunlen counts literals since the last match.
struct BlockState {
  deflator_sequence* seq;
  uint32_t litrunlen;
};

// Only counted: write_sequences reads the literal bytes back from the input.
inline void choose_literal(deflator* c, BlockState* b, uint8_t lit) {
  c->block_freq[lit]++;
  b->litrunlen++;
}

// Closes the pending literal run into one entry: 5 literals then a match of 10 at offset 7 store 5
// | 10 << 23.
inline void choose_match(deflator* c, BlockState* b, uint32_t len, uint32_t offset) {
  const uint8_t ls = kLengthSlot.slot[len];
  const uint8_t os = c->offset_slot_of[offset];
  deflator_sequence* s = b->seq++;
  s->run_and_length = b->litrunlen | (len << kSeqLengthShift);
  s->offset = static_cast<uint16_t>(offset);
  s->offset_slot = os;
  s->length_slot = ls;
  c->block_freq[257 + ls]++;
  c->block_freq[kNumLitlenSyms + os]++;
  b->litrunlen = 0;
}

inline void begin_block(deflator* c, BlockState* b) {
  b->seq = c->chain.seq_list;
  b->litrunlen = 0;
  deflator_reset_block_stats(&c->block_stats);
  std::memset(c->block_freq, 0, sizeof(c->block_freq));
}

inline void end_block(BlockState* b) {
  b->seq->run_and_length = b->litrunlen;  // closing entry: trailing literals, length 0
  b->seq->offset = 0;
  b->seq->offset_slot = 0;
  b->seq->length_slot = 0;
}

// Blocks stop at 300,000 bytes, the size seq_list is built for.
inline const uint8_t* block_limit(const uint8_t* in_next, const uint8_t* in_end) {
  const size_t remaining = static_cast<size_t>(in_end - in_next);
  return in_next + (remaining < kMaxBlockLength ? remaining : kMaxBlockLength);
}

// The lazy parser's current match, started one byte early when that byte
// repeats at the same offset as well.
inline void choose_current_match(deflator* c, BlockState* b, uint32_t len, uint32_t offset, bool early) {
  // Starting one byte earlier at the same offset keeps the offset and adds one to the length;
  // early is only set below length 258.
  choose_match(c, b, early ? len + 1 : len, offset);
}

}  // namespace

size_t deflator_compress_greedy(deflator* c, const uint8_t* in, size_t in_nbytes, uint8_t* out, size_t out_avail) {
  deflator_bitstream os;
  deflator_init_output(&os, out, out_avail);
  ChainState st;
  chain_init(&st, &c->chain.chain_finder, in);
  const uint8_t* in_next = in;
  const uint8_t* const in_end = in + in_nbytes;
  uint32_t max_len = kMaxMatchLen;
  uint32_t nice_len = c->nice_length < kMaxMatchLen ? c->nice_length : kMaxMatchLen;
  const uint32_t depth = c->search_depth;
  do {
    if (memory_failure_noted_here()) return 0;
    const uint8_t* const block_begin = in_next;
    const uint8_t* const limit = block_limit(in_next, in_end);
    BlockState b;
    begin_block(c, &b);
    do {
      deflator_clamp_lengths(in_next, in_end, &max_len, &nice_len);
      uint32_t offset = 0;
      // best_len 2 lets any match of 3 or more count.
      const uint32_t len = chain_longest_match(&st, in_next, 2, max_len, nice_len, depth, &offset);
      if (len >= kMinMatchLen) {
        choose_match(c, &b, len, offset);
        deflator_observe_match(&c->block_stats, len);
        // The rest of the match is filed without searching, so later positions can still match
        // into it.
        in_next = chain_skip(&st, in_next + 1, in_end, len - 1);
      } else {
        choose_literal(c, &b, *in_next);
        deflator_observe_literal(&c->block_stats, *in_next);
        in_next++;
      }
    } while (in_next < limit && !deflator_should_end_block(&c->block_stats, block_begin, in_next, in_end));
    end_block(&b);
    deflator_flush_block(c, &os, block_begin, static_cast<size_t>(in_next - block_begin), in_next == in_end, false);
  } while (in_next != in_end);
  return deflator_final_flush(&os);
}

size_t deflator_compress_lazy(deflator* c, const uint8_t* in, size_t in_nbytes, uint8_t* out, size_t out_avail) {
  deflator_bitstream os;
  deflator_init_output(&os, out, out_avail);
  ChainState st;
  chain_init(&st, &c->chain.chain_finder, in);
  const uint8_t* in_next = in;
  const uint8_t* const in_end = in + in_nbytes;
  uint32_t max_len = kMaxMatchLen;
  uint32_t nice_len = c->nice_length < kMaxMatchLen ? c->nice_length : kMaxMatchLen;
  const uint32_t depth = c->search_depth;
  do {
    if (memory_failure_noted_here()) return 0;
    const uint8_t* const block_begin = in_next;
    const uint8_t* const limit = block_limit(in_next, in_end);
    BlockState b;
    begin_block(c, &b);
    do {
      deflator_clamp_lengths(in_next, in_end, &max_len, &nice_len);
      uint32_t cur_offset = 0;
      uint32_t cur_len = chain_longest_match(&st, in_next, 2, max_len, nice_len, depth, &cur_offset);
      in_next++;
      if (cur_len < kMinMatchLen) {
        choose_literal(c, &b, in_next[-1]);
        deflator_observe_literal(&c->block_stats, in_next[-1]);
        continue;
      }
      // The current match starts at in_next - 1. When `early` is set, the byte
      // before it is not chosen yet: it repeats at cur_offset too, so the match
      // can start there instead of paying a literal for it.
      bool early = false;
      for (;;) {
        deflator_observe_match(&c->block_stats, cur_len);
        // A match already nice_len long is taken without looking one byte further.
        if (cur_len >= nice_len) {
          choose_current_match(c, &b, cur_len, cur_offset, early);
          // in_next is one past the start, so cur_len - 1 skips leave it just past the match, also
          // when early added a byte in front.
          in_next = chain_skip(&st, in_next, in_end, cur_len - 1);
          break;
        }
        // Would a match one byte later be longer?
        deflator_clamp_lengths(in_next, in_end, &max_len, &nice_len);
        uint32_t next_offset = 0;
        const uint32_t next_len =
            chain_longest_match(&st, in_next, cur_len, max_len, nice_len, depth / 2, &next_offset);
        in_next++;
        if (next_len > cur_len) {
          // The dropped match's pending early byte, two before the new start, becomes a literal.
          if (early) choose_literal(c, &b, in_next[-3]);
          // The longer match often covers the byte before it at the same
          // offset (the first search missed it at its depth).
          const uint8_t* const start = in_next - 2;
          // The new match may start one byte sooner, at the dropped match's first byte, when that
          // byte repeats next_offset back inside the input and the length stays within 258.
          early = next_len < kMaxMatchLen && static_cast<size_t>(start - in) >= next_offset &&
                  start[0] == start[-static_cast<ptrdiff_t>(next_offset)];
          if (!early) choose_literal(c, &b, start[0]);
          cur_len = next_len;
          cur_offset = next_offset;
          continue;
        }
        choose_current_match(c, &b, cur_len, cur_offset, early);
        // The second search already filed the next position, so cur_len - 2 skips end just past
        // the match.
        in_next = chain_skip(&st, in_next, in_end, cur_len - 2);
        break;
      }
    } while (in_next < limit && !deflator_should_end_block(&c->block_stats, block_begin, in_next, in_end));
    end_block(&b);
    deflator_flush_block(c, &os, block_begin, static_cast<size_t>(in_next - block_begin), in_next == in_end, false);
  } while (in_next != in_end);
  return deflator_final_flush(&os);
}

// Every byte is a literal, so each block's seq_list holds only the closing entry with the whole
// run, which fits its 23 bits at up to 300,000.
size_t deflator_compress_literals(deflator* c, const uint8_t* in, size_t in_nbytes, uint8_t* out,
                                  size_t out_avail) {
  deflator_bitstream os;
  deflator_init_output(&os, out, out_avail);
  const uint8_t* in_next = in;
  const uint8_t* const in_end = in + in_nbytes;
  do {
    if (memory_failure_noted_here()) return 0;
    const uint8_t* const block_begin = in_next;
    const uint8_t* const limit = block_limit(in_next, in_end);
    BlockState b;
    begin_block(c, &b);
    do {
      const uint8_t lit = *in_next++;
      choose_literal(c, &b, lit);
      deflator_observe_literal(&c->block_stats, lit);
    } while (in_next < limit && !deflator_should_end_block(&c->block_stats, block_begin, in_next, in_end));
    end_block(&b);
    deflator_flush_block(c, &os, block_begin, static_cast<size_t>(in_next - block_begin), in_next == in_end, false);
  } while (in_next != in_end);
  return deflator_final_flush(&os);
}

}  // namespace deflator_detail
