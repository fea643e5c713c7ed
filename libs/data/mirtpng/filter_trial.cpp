// Sizes of candidate scanlines, measured with the project's own deflate in
// its size-count mode: the trial strategies count each row alone, the
// incremental ones the running stream plus the row. Each measure is a trial
// that the stream undoes, so its cost follows the row, not the stream's window
// and hash table (no copy of them, no reset clearing them).
#include "filter_trial.h"

#include <algorithm>
#include <new>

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
  z_stream running{};
  bool running_live = false;
  uint8_t dummy = 0;         // the counting mode writes nothing but wants a target

  ~RowSizer() {
    if (running_live) deflateEnd(&running);
  }
};

void RowSizerDeleter::operator()(RowSizer* sizer) const { delete sizer; }

RowSizerPtr row_sizer_create(unsigned strategy, size_t linebytes, unsigned rows) {
  RowSizerPtr s(new (std::nothrow) RowSizer);
  if (!s) return nullptr;
  const Tuning t = tuning_of(strategy);
  const uint64_t span = is_incremental(strategy) ? uint64_t{linebytes + 1} * rows : linebytes;
  if (deflateInit2_(&s->running, t.level, Z_DEFLATED, window_bits_for(span), 9, t.strategy, ZDEFLATE_VERSION,
                    static_cast<int>(sizeof(z_stream))) != Z_OK)
    return nullptr;
  s->running_live = true;
  deflateTune(&s->running, t.good, t.lazy, t.nice, t.chain);
  return s;
}

uint64_t row_sizer_measure(RowSizer* s, const uint8_t* data, size_t size) {
  // Trial strategies measure on a stream that stays empty, incremental ones
  // on the running stream: either way the trial is undone afterwards.
  uLong total = 0;
  if (deflateCountTrial(&s->running, data, static_cast<uInt>(size), &total) != Z_OK) return UINT64_MAX;
  return total;
}

void row_sizer_append(RowSizer* s, const uint8_t* scanline, size_t size) {
  s->running.next_in = const_cast<uint8_t*>(scanline);
  s->running.avail_in = static_cast<uInt>(size);
  s->running.next_out = &s->dummy;
  s->running.avail_out = 0xFFFFFFFFu;
  (void)deflateCount(&s->running, Z_NO_FLUSH);
}
