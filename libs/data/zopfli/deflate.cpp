// Block writer: emits one DEFLATE block for a block's LZ77 symbols, after
// refinement rounds that trade short matches for cheaper literals, and with the
// thorough variant's search over code-length choices.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zopfli_internal.h"
#include "memory_failures.h"

namespace {

// The buffer grows to at least double the old capacity or bytes + 64, and the new tail is zeroed;
// an allocation failure ends the call through ZopfliFail.
void ensure_capacity(ZopfliBitOut* o, size_t bytes) {
  if (bytes <= o->capacity) return;
  size_t cap = std::max<size_t>(o->capacity * 2, bytes + 64);
  auto* p = static_cast<unsigned char*>(noting_realloc(*o->out, cap));
  if (!p) ZopfliFail(ZOPFLI_ERROR_NO_MEMORY);
  std::memset(p + o->capacity, 0, cap - o->capacity);
  *o->out = p;
  o->capacity = cap;
}

// Adds one bit; starts a new zeroed byte at bit position 0.
inline void add_bit(ZopfliBitOut* o, uint32_t bit) {
  // bp is the next bit position in the last byte. At 0 a fresh byte must be appended; bits fill
  // each byte from the least significant bit upward.
  if (*o->bp == 0) {
    ensure_capacity(o, *o->outsize + 1);
    (*o->out)[*o->outsize] = 0;
    ++*o->outsize;
  }
  (*o->out)[*o->outsize - 1] |= static_cast<unsigned char>(bit << *o->bp);
  *o->bp = static_cast<unsigned char>((*o->bp + 1) & 7);
}

// These are the fixed literal/length and distance code lengths that DEFLATE defines for block type
// 1.
void fixed_lengths(uint32_t* ll, uint32_t* d) {
  for (int i = 0; i < 144; ++i) ll[i] = 8;
  for (int i = 144; i < 256; ++i) ll[i] = 9;
  for (int i = 256; i < 280; ++i) ll[i] = 7;
  for (int i = 280; i < 288; ++i) ll[i] = 8;
  for (int i = 0; i < 32; ++i) d[i] = 5;
}

// Lengths from smoothed counts (15-bit limit), as the size estimate uses.
void estimate_lengths(const uint64_t* ll_counts, const uint64_t* d_counts, uint32_t* ll, uint32_t* d) {
  ZopfliDynamicEstimate(ll_counts, d_counts, ll, d);
}

void histogram(const ZopfliLZ77Store& s, uint64_t* ll_counts, uint64_t* d_counts) {
  // The whole store is counted as plain entries (last argument 0), with symbol 256 set to 1.
  ZopfliStoreHistogram(s.litlens.data(), s.dists.data(), 0, s.size, ll_counts, d_counts, 0);
}

// Replacement pass: matches of 3..7 bytes whose literals are cheaper under ll/d.
bool replace_short_matches(ZopfliLZ77Store* s, const unsigned char* in, size_t instart,
                           const uint32_t* ll, const uint32_t* d) {
  // The rebuilt store is filled while pos tracks each entry's input offset, so that replacing
  // literals can be read from in.
  ZopfliLZ77Store out;
  out.litlens.reserve(s->size + 64);
  out.dists.reserve(s->size + 64);
  bool changed = false;
  size_t pos = instart;
  for (size_t i = 0; i < s->size; ++i) {
    const uint32_t len = s->litlens[i], dist = s->dists[i];
    if (dist == 0) {
      ZopfliStoreAppendPlain(static_cast<uint16_t>(len), 0, &out);
      pos += 1;
      continue;
    }
    if (len <= 7) {
      const int ls = ZopfliLengthSymbol(static_cast<int>(len));
      const int ds = ZopfliDistanceSymbol(static_cast<int>(dist));
      // A match costs its length code, both extra-bit counts and its distance code; the literals
      // cost the sum of their code lengths, and a byte of length 0 has no code, so the match then
      // stays. Example: a 3-byte match at 7 + 0 + 2 + 5 = 14 bits against literals at 4 + 4 + 5 =
      // 13 bits is replaced; at 14 bits it is kept.
      const uint32_t match_cost = ll[ls] + ZopfliLengthExtraBits(static_cast<int>(len)) +
                                  ZopfliDistanceExtraBits(static_cast<int>(dist)) + d[ds];
      uint32_t lit_cost = 0;
      bool all = true;
      for (uint32_t k = 0; k < len; ++k) {
        const uint32_t l = ll[in[pos + k]];
        if (!l) {
          all = false;
          break;
        }
        lit_cost += l;
      }
      if (all && lit_cost < match_cost) {
        for (uint32_t k = 0; k < len; ++k) ZopfliStoreAppendPlain(in[pos + k], 0, &out);
        pos += len;
        changed = true;
        continue;
      }
    }
    ZopfliStoreAppendPlain(static_cast<uint16_t>(len), static_cast<uint16_t>(dist), &out);
    pos += len;
  }
  // Only a changed store is swapped in. The return value tells the caller whether this pass
  // replaced anything.
  if (changed) *s = std::move(out);
  return changed;
}

double dynamic_size(const uint64_t* ll_counts, const uint64_t* d_counts, uint32_t* ll, uint32_t* d,
                    int* combo) {
  // Patching first makes the size count the distance lengths that will be written; tree search
  // option 2 reports its chosen combo.
  ZopfliPatchDistanceCodes(d);
  return ZopfliHistogramDataBits(ll_counts, d_counts, ll, d) + ZopfliTreeSearch(ll, d, 2, combo);
}

// Thorough choice of code lengths for the final symbols.
void thorough_lengths(const uint64_t* ll_counts, const uint64_t* d_counts, uint32_t* ll, uint32_t* d,
                      int* combo) {
  // Counts behind the best lengths so far; the run-smoothed ones start.
  uint64_t best_ll[288], best_d[32];
  // The first candidate lengths come from run-smoothed counts at the 15-bit limit. best_ll/best_d
  // remember the counts behind the current best for the tighter limits below.
  std::copy(ll_counts, ll_counts + 288, best_ll);
  std::copy(d_counts, d_counts + 32, best_d);
  ZopfliRleSmoothCounts(32, best_d);
  ZopfliRleSmoothCounts(288, best_ll);
  ZopfliLimitedCodeLengths(best_ll, 288, 15, ll);
  ZopfliLimitedCodeLengths(best_d, 32, 15, d);
  double best = dynamic_size(ll_counts, d_counts, ll, d, combo);
  // Builds lengths of at most maxbits from the counts s_ll/s_d and keeps them
  // when the block gets smaller; returns the block's size with them.
  auto keep_if_smaller = [&](const uint64_t* s_ll, const uint64_t* s_d, int maxbits) {
    uint32_t t_ll[288], t_d[32];
    ZopfliLimitedCodeLengths(s_ll, 288, maxbits, t_ll);
    ZopfliLimitedCodeLengths(s_d, 32, maxbits, t_d);
    int c;
    const double size = dynamic_size(ll_counts, d_counts, t_ll, t_d, &c);
    if (size < best) {
      best = size;
      *combo = c;
      std::copy(t_ll, t_ll + 288, ll);
      std::copy(t_d, t_d + 32, d);
    }
    return size;
  };
  // Variant 0 tries stride-smoothed counts and variant 1 the raw counts; a variant replaces
  // best_ll/best_d only when it made the block smaller.
  for (int variant = 0; variant < 2; ++variant) {
    uint64_t v_ll[288], v_d[32];
    std::copy(ll_counts, ll_counts + 288, v_ll);
    std::copy(d_counts, d_counts + 32, v_d);
    if (variant == 0) {
      ZopfliStrideSmoothCounts(32, v_d);
      ZopfliStrideSmoothCounts(288, v_ll);
    }
    const double before = best;
    if (keep_if_smaller(v_ll, v_d, 15) < before) {
      std::copy(v_ll, v_ll + 288, best_ll);
      std::copy(v_d, v_d + 32, best_d);
    }
  }
  // Tighter limits while they help; an equal size goes on to the next one.
  for (int limit = 14; limit >= 9; --limit) {
    // The loop stops at the first limit that makes the block larger; any smaller size has already
    // replaced the lengths through keep_if_smaller.
    if (keep_if_smaller(best_ll, best_d, limit) > best) break;
  }
}

}  // namespace

void ZopfliWriteTree(ZopfliBitOut* o, const uint32_t* ll, const uint32_t* d, int combo, int split7) {
  std::vector<uint32_t> symbols;
  int hlit, hdist;
  // The five low bits of combo pick the tree-encoding options, and split7 forces bit 4 on.
  ZopfliTreeSymbols(ll, d, combo & 1, (combo >> 1) & 1, (combo >> 2) & 1, (combo >> 3) & 1,
                    ((combo >> 4) & 1) | split7, &symbols, &hlit, &hdist);
  uint64_t counts[19] = {0};
  // Each entry keeps its code-length symbol (0..18) in the low 5 bits and its extra-bit value from
  // bit 8 upward.
  for (uint32_t s : symbols) counts[s & 31]++;
  uint32_t cl_lengths[19], cl_codes[19];
  // Code-length codes are limited to 7 bits because each of their lengths is sent in 3 bits.
  ZopfliLimitedCodeLengths(counts, 19, 7, cl_lengths);
  ZopfliLengthsToCodes(cl_lengths, 19, 7, cl_codes);
  int hclen = 19;
  while (hclen > 4 && counts[kCodeLengthOrder[hclen - 1]] == 0) --hclen;
  // The header fields store each count less its minimum: 257 literal/length codes, 1 distance code
  // and 4 code-length codes.
  ZopfliAddBits(o, static_cast<uint32_t>(hlit - 257), 5);
  ZopfliAddBits(o, static_cast<uint32_t>(hdist - 1), 5);
  ZopfliAddBits(o, static_cast<uint32_t>(hclen - 4), 4);
  for (int i = 0; i < hclen; ++i) ZopfliAddBits(o, cl_lengths[kCodeLengthOrder[i]], 3);
  for (uint32_t s : symbols) {
    const uint32_t sym = s & 31, extra = s >> 8;
    ZOPFLI_CHECK(cl_lengths[sym] > 0);
    ZopfliAddHuffmanBits(o, cl_codes[sym], static_cast<int>(cl_lengths[sym]));
    // The repeat symbols carry their repeat count in 2, 3 or 7 extra bits.
    if (sym == 16) ZopfliAddBits(o, extra, 2);
    if (sym == 17) ZopfliAddBits(o, extra, 3);
    if (sym == 18) ZopfliAddBits(o, extra, 7);
  }
}

namespace {

// Every match is checked against the input before it is written, so a fault
// in a parser can fail the call but never produce a stream that inflates wrong.
void write_symbols(ZopfliBitOut* o, const ZopfliLZ77Store& s, const uint32_t* ll, const uint32_t* d,
                   const unsigned char* in, size_t instart, size_t expected) {
  uint32_t ll_codes[288], d_codes[32];
  ZopfliLengthsToCodes(ll, 288, 15, ll_codes);
  ZopfliLengthsToCodes(d, 32, 15, d_codes);
  // covered counts the input bytes from instart reached so far; every entry must stay within
  // expected.
  size_t covered = 0;
  for (size_t i = 0; i < s.size; ++i) {
    const uint32_t litlen = s.litlens[i], dist = s.dists[i];
    if (dist == 0) {
      // A literal must be a byte with a code, and it must equal the input byte it stands for.
      ZOPFLI_CHECK(litlen < 256 && ll[litlen] > 0 && covered < expected && in[instart + covered] == litlen);
      ZopfliAddHuffmanBits(o, ll_codes[litlen], static_cast<int>(ll[litlen]));
      covered += 1;
    } else {
      ZOPFLI_CHECK(litlen >= 3 && litlen <= ZOPFLI_MAX_MATCH && dist <= 32768);
      const size_t pos = instart + covered;
      // The match must fit the block, reach no further back than the start of in, and copy bytes
      // equal to the ones it replaces.
      ZOPFLI_CHECK(covered + litlen <= expected && dist <= pos &&
                   std::memcmp(in + pos - dist, in + pos, litlen) == 0);
      const int ls = ZopfliLengthSymbol(static_cast<int>(litlen));
      const int ds = ZopfliDistanceSymbol(static_cast<int>(dist));
      ZOPFLI_CHECK(ll[ls] > 0 && d[ds] > 0);
      ZopfliAddHuffmanBits(o, ll_codes[ls], static_cast<int>(ll[ls]));
      ZopfliAddBits(o, static_cast<uint32_t>(ZopfliLengthExtraValue(static_cast<int>(litlen))),
                    ZopfliLengthExtraBits(static_cast<int>(litlen)));
      ZopfliAddHuffmanBits(o, d_codes[ds], static_cast<int>(d[ds]));
      ZopfliAddBits(o, static_cast<uint32_t>(ZopfliDistanceExtraValue(static_cast<int>(dist))),
                    ZopfliDistanceExtraBits(static_cast<int>(dist)));
      covered += litlen;
    }
  }
  // The symbols must cover exactly blocksize bytes, and the end-of-block symbol needs a code.
  ZOPFLI_CHECK(covered == expected);
  ZOPFLI_CHECK(ll[256] > 0);
  ZopfliAddHuffmanBits(o, ll_codes[256], static_cast<int>(ll[256]));
}

}  // namespace

void ZopfliAddBits(ZopfliBitOut* o, uint32_t value, int nbits) {
  // Plain values are written least significant bit first.
  for (int i = 0; i < nbits; ++i) add_bit(o, (value >> i) & 1);
}

void ZopfliAddHuffmanBits(ZopfliBitOut* o, uint32_t code, int nbits) {
  // Huffman codes are written most significant bit first, the reverse of ZopfliAddBits.
  for (int i = 0; i < nbits; ++i) add_bit(o, (code >> (nbits - 1 - i)) & 1);
}

void ZopfliAddLZ77Block(int btype, int final, ZopfliLZ77Store* store, size_t blocksize,
                        ZopfliBitOut* out, int tree_search, const unsigned char* in, size_t instart,
                        uint32_t refine_rounds, uint32_t thorough) {
  uint32_t ll[288], d[32];
  int combo = 7;
  if (btype == 1) {
    fixed_lengths(ll, d);
  } else {
    uint64_t ll_counts[288], d_counts[32];
    histogram(*store, ll_counts, d_counts);
    estimate_lengths(ll_counts, d_counts, ll, d);
    ZopfliTreeSize(ll, d, tree_search, &combo);
    const uint32_t R = refine_rounds;
    // Even rounds replace short matches under the current lengths, and odd rounds recount and
    // re-estimate those lengths; an even round that changes nothing ends the refinement early.
    for (uint32_t i = 0; i < R; ++i) {
      if ((i & 1) == 0) {
        if (!replace_short_matches(store, in, instart, ll, d)) {
          if (i + 1 != R && i != 0) ZopfliTreeSize(ll, d, tree_search, &combo);
          break;
        }
      } else {
        histogram(*store, ll_counts, d_counts);
        estimate_lengths(ll_counts, d_counts, ll, d);
        // The tree-encoding choice is refreshed only in the last two rounds, or in every odd round
        // when thorough is set.
        if (R - i <= 2 || thorough) ZopfliTreeSize(ll, d, tree_search, &combo);
      }
    }
  }
  // The block header is BFINAL followed by the two BTYPE bits, low bit first: 1,0 for fixed codes
  // and 0,1 for dynamic codes.
  ZopfliAddBits(out, final ? 1 : 0, 1);
  ZopfliAddBits(out, btype == 1 ? 1 : 0, 1);
  ZopfliAddBits(out, btype == 1 ? 0 : 1, 1);
  if (btype == 2) {
    int split7 = 0;
    if (thorough) {
      uint64_t ll_counts[288], d_counts[32];
      histogram(*store, ll_counts, d_counts);
      // The thorough search replaces the refined lengths and combo with the best ones it finds for
      // the final symbols.
      thorough_lengths(ll_counts, d_counts, ll, d, &combo);
    } else {
      // Without the thorough search, split7 is set only for combo 9 with tree_search 1.
      split7 = (combo == 9 && tree_search == 1) ? 1 : 0;
    }
    // Used distance codes of length 0 cannot be written; the patch is idempotent.
    ZopfliPatchDistanceCodes(d);
    ZopfliWriteTree(out, ll, d, combo, split7);
  }
  write_symbols(out, *store, ll, d, in, instart, blocksize);
  // When refinement rounds were asked for, the store is released after its symbols are written.
  if (refine_rounds) ZopfliStoreRelease(store);
}
