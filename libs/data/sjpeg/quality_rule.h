#pragma once
// The rule that turns a quality number into quantisation matrices; shared by
// every part of the encoder that needs a matrix for a quality.
#include <cstdint>

namespace sjpeg {

// Luma (0) and chroma (1) base matrices, natural order.
extern const uint8_t kBaseMatrices[2][64];

// Scale applied to the base matrices: 1 at quality 50, 0 at 100 and above
// (and for NaN), 50 at 0 and below. Single precision throughout.
float QualityFactor(float quality);

// Base matrix `table` scaled by `factor`, each entry rounded and kept in 1..255.
void ScaledMatrix(float factor, int table, uint8_t out[64]);

}  // namespace sjpeg
