// Deflate streams under zlib's names: set-up, reset, tuning, bounds, the
// common body of deflate and deflateCount, copies and release.

#include "zdeflate.h"

#include "state.h"
#include "memory_failures.h"

#include <cstdlib>
#include <cstring>

using namespace zdeflate;

namespace {

struct Config {
    uint16_t good_length;  // chains are searched a quarter as far beyond this match length
    uint16_t max_lazy;     // no lazy search beyond this length; fast parser: insertion limit
    uint16_t nice_length;  // a match this long ends the search
    uint16_t max_chain;
    bool lazy;
};

constexpr Config kConfigTable[] = {
    /* 0 */ {16, 258, 258, 2048, true},
    /* 1 */ {16, 258, 258, 4096, true},
    /* 2 */ {4, 5, 16, 8, false},
    /* 3 */ {4, 6, 32, 32, false},
    /* 4 */ {4, 4, 16, 16, true},
    /* 5 */ {8, 16, 32, 32, true},
    /* 6 */ {8, 16, 128, 128, true},
    /* 7 */ {8, 32, 128, 256, true},
    /* 8 */ {32, 258, 258, 2048, true},
    /* 9 */ {32, 258, 258, 4096, true},
};
static_assert(sizeof(kConfigTable) / sizeof(kConfigTable[0]) == 10, "one row per level 0-9");

constexpr int kDefMemLevel = 8;

const char kStreamError[] = "stream error";
const char kBufferError[] = "buffer error";
const char kInsufficientMemory[] = "insufficient memory";

voidpf default_alloc(voidpf, uInt items, uInt size)
{
    return noting_malloc(static_cast<uint32_t>(items * size));
}

void default_free(voidpf, voidpf address) { std::free(address); }

inline DeflateState* state_of(z_streamp strm)
{
    return static_cast<DeflateState*>(static_cast<void*>(strm->state));
}

inline void set_msg(z_streamp strm, const char* text) { strm->msg = const_cast<char*>(text); }

// Largest block the block layer may write at once: a fixed- or dynamic-code
// block stays under 4 bytes per symbol, and a stored block (the only kind at
// level 0 while its bytes are in the window) under the window size.
size_t pending_size_for(unsigned lit_bufsize, size_t window_size)
{
    const size_t coded = 4 * static_cast<size_t>(lit_bufsize);
    return (coded > window_size ? coded : window_size) + 64;
}

void put_short_msb(DeflateState* s, unsigned b)
{
    s->pending_buf[s->pending++] = static_cast<uint8_t>(b >> 8);
    s->pending_buf[s->pending++] = static_cast<uint8_t>(b & 0xff);
}

bool valid_status(int status)
{
    switch (status) {
    case kInitState:
    case kExtraState:
    case kNameState:
    case kCommentState:
    case kHcrcState:
    case kBusyState:
    case kFinishState:
        return true;
    default:
        return false;
    }
}

void release_buffers(z_streamp strm, DeflateState* s)
{
    journal_release(strm, s);
    if (s->pending_buf) strm->zfree(strm->opaque, s->pending_buf);
    if (s->d_buf) strm->zfree(strm->opaque, s->d_buf);
    if (s->head) strm->zfree(strm->opaque, s->head);
    if (s->prev) strm->zfree(strm->opaque, s->prev);
    if (s->window) strm->zfree(strm->opaque, s->window);
    s->pending_buf = nullptr;
    s->d_buf = nullptr;
    s->l_buf = nullptr;
    s->head = nullptr;
    s->prev = nullptr;
    s->window = nullptr;
}

// Allocates the window, chains, pending buffer and symbol buffer for the sizes
// recorded in s; false when any is missing (those obtained stay recorded).
bool allocate_buffers(z_streamp strm, DeflateState* s)
{
    s->window = static_cast<uint8_t*>(strm->zalloc(strm->opaque, s->w_size, 2 * sizeof(uint8_t)));
    s->prev = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->w_size, sizeof(uint16_t)));
    s->head = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->hash_size, sizeof(uint16_t)));
    s->pending_buf = static_cast<uint8_t*>(
        strm->zalloc(strm->opaque, static_cast<uInt>(s->pending_buf_size), 1));
    // Symbols: lit_bufsize 16-bit distances, then lit_bufsize bytes.
    s->d_buf = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->lit_bufsize, 3));
    s->l_buf = s->d_buf ? reinterpret_cast<uint8_t*>(s->d_buf + s->lit_bufsize) : nullptr;
    return s->window && s->prev && s->head && s->pending_buf && s->d_buf;
}

void lm_init(DeflateState* s)
{
    s->window_size = 2 * static_cast<size_t>(s->w_size);
    clear_hash(s);
    const Config& c = kConfigTable[s->level];
    s->max_lazy_match = c.max_lazy;
    s->good_match = c.good_length;
    s->nice_match = c.nice_length;
    s->max_chain_length = c.max_chain;
    s->strstart = 0;
    s->block_start = 0;
    s->lookahead = 0;
    s->insert = 0;
    s->match_length = s->prev_length = kMinMatch - 1;
    s->match_available = 0;
    s->ins_h = 0;
}

// Points everything inside dest's state at dest's own storage.
void repoint(z_streamp dest, DeflateState* ds, size_t pending_offset)
{
    ds->strm = dest;
    ds->pending_out = ds->pending_buf + pending_offset;
    ds->l_buf = reinterpret_cast<uint8_t*>(ds->d_buf + ds->lit_bufsize);
}

void copy_history(DeflateState* ds, const DeflateState* ss)
{
    std::memcpy(ds->window, ss->window, 2 * static_cast<size_t>(ss->w_size));
    std::memcpy(ds->prev, ss->prev, ss->w_size * sizeof(uint16_t));
    std::memcpy(ds->head, ss->head, ss->hash_size * sizeof(uint16_t));
}

// Makes dest an independent stream with its own state and buffers, a copy of
// source's state; on failure dest holds no state.
int copy_allocating(z_streamp dest, z_streamp source)
{
    DeflateState* ss = state_of(source);
    std::memcpy(static_cast<void*>(dest), static_cast<const void*>(source), sizeof(z_stream));
    // Until the copy has a state of its own, dest must not look like it owns source's.
    dest->state = Z_NULL;
    auto* ds = static_cast<DeflateState*>(dest->zalloc(dest->opaque, 1, sizeof(DeflateState)));
    if (ds == nullptr) return Z_MEM_ERROR;
    std::memcpy(static_cast<void*>(ds), static_cast<const void*>(ss), sizeof(DeflateState));
    dest->state = reinterpret_cast<internal_state*>(ds);
    ds->strm = dest;
    ds->journal_store = nullptr;
    ds->journal = nullptr;
    ds->window = nullptr;
    ds->prev = nullptr;
    ds->head = nullptr;
    ds->pending_buf = nullptr;
    ds->d_buf = nullptr;
    ds->l_buf = nullptr;
    if (!allocate_buffers(dest, ds)) {
        deflateEnd(dest);
        return Z_MEM_ERROR;
    }
    copy_history(ds, ss);
    repoint(dest, ds, static_cast<size_t>(ss->pending_out - ss->pending_buf));
    return Z_OK;
}

int deflate_body(z_streamp strm, int flush, bool count)
{
    if (strm == Z_NULL || strm->state == Z_NULL || static_cast<unsigned>(flush) > Z_BLOCK)
        return Z_STREAM_ERROR;
    DeflateState* s = state_of(strm);

    if (count) {
        // Counting is exact only for a raw stream with nothing left to write.
        if (s->wrap != 0 || (flush != Z_NO_FLUSH && flush != Z_FINISH) || s->pending != 0)
            return Z_STREAM_ERROR;
    } else if (s->count_only) {
        // Its bit buffer and symbols are no longer real: writing would corrupt.
        return Z_STREAM_ERROR;
    }

    if (strm->next_out == Z_NULL || (strm->next_in == Z_NULL && strm->avail_in != 0) ||
        (s->status == kFinishState && flush != Z_FINISH)) {
        set_msg(strm, kStreamError);
        return Z_STREAM_ERROR;
    }
    if (strm->avail_out == 0) {
        set_msg(strm, kBufferError);
        return Z_BUF_ERROR;
    }

    s->strm = strm;
    if (count) {
        s->count_only = 1;
        s->counting = 1;
    }
    struct CountingOff {
        DeflateState* s;
        ~CountingOff() { s->counting = 0; }
    } counting_off{s};

    const int old_flush = s->last_flush;
    s->last_flush = flush;

    if (s->status == kInitState) {
        unsigned header = (Z_DEFLATED + ((s->w_bits - 8) << 4)) << 8;
        unsigned level_flags;
        if (s->strategy >= Z_HUFFMAN_ONLY || s->level < 2)
            level_flags = 0;
        else if (s->level < 6)
            level_flags = 1;
        else if (s->level == 6)
            level_flags = 2;
        else
            level_flags = 3;
        header |= level_flags << 6;
        header += 31 - (header % 31);
        s->status = kBusyState;
        put_short_msb(s, header);
        strm->adler = 1;
    }

    // Flushes are ranked so that a repeated or weaker flush with no new input
    // is refused as making no progress.
    auto rank = [](int f) { return 2 * f - (f > 4 ? 9 : 0); };
    if (s->pending != 0) {
        flush_pending(strm);
        if (strm->avail_out == 0) {
            s->last_flush = -1;
            return Z_OK;
        }
    } else if (strm->avail_in == 0 && rank(flush) <= rank(old_flush) && flush != Z_FINISH) {
        set_msg(strm, kBufferError);
        return Z_BUF_ERROR;
    }

    if (s->status == kFinishState && strm->avail_in != 0) {
        set_msg(strm, kBufferError);
        return Z_BUF_ERROR;
    }

    if (strm->avail_in != 0 || s->lookahead != 0 || (flush != Z_NO_FLUSH && s->status != kFinishState)) {
        const BlockState bstate =
            kConfigTable[s->level].lazy ? deflate_slow(s, flush) : deflate_fast(s, flush);
        if (bstate == kFinishStarted || bstate == kFinishDone) s->status = kFinishState;
        if (bstate == kNeedMore || bstate == kFinishStarted) {
            if (strm->avail_out == 0) s->last_flush = -1;
            return Z_OK;
        }
        if (bstate == kBlockDone) {
            if (flush == Z_PARTIAL_FLUSH) {
                tr_align(s);
            } else if (flush != Z_BLOCK) {
                tr_stored_block(s, nullptr, 0, 0);
                if (flush == Z_FULL_FLUSH) {
                    clear_hash(s);
                    if (s->lookahead == 0) {
                        s->strstart = 0;
                        s->block_start = 0;
                        s->insert = 0;
                    }
                }
            }
            flush_pending(strm);
            if (strm->avail_out == 0) {
                s->last_flush = -1;
                return Z_OK;
            }
        }
    }

    if (flush != Z_FINISH) return Z_OK;
    if (s->wrap <= 0) return Z_STREAM_END;

    put_short_msb(s, static_cast<unsigned>(strm->adler >> 16));
    put_short_msb(s, static_cast<unsigned>(strm->adler & 0xffff));
    flush_pending(strm);
    if (s->wrap > 0) s->wrap = -s->wrap;
    return s->pending != 0 ? Z_OK : Z_STREAM_END;
}

int refuse(z_streamp) { return Z_STREAM_ERROR; }

}  // namespace

namespace zdeflate {

void flush_pending(z_streamp strm)
{
    DeflateState* s = state_of(strm);
    tr_flush_bits(s);
    if (s->counting) return;  // pending is a byte counter there, emptied per block
    size_t len = s->pending;
    if (len > strm->avail_out) len = strm->avail_out;
    if (len == 0) return;
    std::memcpy(strm->next_out, s->pending_out, len);
    strm->next_out += len;
    s->pending_out += len;
    strm->total_out += len;
    strm->avail_out -= static_cast<uInt>(len);
    s->pending -= len;
    if (s->pending == 0) s->pending_out = s->pending_buf;
}

}  // namespace zdeflate

extern "C" {

int deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int stream_size)
{
    if (version == Z_NULL || version[0] != '1' || stream_size != static_cast<int>(sizeof(z_stream)))
        return Z_VERSION_ERROR;
    if (strm == Z_NULL) return Z_STREAM_ERROR;

    strm->msg = Z_NULL;
    if (strm->zalloc == nullptr) {
        strm->zalloc = default_alloc;
        strm->opaque = Z_NULL;
    }
    if (strm->zfree == nullptr) strm->zfree = default_free;

    if (level == Z_DEFAULT_COMPRESSION) level = 6;
    // Range-check before negating, so no windowBits value can overflow.
    if (memLevel < 1 || memLevel > 9 || method != Z_DEFLATED || windowBits < -15 ||
        (windowBits > -8 && windowBits < 8) || windowBits > 15 || level < 0 || level > 9 ||
        strategy < 0 || strategy > Z_FIXED)
        return Z_STREAM_ERROR;
    int wrap = 1;
    if (windowBits < 0) {
        wrap = 0;
        windowBits = -windowBits;
    }
    if (windowBits == 8) windowBits = 9;  // a 256-byte window is not supported

    auto* s = static_cast<DeflateState*>(strm->zalloc(strm->opaque, 1, sizeof(DeflateState)));
    if (s == nullptr) return Z_MEM_ERROR;
    std::memset(static_cast<void*>(s), 0, sizeof(DeflateState));
    strm->state = reinterpret_cast<internal_state*>(s);
    s->strm = strm;
    s->status = kInitState;

    s->wrap = wrap;
    s->w_bits = static_cast<unsigned>(windowBits);
    s->w_size = 1u << s->w_bits;
    s->w_mask = s->w_size - 1;
    s->hash_bits = static_cast<unsigned>(memLevel) + 7;
    s->hash_size = 1u << s->hash_bits;
    s->hash_mask = s->hash_size - 1;
    s->hash_shift = (s->hash_bits + kMinMatch - 1) / kMinMatch;
    s->high_water = 0;
    s->lit_bufsize = 1u << (memLevel + 6);
    s->pending_buf_size = pending_size_for(s->lit_bufsize, 2 * static_cast<size_t>(s->w_size));

    if (!allocate_buffers(strm, s)) {
        s->status = kFinishState;
        set_msg(strm, kInsufficientMemory);
        deflateEnd(strm);
        return Z_MEM_ERROR;
    }
    s->level = level;
    s->strategy = strategy;
    return deflateReset(strm);
}

int deflateInit_(z_streamp strm, int level, const char* version, int stream_size)
{
    return deflateInit2_(strm, level, Z_DEFLATED, MAX_WBITS, kDefMemLevel, Z_DEFAULT_STRATEGY, version,
                         stream_size);
}

int deflateReset(z_streamp strm)
{
    if (strm == Z_NULL || strm->state == Z_NULL || strm->zalloc == nullptr || strm->zfree == nullptr)
        return Z_STREAM_ERROR;
    DeflateState* s = state_of(strm);
    strm->total_in = strm->total_out = 0;
    strm->msg = Z_NULL;
    strm->data_type = Z_UNKNOWN;
    s->pending = 0;
    s->pending_out = s->pending_buf;
    if (s->wrap < 0) s->wrap = -s->wrap;
    s->status = s->wrap ? kInitState : kBusyState;
    strm->adler = 1;
    s->last_flush = Z_NO_FLUSH;
    s->count_only = 0;
    s->counting = 0;
    tr_init(s);
    lm_init(s);
    return Z_OK;
}

int deflateTune(z_streamp strm, int good_length, int max_lazy, int nice_length, int max_chain)
{
    if (strm == Z_NULL || strm->state == Z_NULL) return Z_STREAM_ERROR;
    DeflateState* s = state_of(strm);
    s->good_match = static_cast<unsigned>(good_length);
    s->max_lazy_match = static_cast<unsigned>(max_lazy);
    s->nice_match = nice_length;
    s->max_chain_length = static_cast<unsigned>(max_chain);
    return Z_OK;
}

uLong deflateBound(z_streamp strm, uLong sourceLen)
{
    const uLong complen = sourceLen + ((sourceLen + 7) >> 3) + ((sourceLen + 63) >> 6) + 5;
    if (strm == Z_NULL || strm->state == Z_NULL) return complen + 6;
    const DeflateState* s = state_of(strm);
    uLong wraplen = 0;
    if (s->wrap != 0) wraplen = 6 + (s->strstart != 0 ? 4 : 0);
    // The tight bound counts on a block going out stored whenever coding would
    // grow it. Level 0 writes a block whose bytes have left the window with the
    // fixed codes, up to 9 bits a byte, so it keeps the general bound.
    if (s->level == 0 || s->w_bits != 15 || s->hash_bits != 15) return complen + wraplen;
    return sourceLen + (sourceLen >> 12) + (sourceLen >> 14) + (sourceLen >> 25) + 7 + wraplen;
}

int deflate(z_streamp strm, int flush) { return deflate_body(strm, flush, false); }

int deflateCount(z_streamp strm, int flush) { return deflate_body(strm, flush, true); }

int deflateEnd(z_streamp strm)
{
    if (strm == Z_NULL || strm->state == Z_NULL) return Z_STREAM_ERROR;
    DeflateState* s = state_of(strm);
    const int status = s->status;
    if (!valid_status(status)) return Z_STREAM_ERROR;
    release_buffers(strm, s);
    strm->zfree(strm->opaque, s);
    strm->state = Z_NULL;
    return status == kBusyState ? Z_DATA_ERROR : Z_OK;
}

// zlib's two-argument copy: a full duplicate, pending output and the symbols
// of the block in progress included, that may go on writing.
int deflateCopy(z_streamp dest, z_streamp source)
{
    // A copy onto its own source would drop the source's state.
    if (source == Z_NULL || dest == Z_NULL || dest == source || source->state == Z_NULL)
        return Z_STREAM_ERROR;
    const int ret = copy_allocating(dest, source);
    if (ret != Z_OK) return ret;
    DeflateState* ds = state_of(dest);
    const DeflateState* ss = state_of(source);
    std::memcpy(ds->pending_buf, ss->pending_buf, ss->pending_buf_size);
    std::memcpy(ds->d_buf, ss->d_buf, static_cast<size_t>(ss->lit_bufsize) * 3);
    return Z_OK;
}

// Entry points of zlib's deflate that this deflate does not offer. They are
// defined so that a caller can never reach the system zlib's versions with a
// stream of ours.
int deflateSetDictionary(z_streamp strm, const Bytef*, uInt) { return refuse(strm); }
int deflateGetDictionary(z_streamp strm, Bytef*, uInt*) { return refuse(strm); }
int deflateParams(z_streamp strm, int, int) { return refuse(strm); }
int deflatePending(z_streamp strm, unsigned*, int*) { return refuse(strm); }
int deflatePrime(z_streamp strm, int, int) { return refuse(strm); }
int deflateSetHeader(z_streamp strm, gz_headerp) { return refuse(strm); }
int deflateResetKeep(z_streamp strm);
int deflateResetKeep(z_streamp strm) { return refuse(strm); }

}  // extern "C"

int deflateCopy(z_streamp dest, z_streamp source, int allocate)
{
    if (source == Z_NULL || dest == Z_NULL || dest == source || source->state == Z_NULL)
        return Z_STREAM_ERROR;
    DeflateState* ss = state_of(source);

    if ((allocate & 0xff) != 0) {
        const int ret = copy_allocating(dest, source);
        if (ret != Z_OK) return ret;
        state_of(dest)->count_only = 1;
        return Z_OK;
    }

    // Reuse dest's state and buffers: they must exist and have the source's sizes.
    if (dest->state == Z_NULL) return Z_STREAM_ERROR;
    DeflateState* ds = state_of(dest);
    if (ds == ss || ds->w_bits != ss->w_bits || ds->hash_bits != ss->hash_bits ||
        ds->lit_bufsize != ss->lit_bufsize || ds->pending_buf_size != ss->pending_buf_size ||
        ds->window == nullptr || ds->prev == nullptr || ds->head == nullptr || ds->pending_buf == nullptr ||
        ds->d_buf == nullptr)
        return Z_STREAM_ERROR;

    internal_state* const own_state = dest->state;
    uint8_t* const window = ds->window;
    uint16_t* const prev = ds->prev;
    uint16_t* const head = ds->head;
    uint8_t* const pending_buf = ds->pending_buf;
    uint16_t* const d_buf = ds->d_buf;
    TrialJournal* const journal_store = ds->journal_store;

    std::memcpy(static_cast<void*>(dest), static_cast<const void*>(source), sizeof(z_stream));
    dest->state = own_state;
    std::memcpy(static_cast<void*>(ds), static_cast<const void*>(ss), sizeof(DeflateState));
    ds->window = window;
    ds->prev = prev;
    ds->head = head;
    ds->pending_buf = pending_buf;
    ds->d_buf = d_buf;
    ds->journal_store = journal_store;
    ds->journal = nullptr;
    copy_history(ds, ss);
    repoint(dest, ds, static_cast<size_t>(ss->pending_out - ss->pending_buf));
    ds->count_only = 1;
    return Z_OK;
}
