// Sizes of candidate scanlines, measured with the project's own deflate: the
// trial strategies deflate each row alone, the incremental ones count the
// running stream plus the row in the size-count mode without writing bytes,
// as a trial that the stream undoes (its cost follows the row, not the
// stream's window and hash table).
#include "filter_trial.h"

#include <algorithm>
#include <new>
#include <vector>

#include "mirtpng.h"
#include "zdeflate.h"

namespace {

struct Tuning {
  int level, strategy, good, lazy, nice, chain;
};

Tuning tuning_of(unsigned strategy) {
  switch (strategy) {
    case LFS_TRIAL_FILTERED:
    case LFS_INCREMENTAL_FILTERED: return {9, Z_FILTERED, 4, 32, 32, 25};
    case LFS_TRIAL_RLE:
    case LFS_INCREMENTAL_RLE: return {1, Z_RLE, 4, 32, 32, 25};
    default: return {1, Z_RLE, 1, 8, 8, 24};  // the two lighter-search variants
  }
}

// Raw-stream window bits: log2 of the data, held to 9..15.
int window_bits_for(uint64_t bytes) {
  int log2 = 0;
  while (log2 < 62 && (uint64_t{2} << log2) <= bytes) ++log2;
  return -std::max(9, std::min(15, log2 + 1));
}

bool is_incremental(unsigned strategy) {
  return strategy >= LFS_INCREMENTAL_FILTERED && strategy <= LFS_INCREMENTAL_RLE_FAST;
}

}  // namespace

struct RowSizer {
  Tuning tuning{};
  bool incremental = false;
  z_stream running{};
  bool running_live = false;
  std::vector<uint8_t> out;  // trial output room
  uint8_t dummy = 0;         // the counting mode writes nothing but wants a target

  ~RowSizer() {
    if (running_live) deflateEnd(&running);
  }
};

void RowSizerDeleter::operator()(RowSizer* sizer) const { delete sizer; }

RowSizerPtr row_sizer_create(unsigned strategy, size_t linebytes, unsigned rows) {
  RowSizerPtr s(new (std::nothrow) RowSizer);
  if (!s) return nullptr;
  s->tuning = tuning_of(strategy);
  s->incremental = is_incremental(strategy);
  const uint64_t span = s->incremental ? uint64_t{linebytes + 1} * rows : linebytes;
  if (deflateInit2_(&s->running, s->tuning.level, Z_DEFLATED, window_bits_for(span), 9, s->tuning.strategy,
                    ZDEFLATE_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
    return nullptr;
  s->running_live = true;
  if (s->incremental) {
    deflateTune(&s->running, s->tuning.good, s->tuning.lazy, s->tuning.nice, s->tuning.chain);
  } else {
    try {
      s->out.resize(deflateBound(&s->running, static_cast<uLong>(linebytes)));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return s;
}

uint64_t row_sizer_measure(RowSizer* s, const uint8_t* data, size_t size) {
  if (s->incremental) {
    uLong total = 0;
    if (deflateCountTrial(&s->running, data, static_cast<uInt>(size), &total) != Z_OK) return UINT64_MAX;
    return total;
  }
  // Tuning is undone by every reset, so it is applied before each row.
  deflateTune(&s->running, s->tuning.good, s->tuning.lazy, s->tuning.nice, s->tuning.chain);
  s->running.next_in = const_cast<uint8_t*>(data);
  s->running.avail_in = static_cast<uInt>(size);
  int rc;
  do {
    // Real room only; should a row ever outgrow it, the room is reused and
    // total_out still counts every byte.
    s->running.next_out = s->out.data();
    s->running.avail_out = static_cast<uInt>(s->out.size());
    rc = deflate(&s->running, Z_FINISH);
  } while (rc == Z_OK);
  const uint64_t result = rc == Z_STREAM_END ? s->running.total_out : UINT64_MAX;
  deflateReset(&s->running);
  return result;
}

void row_sizer_append(RowSizer* s, const uint8_t* scanline, size_t size) {
  s->running.next_in = const_cast<uint8_t*>(scanline);
  s->running.avail_in = static_cast<uInt>(size);
  s->running.next_out = &s->dummy;
  s->running.avail_out = 0xFFFFFFFFu;
  (void)deflateCount(&s->running, Z_NO_FLUSH);
}
