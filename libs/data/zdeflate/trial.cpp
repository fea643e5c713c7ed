// Size-count trials: the exact length a raw stream would have if some data
// were appended and the stream finished, after which the stream is exactly as
// it was. A journal records the old contents of every window byte and chain
// entry the trial changes, so undoing costs what the trial touched rather than
// a copy of the whole window and hash table.
#include <cstdlib>
#include <cstring>
#include <new>

#include "state.h"
#include "zdeflate.h"
#include "memory_failures.h"

namespace zdeflate {

struct TrialJournal {
    struct Word {
        uint16_t* at;
        uint16_t old;
    };
    struct Range {
        size_t offset;
        size_t length;
        size_t saved;  // where its old bytes start in `bytes`
    };

    Word* words = nullptr;
    size_t word_count = 0, word_room = 0;
    Range* ranges = nullptr;
    size_t range_count = 0, range_room = 0;
    uint8_t* bytes = nullptr;
    size_t byte_count = 0, byte_room = 0;

    // Whole window and chains as they were when the window slid (or when the
    // records ran out of room); later changes need no records.
    bool snapshot_taken = false;
    uint8_t* snapshot_window = nullptr;
    uint16_t* snapshot_prev = nullptr;
    uint16_t* snapshot_head = nullptr;

    DeflateState saved_state;
};

void journal_snapshot(DeflateState* s)
{
    TrialJournal* j = s->journal;
    if (j->snapshot_taken) return;
    std::memcpy(j->snapshot_window, s->window, s->window_size);
    std::memcpy(j->snapshot_prev, s->prev, s->w_size * sizeof(uint16_t));
    std::memcpy(j->snapshot_head, s->head, s->hash_size * sizeof(uint16_t));
    j->snapshot_taken = true;
}

void journal_word(DeflateState* s, uint16_t* at)
{
    TrialJournal* j = s->journal;
    if (j->snapshot_taken) return;
    if (j->word_count == j->word_room) return journal_snapshot(s);
    j->words[j->word_count++] = {at, *at};
}

void journal_bytes(DeflateState* s, size_t offset, size_t length)
{
    TrialJournal* j = s->journal;
    if (j->snapshot_taken || length == 0) return;
    if (j->range_count == j->range_room || j->byte_room - j->byte_count < length) return journal_snapshot(s);
    j->ranges[j->range_count++] = {offset, length, j->byte_count};
    std::memcpy(j->bytes + j->byte_count, s->window + offset, length);
    j->byte_count += length;
}

namespace {

template <typename T>
bool ensure_room(T** items, size_t* room, size_t wanted)
{
    if (*room >= wanted) return true;
    void* grown = noting_realloc(*items, wanted * sizeof(T));
    if (!grown) return false;
    *items = static_cast<T*>(grown);
    *room = wanted;
    return true;
}

TrialJournal* journal_for(z_streamp strm, DeflateState* s)
{
    if (s->journal_store) return s->journal_store;
    void* memory = strm->zalloc(strm->opaque, 1, sizeof(TrialJournal));
    if (!memory) return nullptr;
    auto* j = new (memory) TrialJournal;
    s->journal_store = j;
    j->snapshot_window = static_cast<uint8_t*>(strm->zalloc(strm->opaque, s->w_size, 2));
    j->snapshot_prev = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->w_size, sizeof(uint16_t)));
    j->snapshot_head = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->hash_size, sizeof(uint16_t)));
    if (!j->snapshot_window || !j->snapshot_prev || !j->snapshot_head) {
        journal_release(strm, s);
        return nullptr;
    }
    return j;
}

void undo(DeflateState* s, TrialJournal* j)
{
    if (j->snapshot_taken) {
        std::memcpy(s->window, j->snapshot_window, s->window_size);
        std::memcpy(s->prev, j->snapshot_prev, s->w_size * sizeof(uint16_t));
        std::memcpy(s->head, j->snapshot_head, s->hash_size * sizeof(uint16_t));
    }
    // Newest first: a place changed twice gets its oldest contents back.
    for (size_t i = j->range_count; i-- > 0;) {
        const TrialJournal::Range& r = j->ranges[i];
        std::memcpy(s->window + r.offset, j->bytes + r.saved, r.length);
    }
    for (size_t i = j->word_count; i-- > 0;) *j->words[i].at = j->words[i].old;
}

}  // namespace

void journal_release(z_streamp strm, DeflateState* s)
{
    TrialJournal* j = s->journal_store;
    if (!j) return;
    std::free(j->words);
    std::free(j->ranges);
    std::free(j->bytes);
    if (j->snapshot_window) strm->zfree(strm->opaque, j->snapshot_window);
    if (j->snapshot_prev) strm->zfree(strm->opaque, j->snapshot_prev);
    if (j->snapshot_head) strm->zfree(strm->opaque, j->snapshot_head);
    j->~TrialJournal();
    strm->zfree(strm->opaque, j);
    s->journal_store = nullptr;
    s->journal = nullptr;
}

}  // namespace zdeflate

using namespace zdeflate;

int deflateCountTrial(z_streamp strm, const Bytef* data, uInt size, uLong* total_out)
{
    if (strm == Z_NULL || strm->state == Z_NULL || total_out == nullptr || (data == nullptr && size != 0))
        return Z_STREAM_ERROR;
    auto* s = static_cast<DeflateState*>(static_cast<void*>(strm->state));
    if (s->wrap != 0 || s->pending != 0 || s->journal != nullptr) return Z_STREAM_ERROR;
    TrialJournal* j = journal_for(strm, s);
    if (!j) return Z_MEM_ERROR;
    // Finishing hashes every string not yet hashed at most once (two chain
    // entries each): the lookahead the stream holds back, the strings still
    // waiting for their third byte, and the data. The window takes the data
    // plus its zeroed margin. Room for that is reserved before anything
    // changes; should it still run out, the journal falls back to a snapshot.
    const size_t strings = size_t{size} + s->lookahead + s->insert + 2 * kMinMatch;
    const size_t words = 2 * strings + 16;
    const size_t bytes = size_t{size} + 2 * kWinInit + 64;
    if (!ensure_room(&j->words, &j->word_room, words) || !ensure_room(&j->ranges, &j->range_room, size_t{64}) ||
        !ensure_room(&j->bytes, &j->byte_room, bytes))
        return Z_MEM_ERROR;
    j->word_count = j->range_count = j->byte_count = 0;
    j->snapshot_taken = false;
    std::memcpy(static_cast<void*>(&j->saved_state), static_cast<const void*>(s), sizeof(DeflateState));
    const z_stream saved_stream = *strm;

    uint8_t sink = 0;  // the counting mode writes nothing
    strm->next_in = const_cast<Bytef*>(data);
    strm->avail_in = size;
    strm->next_out = &sink;
    strm->avail_out = 0xFFFFFFFFu;
    s->journal = j;
    const int rc = deflateCount(strm, Z_FINISH);
    *total_out = strm->total_out;

    undo(s, j);
    std::memcpy(static_cast<void*>(s), static_cast<const void*>(&j->saved_state), sizeof(DeflateState));
    *strm = saved_stream;
    s->journal = nullptr;
    if (rc == Z_STREAM_END) return Z_OK;
    return rc < 0 ? rc : Z_BUF_ERROR;
}
