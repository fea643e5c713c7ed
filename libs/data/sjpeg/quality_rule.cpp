#include "quality_rule.h"

#include <cmath>

#include "sjpeg.h"

namespace sjpeg {

// ITU-T T.81 Annex K tables K.1 (luminance) and K.2 (chrominance).
const uint8_t kBaseMatrices[2][64] = {
    {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99},
    {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99},
};
static_assert(sizeof(kBaseMatrices) == 2 * 64, "two 8x8 base matrices");

float QualityFactor(float quality)
{
    // Written so that a NaN falls through every comparison to 0.
    if (quality <= 0.f) return 50.f;
    if (quality < 50.f) return std::floor(5000.f / quality) / 100.f;
    if (quality < 100.f) return std::floor(200.f - 2.f * quality) / 100.f;
    return 0.f;
}

void ScaledMatrix(float factor, int table, uint8_t out[64])
{
    const uint8_t* base = kBaseMatrices[table == 0 ? 0 : 1];
    for (int i = 0; i < 64; ++i) {
        const float scaled = static_cast<float>(base[i]) * factor + 0.5f;
        // Truncation toward zero; scaled is positive, so this rounds halves up.
        int v = scaled >= 255.f ? 255 : static_cast<int>(scaled);
        if (v < 1) v = 1;
        out[i] = static_cast<uint8_t>(v);
    }
}

void QualityMatrix(float quality, int table, uint8_t out[64])
{
    ScaledMatrix(QualityFactor(quality), table, out);
}

}  // namespace sjpeg
