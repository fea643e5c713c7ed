// Output bit stream, stored blocks and the block flush that prices and writes
// each block as dynamic, fixed or stored.
#include "deflator_internal.h"

namespace deflator_detail {

namespace {

// Order of the 3-bit precode lengths in the header; flush_block trims trailing zeros in this
// order, not in symbol order.
constexpr uint8_t kPrecodeOrder[kNumPrecodeSyms] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Symbol 16 repeats the previous length 3-6 times, 17 gives 3-10 zeros and 18 gives 11-138 zeros;
// every other symbol takes no extra bits.
constexpr uint8_t kPrecodeExtraBits[kNumPrecodeSyms] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr unsigned kStoredPieceMax = 65535;

// value must have no bits at or above n, and callers flush before bitcount + n could pass 64.
inline void add_bits(deflator_bitstream* os, uint64_t value, unsigned n) {
  os->bitbuf |= value << os->bitcount;
  os->bitcount += n;
}

// Stores all 8 buffered bytes (the slack past `end` makes that safe) but
// advances by whole bytes only, and never beyond `end`.
inline void flush_bits(deflator_bitstream* os) {
  std::memcpy(os->next, &os->bitbuf, 8);  // little-endian host
  // bitcount 19 gives k = 2: next moves 2 bytes, the buffer drops 16 bits and 3 bits remain.
  const unsigned k = os->bitcount >> 3;
  // Once next reaches end it stays there, which deflator_final_flush reports as not fitting.
  if (k < static_cast<size_t>(os->end - os->next)) os->next += k;
  else os->next = os->end;
  os->bitbuf = k == 0 ? os->bitbuf : os->bitbuf >> (8 * k);
  os->bitcount &= 7;
}

}  // namespace

// Each precode_list entry holds the symbol in bits 0-4 and its extra value from bit 5. Eight
// lengths of 5 become 5, then 16 with extra 3 (six copies), then 5.
void deflator_run_length_code(deflator* c, const uint8_t* lens, unsigned total) {
  std::memset(c->precode_freq, 0, sizeof(c->precode_freq));
  unsigned items = 0;
  auto emit = [&](unsigned sym, unsigned extra) {
    c->precode_freq[sym]++;
    c->precode_list[items++] = sym | (extra << 5);
  };
  unsigned i = 0;
  while (i < total) {
    const uint8_t v = lens[i];
    unsigned r = 1;
    while (i + r < total && lens[i + r] == v) r++;
    i += r;
    if (v == 0) {
      // 150 zeros give 18 with extra 127 (138 zeros), then 18 with extra 1 (12 zeros).
      while (r >= 11) {
        const unsigned extra = r - 11 < 127 ? r - 11 : 127;
        emit(18, extra);
        r -= 11 + extra;
      }
      if (r >= 3) {
        emit(17, r - 3);
        r = 0;
      }
      while (r-- > 0) emit(0, 0);
    } else if (r >= 4) {
      // Symbol 16 repeats the previous length, so the value goes out once first; runs of 1-3
      // nonzero lengths are sent plainly.
      emit(v, 0);
      r--;
      while (r >= 3) {
        const unsigned extra = r - 3 < 3 ? r - 3 : 3;
        emit(16, extra);
        r -= 3 + extra;
      }
      while (r-- > 0) emit(v, 0);
    } else {
      while (r-- > 0) emit(v, 0);
    }
  }
  c->precode_list_len = items;
}

namespace {

// Bits after the 3-bit block header, which none of the three prices counts: the HLIT, HDIST and
// HCLEN fields, the precode lengths, the run-length-coded lengths and the block's symbols.
uint64_t dynamic_price(const deflator* c) {
  const uint32_t* f = c->block_freq;
  const uint8_t* len = c->dyn_codes.lens;
  uint64_t bits = 5 + 5 + 4 + 3 * uint64_t{c->precode_sent};
  for (unsigned s = 0; s < kNumPrecodeSyms; s++)
    bits += uint64_t{c->precode_freq[s]} * (c->precode_len[s] + kPrecodeExtraBits[s]);
  for (unsigned s = 0; s < 256; s++) bits += uint64_t{f[s]} * len[s];
  bits += len[kEndOfBlock];
  for (unsigned s = 0; s < 29; s++) bits += uint64_t{f[257 + s]} * (len[257 + s] + kLengthExtraBits[s]);
  for (unsigned s = 0; s < 30; s++)
    bits += uint64_t{f[kNumLitlenSyms + s]} * (len[kNumLitlenSyms + s] + kOffsetExtraBits[s]);
  return bits;
}

// Fixed code: literals 0-143 cost 8 bits, 144-255 cost 9, lengths 257-279 cost 7 and 280-285 cost
// 8, offsets 5.
uint64_t fixed_price(const deflator* c) {
  const uint32_t* f = c->block_freq;
  uint64_t bits = 7;  // end of block
  for (unsigned s = 0; s < 144; s++) bits += uint64_t{f[s]} * 8;
  for (unsigned s = 144; s < 256; s++) bits += uint64_t{f[s]} * 9;
  for (unsigned s = 0; s < 29; s++)
    bits += uint64_t{f[257 + s]} * ((257 + s < 280 ? 7 : 8) + kLengthExtraBits[s]);
  for (unsigned s = 0; s < 30; s++) bits += uint64_t{f[kNumLitlenSyms + s]} * (5 + kOffsetExtraBits[s]);
  return bits;
}

// pad aligns after the 3 header bits: bitcount 6 gives (9 & 7) = 1, so pad 7. The first piece adds
// 32 bits of LEN and NLEN, each further piece 40; 70,000 bytes make 2 pieces, pad + 72 + 560,000
// bits.
uint64_t stored_price(const deflator_bitstream* os, size_t block_length) {
  const unsigned pad = (8 - ((os->bitcount + 3) & 7)) & 7;
  const uint64_t pieces = (block_length + kStoredPieceMax - 1) / kStoredPieceMax;
  return pad + 32 + 40 * (pieces == 0 ? 0 : pieces - 1) + 8 * uint64_t{block_length};
}

// One flush suffices: at most 14 + 5 + 15 + 13 = 47 bits, beside 7 leftover, fit the 64-bit
// buffer.
inline void write_match(deflator_bitstream* os, const deflator_codes* codes, const uint8_t* offset_slot_of,
                        unsigned length, unsigned offset) {
  const unsigned ls = kLengthSlot.slot[length];
  const unsigned os_slot = offset_slot_of[offset];
  add_bits(os, codes->codewords[257 + ls], codes->lens[257 + ls]);
  add_bits(os, length - kLengthBase[ls], kLengthExtraBits[ls]);
  add_bits(os, codes->codewords[kNumLitlenSyms + os_slot], codes->lens[kNumLitlenSyms + os_slot]);
  add_bits(os, offset - kOffsetBase[os_slot], kOffsetExtraBits[os_slot]);
  flush_bits(os);
}

inline void write_literal(deflator_bitstream* os, const deflator_codes* codes, uint8_t b) {
  add_bits(os, codes->codewords[b], codes->lens[b]);
}

// Each entry sends its literal run, read back from the input, then its match; the entry with
// length 0 sends only its trailing literals and ends the walk.
void write_sequences(deflator_bitstream* os, const deflator_codes* codes, const uint8_t* offset_slot_of,
                     const deflator_sequence* seq, const uint8_t* in) {
  for (;; seq++) {
    uint32_t run = seq->run_and_length & ((1u << kSeqLengthShift) - 1);
    const unsigned length = seq->run_and_length >> kSeqLengthShift;
    for (; run >= 4; run -= 4, in += 4) {  // 4 codewords of at most 14 bits fit beside 7 leftover bits
      write_literal(os, codes, in[0]);
      write_literal(os, codes, in[1]);
      write_literal(os, codes, in[2]);
      write_literal(os, codes, in[3]);
      flush_bits(os);
    }
    if (run != 0) {
      for (; run != 0; run--) write_literal(os, codes, *in++);
      flush_bits(os);
    }
    if (length == 0) return;
    write_match(os, codes, offset_slot_of, length, seq->offset);
    in += length;
  }
}

// i jumps by each item's length (1 for a literal), so only nodes on the chosen path are read.
void write_items(deflator_bitstream* os, const deflator_codes* codes, const uint8_t* offset_slot_of,
                 const deflator_path_node* nodes, size_t block_length) {
  for (size_t i = 0; i < block_length;) {
    const uint32_t item = nodes[i].item;
    const unsigned length = item & ((1u << kItemLengthBits) - 1);
    if (length == 1) {
      write_literal(os, codes, static_cast<uint8_t>(item >> kItemLengthBits));
      flush_bits(os);
    } else {
      write_match(os, codes, offset_slot_of, length, item >> kItemLengthBits);
    }
    i += length;
  }
}

}  // namespace

// end sits 8 bytes short so the 8-byte store in flush_bits at any next below end stays inside the
// buffer.
void deflator_init_output(deflator_bitstream* os, uint8_t* out, size_t out_avail) {
  os->bitbuf = 0;
  os->bitcount = 0;
  os->begin = out;
  os->next = out;
  os->end = out + out_avail - 8;
}

void deflator_write_stored_block(deflator_bitstream* os, const uint8_t* data, size_t len, bool is_final) {
  add_bits(os, is_final ? 1 : 0, 1);
  add_bits(os, 0, 2);
  flush_bits(os);
  if (os->bitcount != 0) {  // the partial byte was stored by the flush
    if (os->end - os->next <= 1) {
      os->next = os->end;
      os->bitbuf = 0;
      os->bitcount = 0;
      return;
    }
    os->next++;
  }
  os->bitbuf = 0;
  os->bitcount = 0;
  // The 4 header bytes and the data must end strictly before end, else nothing is copied.
  if (4 + len >= static_cast<size_t>(os->end - os->next)) {
    os->next = os->end;
    return;
  }
  const auto l = static_cast<uint16_t>(len);
  const auto nl = static_cast<uint16_t>(~len);
  os->next[0] = static_cast<uint8_t>(l);
  os->next[1] = static_cast<uint8_t>(l >> 8);
  os->next[2] = static_cast<uint8_t>(nl);
  os->next[3] = static_cast<uint8_t>(nl >> 8);
  if (len != 0) std::memcpy(os->next + 4, data, len);
  os->next += 4 + len;
}

// next == end means some write ran out of room, reported as 0; otherwise the last partial byte
// goes out padded with the zero bits above bitcount.
size_t deflator_final_flush(deflator_bitstream* os) {
  if (os->next == os->end) return 0;
  if (os->bitcount > 0) {
    *os->next++ = static_cast<uint8_t>(os->bitbuf);
  }
  return static_cast<size_t>(os->next - os->begin);
}

void deflator_flush_block(deflator* c, deflator_bitstream* os, const uint8_t* block_begin, size_t block_length,
                          bool is_final, bool use_item_list) {
  c->block_freq[kEndOfBlock]++;
  deflator_make_codes(c->block_freq, &c->dyn_codes);

  // Trailing unused symbols are dropped, down to the 257 and 1 minimums the 5-bit count fields are
  // based on.
  unsigned litlen_count = kNumLitlenSyms;
  while (litlen_count > 257 && c->dyn_codes.lens[litlen_count - 1] == 0) litlen_count--;
  unsigned offset_count = kNumOffsetSyms;
  while (offset_count > 1 && c->dyn_codes.lens[kNumLitlenSyms + offset_count - 1] == 0) offset_count--;
  c->litlen_count = litlen_count;
  c->offset_count = offset_count;

  // The two length sequences are run-length coded as one.
  uint8_t lens[kNumLitlenSyms + kNumOffsetSyms];
  std::memcpy(lens, c->dyn_codes.lens, litlen_count);
  std::memcpy(lens + litlen_count, c->dyn_codes.lens + kNumLitlenSyms, offset_count);
  deflator_run_length_code(c, lens, litlen_count + offset_count);
  deflator_make_code(kNumPrecodeSyms, kMaxPrecodeCodewordLen, c->precode_freq, c->precode_len, c->precode_code);
  unsigned sent = kNumPrecodeSyms;
  while (sent > 4 && c->precode_len[kPrecodeOrder[sent - 1]] == 0) sent--;
  c->precode_sent = sent;

  const uint64_t dynamic = dynamic_price(c);
  const uint64_t fixed = fixed_price(c);
  const uint64_t stored = stored_price(os, block_length);

  // When dynamic and fixed tie below stored, fixed is used: dynamic must be strictly below both
  // others.
  if (!(dynamic < fixed && dynamic < stored) && !(fixed < stored)) {
    // Stored wins every tie.
    do {
      // Only the last piece carries BFINAL; a zero-length block still writes one empty piece
      // through the do-while.
      const size_t piece = block_length < kStoredPieceMax ? block_length : kStoredPieceMax;
      block_length -= piece;
      deflator_write_stored_block(os, block_begin, piece, is_final && block_length == 0);
      block_begin += piece;
    } while (block_length != 0);
    return;
  }

  const bool use_dynamic = dynamic < fixed && dynamic < stored;
  add_bits(os, is_final ? 1 : 0, 1);
  add_bits(os, use_dynamic ? 2 : 1, 2);
  flush_bits(os);
  if (use_dynamic) {
    add_bits(os, litlen_count - 257, 5);
    add_bits(os, offset_count - 1, 5);
    add_bits(os, sent - 4, 4);
    flush_bits(os);
    for (unsigned k = 0; k < sent; k++) {
      add_bits(os, c->precode_len[kPrecodeOrder[k]], 3);
      flush_bits(os);
    }
    for (unsigned k = 0; k < c->precode_list_len; k++) {
      const uint32_t item = c->precode_list[k];
      const unsigned sym = item & 0x1F;
      add_bits(os, c->precode_code[sym], c->precode_len[sym]);
      add_bits(os, item >> 5, kPrecodeExtraBits[sym]);
      flush_bits(os);
    }
  }

  // The item list lives in near storage and the sequence list in chain storage, so use_item_list
  // must match the parser that filled the block.
  const deflator_codes* codes = use_dynamic ? &c->dyn_codes : &c->fixed_codes;
  if (use_item_list)
    write_items(os, codes, c->offset_slot_of, c->near.path_nodes, block_length);
  else
    write_sequences(os, codes, c->offset_slot_of, c->chain.seq_list, block_begin);
  add_bits(os, codes->codewords[kEndOfBlock], codes->lens[kEndOfBlock]);
  flush_bits(os);
}

}  // namespace deflator_detail
