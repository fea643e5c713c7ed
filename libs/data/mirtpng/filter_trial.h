// Compressed-size measurement of candidate scanlines for the trial and
// incremental filter strategies. Internal to the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct RowSizer;
struct RowSizerDeleter {
  void operator()(RowSizer* sizer) const;
};
using RowSizerPtr = std::unique_ptr<RowSizer, RowSizerDeleter>;

// strategy: one of the trial (5, 9, 13) or incremental (10, 11, 12) filter
// strategies; linebytes and rows describe the image or pass being filtered.
// Null when the streams cannot be set up.
RowSizerPtr row_sizer_create(unsigned strategy, size_t linebytes, unsigned rows);

// Trial strategies: the exact raw DEFLATE size of data compressed alone.
// Incremental strategies: the exact size of every appended scanline plus this
// one, finished. UINT64_MAX when the stream failed.
uint64_t row_sizer_measure(RowSizer* sizer, const uint8_t* data, size_t size);

// Incremental strategies: the chosen scanline joins the running stream.
void row_sizer_append(RowSizer* sizer, const uint8_t* scanline, size_t size);
