// Window management, hash chains, the longest-match search and the two
// parsers (fast: greedy with limited insertion; lazy: one-step lookahead).

#include "state.h"
#include "tables.h"

#include <cstring>

namespace zdeflate {
namespace {

// Position 0 marks an empty chain, so a string at window position 0 is never offered as a match.
constexpr unsigned kNil = 0;

// The farthest match distance allowed, which keeps kMinLookahead bytes of room at the window's
// end.
inline unsigned max_dist(const DeflateState* s) { return s->w_size - kMinLookahead; }

inline void update_hash(DeflateState* s, unsigned& h, uint8_t c)
{
    // Folds one more byte into the running hash and masks it to the table size.
    h = ((h << s->hash_shift) ^ c) & s->hash_mask;
}

// Inserts the string at str into its hash chain; returns the previous chain head.
inline unsigned insert_string(DeflateState* s, unsigned str)
{
    // The byte at str + kMinMatch - 1 completes the hash, so ins_h must already cover the bytes
    // before it.
    update_hash(s, s->ins_h, s->window[str + (kMinMatch - 1)]);
    // Old chain values are recorded before they are overwritten.
    if (s->journal) {
        journal_word(s, &s->prev[str & s->w_mask]);
        journal_word(s, &s->head[s->ins_h]);
    }
    const unsigned head = s->head[s->ins_h];
    // prev is a ring of w_size links indexed by position, each pointing to the older string with
    // the same hash.
    s->prev[str & s->w_mask] = static_cast<uint16_t>(head);
    s->head[s->ins_h] = static_cast<uint16_t>(str);
    return head;
}

// Copies at most `size` input bytes into buf and advances the stream's counters. The Adler-32
// checksum is updated only for wrap 1. With no input it returns 0 and leaves the stream unchanged.
unsigned read_buf(z_streamp strm, uint8_t* buf, unsigned size)
{
    unsigned len = strm->avail_in;
    if (len > size) len = size;
    if (len == 0) return 0;
    strm->avail_in -= len;
    std::memcpy(buf, strm->next_in, len);
    DeflateState* s = static_cast<DeflateState*>(static_cast<void*>(strm->state));
    if (s->wrap == 1) strm->adler = adler32(strm->adler, buf, len);
    strm->next_in += len;
    strm->total_in += len;
    return len;
}

// After the window moves down by wsize, every stored position drops by wsize, and positions that
// left the window become kNil: 40000 becomes 7232 and 100 becomes 0 when wsize is 32768.
void slide_hash(DeflateState* s)
{
    const unsigned wsize = s->w_size;
    for (unsigned n = 0; n < s->hash_size; n++) {
        const unsigned m = s->head[n];
        s->head[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : kNil);
    }
    for (unsigned n = 0; n < wsize; n++) {
        const unsigned m = s->prev[n];
        s->prev[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : kNil);
    }
}

// Reads input into the window, sliding it down by w_size when strstart nears
// its end, until the lookahead is complete or the input is exhausted.
void fill_window(DeflateState* s)
{
    const unsigned wsize = s->w_size;
    do {
        // Free bytes after the current lookahead.
        unsigned more = static_cast<unsigned>(s->window_size - s->lookahead - s->strstart);
        // Once strstart is this far up, the upper half is copied down. The last wsize bytes stay
        // reachable for matches, and every saved position is moved down with it.
        if (s->strstart >= wsize + max_dist(s)) {
            if (s->journal) journal_snapshot(s);
            std::memcpy(s->window, s->window + wsize, wsize);
            s->match_start -= wsize;
            s->strstart -= wsize;
            s->block_start -= static_cast<long>(wsize);
            slide_hash(s);
            more += wsize;
        }
        if (s->strm->avail_in == 0) break;

        if (s->journal)
            journal_bytes(s, s->strstart + s->lookahead, s->strm->avail_in < more ? s->strm->avail_in : more);
        const unsigned n = read_buf(s->strm, s->window + s->strstart + s->lookahead, more);
        s->lookahead += n;

        // Hash the strings at the end of the previous data that could not be
        // hashed before their third byte arrived.
        if (s->lookahead + s->insert >= static_cast<unsigned>(kMinMatch)) {
            // `insert` counts trailing bytes that were left unhashed. The hash is seeded with
            // their first two bytes, and then each is inserted while kMinMatch bytes still follow
            // it.
            unsigned str = s->strstart - s->insert;
            s->ins_h = s->window[str];
            update_hash(s, s->ins_h, s->window[str + 1]);
            while (s->insert != 0) {
                insert_string(s, str);
                str++;
                s->insert--;
                if (s->lookahead + s->insert < static_cast<unsigned>(kMinMatch)) break;
            }
        }
    } while (s->lookahead < kMinLookahead && s->strm->avail_in != 0);

    // Zeroes up to kWinInit bytes past the data, and high_water remembers how far. longest_match
    // compares beyond the lookahead and clamps only afterwards, so it reads initialised bytes.
    if (s->high_water < s->window_size) {
        const size_t curr = s->strstart + static_cast<size_t>(s->lookahead);
        if (s->high_water < curr) {
            size_t init = s->window_size - curr;
            if (init > kWinInit) init = kWinInit;
            if (s->journal) journal_bytes(s, curr, init);
            std::memset(s->window + curr, 0, init);
            s->high_water = curr + init;
        } else if (s->high_water < curr + kWinInit) {
            size_t init = curr + kWinInit - s->high_water;
            if (init > s->window_size - s->high_water) init = s->window_size - s->high_water;
            if (s->journal) journal_bytes(s, s->high_water, init);
            std::memset(s->window + s->high_water, 0, init);
            s->high_water += init;
        }
    }
}

inline uint16_t load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Number of equal leading bytes of a and b, at most limit.
inline unsigned common_prefix(const uint8_t* a, const uint8_t* b, unsigned limit)
{
    unsigned n = 0;
    while (n + 8 <= limit) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        const uint64_t d = x ^ y;
        if (d != 0) {
            if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
                return n + static_cast<unsigned>(__builtin_ctzll(d) >> 3);
            else
                return n + static_cast<unsigned>(__builtin_clzll(d) >> 3);
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n]) n++;
    return n;
}

// Follows the hash chain from cur_match and returns the length of the longest
// match found (at most lookahead), setting match_start to it. Only matches
// longer than prev_length count.
unsigned longest_match(DeflateState* s, unsigned cur_match)
{
    unsigned chain_length = s->max_chain_length;
    const uint8_t* scan = s->window + s->strstart;
    unsigned best_len = s->prev_length;
    unsigned nice_match = static_cast<unsigned>(s->nice_match);
    // Chain positions at or below `limit` are farther than max_dist and end the walk.
    const unsigned limit = s->strstart > max_dist(s) ? s->strstart - max_dist(s) : kNil;
    const uint16_t* prev = s->prev;
    const unsigned wmask = s->w_mask;

    // The two bytes ending the best match so far, and the first two bytes:
    // a candidate must agree on both pairs to be worth comparing.
    uint16_t scan_end = load16(scan + best_len - 1);
    const uint16_t scan_start = load16(scan);

    // When the previous match is already good, only a quarter of the chain is searched.
    if (s->prev_length >= s->good_match) chain_length >>= 2;
    if (nice_match > s->lookahead) nice_match = s->lookahead;

    do {
        const uint8_t* match = s->window + cur_match;
        // Quick rejection on the two bytes that would have to extend the best length, and on the
        // first two bytes.
        if (load16(match + best_len - 1) != scan_end || load16(match) != scan_start) continue;
        // The first two bytes are already known to be equal, so comparing starts at offset 2 and
        // runs up to kMaxMatch.
        const unsigned len = 2 + common_prefix(scan + 2, match + 2, kMaxMatch - 2);
        if (len > best_len) {
            s->match_start = cur_match;
            best_len = len;
            if (len >= nice_match) break;
            scan_end = load16(scan + best_len - 1);
        }
        // chain_length is unsigned: a chain limit of 0 wraps and means no limit.
    } while ((cur_match = prev[cur_match & wmask]) > limit && --chain_length != 0);

    // The comparison may run past the valid data into the zeroed tail, so the result is clamped to
    // the lookahead.
    return best_len <= s->lookahead ? best_len : s->lookahead;
}

// Flushes the block in progress (the bytes from block_start to strstart, or
// none once they left the window) and moves pending output on.
inline void flush_block_only(DeflateState* s, int last)
{
    // A negative block_start means the block's start slid out of the window, so no raw bytes are
    // passed.
    tr_flush_block(s, s->block_start >= 0 ? s->window + s->block_start : nullptr,
                   static_cast<size_t>(static_cast<long>(s->strstart) - s->block_start), last);
    s->block_start = s->strstart;
    flush_pending(s->strm);
}

}  // namespace

// Resets every chain head to kNil; prev is left as it is.
void clear_hash(DeflateState* s)
{
    std::memset(s->head, 0, s->hash_size * sizeof(uint16_t));
}

// Returns from the calling deflate routine once the output buffer is full.
#define FLUSH_BLOCK(s, last)                                           \
    do {                                                               \
        flush_block_only(s, last);                                     \
        if ((s)->strm->avail_out == 0) return last ? kFinishStarted : kNeedMore; \
    } while (0)

BlockState deflate_fast(DeflateState* s, int flush)
{
    for (;;) {
        if (s->lookahead < kMinLookahead) {
            fill_window(s);
            // Without a flush request it waits for more input, so matches can use a full
            // lookahead. With a flush it codes what remains.
            if (s->lookahead < kMinLookahead && flush == Z_NO_FLUSH) return kNeedMore;
            if (s->lookahead == 0) break;
        }

        unsigned hash_head = kNil;
        if (s->lookahead >= static_cast<unsigned>(kMinMatch)) hash_head = insert_string(s, s->strstart);

        // When no search runs, match_length is still 0 from the previous step, so a literal is
        // coded.
        if (hash_head != kNil && s->strstart - hash_head <= max_dist(s))
            s->match_length = longest_match(s, hash_head);

        bool bflush;
        if (s->match_length >= static_cast<unsigned>(kMinMatch)) {
            bflush = tally_dist(s, s->strstart - s->match_start, s->match_length - kMinMatch);
            s->lookahead -= s->match_length;
            // Short matches hash every string inside them. A match of 4 inserts strstart+1..+3 and
            // then moves to +4. Longer matches skip the insertion and re-seed ins_h at the new
            // position.
            if (s->match_length <= s->max_lazy_match && s->lookahead >= static_cast<unsigned>(kMinMatch)) {
                s->match_length--;
                do {
                    s->strstart++;
                    insert_string(s, s->strstart);
                } while (--s->match_length != 0);
                s->strstart++;
            } else {
                s->strstart += s->match_length;
                s->match_length = 0;
                s->ins_h = s->window[s->strstart];
                update_hash(s, s->ins_h, s->window[s->strstart + 1]);
            }
        } else {
            bflush = tally_lit(s, s->window[s->strstart]);
            s->lookahead--;
            s->strstart++;
        }
        if (bflush) FLUSH_BLOCK(s, 0);
    }
    // Up to kMinMatch - 1 trailing bytes stay unhashed, and fill_window hashes them once more
    // input arrives.
    s->insert = s->strstart < static_cast<unsigned>(kMinMatch - 1) ? s->strstart : kMinMatch - 1;
    if (flush == Z_FINISH) {
        FLUSH_BLOCK(s, 1);
        return kFinishDone;
    }
    // Codes any symbols tallied since the last block.
    if (s->last_lit != 0) FLUSH_BLOCK(s, 0);
    return kBlockDone;
}

// Lazy parser: the match found at strstart - 1 is coded only if the match at strstart is not
// longer. Otherwise that byte becomes a literal and the newer match waits one step.
BlockState deflate_slow(DeflateState* s, int flush)
{
    for (;;) {
        if (s->lookahead < kMinLookahead) {
            fill_window(s);
            if (s->lookahead < kMinLookahead && flush == Z_NO_FLUSH) return kNeedMore;
            if (s->lookahead == 0) break;
        }

        unsigned hash_head = kNil;
        if (s->lookahead >= static_cast<unsigned>(kMinMatch)) hash_head = insert_string(s, s->strstart);

        s->prev_length = s->match_length;
        s->prev_match = s->match_start;
        // kMinMatch - 1 stands for "no match".
        s->match_length = kMinMatch - 1;

        if (hash_head != kNil && s->prev_length < s->max_lazy_match && s->strstart - hash_head <= max_dist(s)) {
            s->match_length = longest_match(s, hash_head);
            // A short match is not worth it in filtered data; far-away
            // length-3 matches are kept.
            if (s->match_length <= 5 && s->strategy == Z_FILTERED) s->match_length = kMinMatch - 1;
        }

        // Codes the previous match, which began at strstart - 1. For prev_length 5, strstart moves
        // 4 further, inserting each string whose kMinMatch bytes lie within the data.
        if (s->prev_length >= static_cast<unsigned>(kMinMatch) && s->match_length <= s->prev_length) {
            const unsigned max_insert = s->strstart + s->lookahead - kMinMatch;
            const bool bflush =
                tally_dist(s, s->strstart - 1 - s->prev_match, s->prev_length - kMinMatch);
            s->lookahead -= s->prev_length - 1;
            s->prev_length -= 2;
            do {
                if (++s->strstart <= max_insert) insert_string(s, s->strstart);
            } while (--s->prev_length != 0);
            s->match_available = 0;
            s->match_length = kMinMatch - 1;
            s->strstart++;
            if (bflush) FLUSH_BLOCK(s, 0);
        } else if (s->match_available) {
            if (tally_lit(s, s->window[s->strstart - 1])) flush_block_only(s, 0);
            s->strstart++;
            s->lookahead--;
            if (s->strm->avail_out == 0) return kNeedMore;
        } else {
            // Nothing is pending yet, so the choice for this position is deferred by one byte.
            s->match_available = 1;
            s->strstart++;
            s->lookahead--;
        }
    }
    // A byte still held back for the lazy decision is coded as a literal.
    if (s->match_available) {
        (void)tally_lit(s, s->window[s->strstart - 1]);
        s->match_available = 0;
    }
    s->insert = s->strstart < static_cast<unsigned>(kMinMatch - 1) ? s->strstart : kMinMatch - 1;
    if (flush == Z_FINISH) {
        FLUSH_BLOCK(s, 1);
        return kFinishDone;
    }
    if (s->last_lit != 0) FLUSH_BLOCK(s, 0);
    return kBlockDone;
}

}  // namespace zdeflate
