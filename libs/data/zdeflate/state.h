#pragma once
// Internal: the deflate stream state shared by the stream functions, the
// parsers and the block layer.

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace zdeflate {

constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
// Lookahead the parsers need before they may look for a match: a whole
// longest match plus the next match's first bytes.
constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
// Bytes kept zeroed past the end of the data, so the match search never reads
// uninitialised window bytes.
constexpr unsigned kWinInit = kMaxMatch;

constexpr int kLengthCodes = 29;
constexpr int kLiterals = 256;
constexpr int kEndBlock = 256;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDCodes = 30;
constexpr int kBLCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBLBits = 7;

enum Status : int {
    kInitState = 42,
    kExtraState = 69,
    kNameState = 73,
    kCommentState = 91,
    kHcrcState = 103,
    kBusyState = 113,
    kFinishState = 666,
};

// Parser results.
enum BlockState : int {
    kNeedMore = 0,
    kBlockDone = 1,
    kFinishStarted = 2,
    kFinishDone = 3,
};

// One tree node: frequency (or, once built, the code) and parent index (or,
// once built, the code length).
struct TreeNode {
    uint16_t freq_or_code;
    uint16_t dad_or_len;
};

struct StaticTreeDesc;
struct TrialJournal;

struct DeflateState {
    z_streamp strm;
    int status;
    int wrap;  // 1 zlib wrapper, 0 raw; negated once the trailer is queued
    int last_flush;
    int level;
    int strategy;
    // Set once the stream has counted (or was made by the counting copy): its
    // bit buffer and symbol buffer no longer hold real data, so it may not write.
    int count_only;
    // Set for the duration of a deflateCount call.
    int counting;

    // Pending output: pending bytes start at pending_out.
    uint8_t* pending_buf;
    size_t pending_buf_size;
    uint8_t* pending_out;
    size_t pending;

    unsigned w_size, w_bits, w_mask;
    uint8_t* window;
    size_t window_size;
    uint16_t* prev;
    uint16_t* head;
    unsigned ins_h, hash_size, hash_bits, hash_mask, hash_shift;

    long block_start;  // negative once the block's start has left the window
    unsigned match_length, prev_match;
    int match_available;
    unsigned strstart, match_start, lookahead;
    unsigned prev_length;
    unsigned max_chain_length, max_lazy_match;
    unsigned good_match;
    int nice_match;
    unsigned insert;  // bytes at the end of the data still to be hashed
    size_t high_water;  // window bytes below this are initialised

    // Symbols of the block in progress: distance (0 for a literal) and the
    // literal or match length minus 3.
    unsigned lit_bufsize;
    unsigned last_lit;
    uint16_t* d_buf;
    uint8_t* l_buf;

    TreeNode dyn_ltree[kHeapSize];
    TreeNode dyn_dtree[2 * kDCodes + 1];
    TreeNode bl_tree[2 * kBLCodes + 1];
    int l_max_code, d_max_code, bl_max_code;

    uint16_t bl_count[kMaxBits + 1];
    int heap[2 * kLCodes + 1];
    int heap_len, heap_max;
    uint8_t depth[2 * kLCodes + 1];

    uint64_t opt_len;     // bits of the block with dynamic codes, trees included
    uint64_t static_len;  // bits of the block with the fixed codes
    unsigned matches;

    uint64_t bi_buf;  // bits enter at the least significant end
    int bi_valid;

    // Size-count trials: the journal owned by this stream (null until the
    // first trial), and the same pointer while a trial runs, null otherwise.
    // A copy of the state never shares either.
    TrialJournal* journal_store;
    TrialJournal* journal;
};

// Block layer (trees.cpp).
void tr_init(DeflateState* s);
void tr_stored_block(DeflateState* s, const uint8_t* buf, size_t stored_len, int last);
void tr_align(DeflateState* s);
void tr_flush_bits(DeflateState* s);
// Flushes the block in progress: written into the pending buffer, or only
// counted into strm->total_out when s->counting is set.
void tr_flush_block(DeflateState* s, const uint8_t* buf, size_t stored_len, int last);

// Stream layer (stream.cpp): moves pending output to strm->next_out.
void flush_pending(z_streamp strm);

// Trial journal (trial.cpp): called only while s->journal is set, before the
// window or the hash chains change, so that the trial can be undone exactly.
void journal_word(DeflateState* s, uint16_t* at);
void journal_bytes(DeflateState* s, size_t offset, size_t length);
void journal_snapshot(DeflateState* s);  // before the window slides
void journal_release(z_streamp strm, DeflateState* s);

// Parsers (parse.cpp).
BlockState deflate_fast(DeflateState* s, int flush);
BlockState deflate_slow(DeflateState* s, int flush);
void clear_hash(DeflateState* s);

}  // namespace zdeflate
