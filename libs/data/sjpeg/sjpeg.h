#pragma once
// Baseline JPEG encoder and the tools that read back what an existing JPEG
// stream was quantised with.
#include <cstdint>
#include <string>

namespace sjpeg {

// Fills `quant` (table 0 luma, table 1 chroma, natural order) from the DQT
// segments of a whole JPEG stream. Both matrices start all zero; a stored
// table has no zero entry. Returns how many distinct table ids (0..3) were
// seen, 0 for none or for malformed data.
[[nodiscard]] int FindQuantizer(const std::string& jpeg, uint8_t quant[2][64]);
[[nodiscard]] int FindQuantizer(const uint8_t* data, size_t size, uint8_t quant[2][64]);

// The whole quality 0..100 whose matrix for `table` (0 luma, 1 chroma) lies
// nearest to `matrix` in squared distance; the lower quality wins a tie.
[[nodiscard]] float EstimateQuality(const uint8_t matrix[64], int table);

// Width and height of the first SOF0/SOF1 frame. `is_yuv420` may be null;
// when given it tells whether the frame is three components sampled 2x2,1x1,1x1.
[[nodiscard]] bool ReadDimensions(const std::string& jpeg, int* width, int* height, int* is_yuv420);
[[nodiscard]] bool ReadDimensions(const uint8_t* data, int size, int* width, int* height,
                                  int* is_yuv420);

// The quantisation matrix (natural order, entries 1..255) that `quality`
// gives for `table` (0 luma, 1 chroma).
void QualityMatrix(float quality, int table, uint8_t out[64]);

}  // namespace sjpeg
