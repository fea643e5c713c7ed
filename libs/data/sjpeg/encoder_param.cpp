// The parameter record and its translation into the encoder's settings.
#include <cstring>

#include "encoder.h"

namespace sjpeg {
namespace {

// Truncates: 12.7 gives 12, so callers add 0.5 first to round to 13.
uint8_t ClampEntry(double v)
{
    // NaN and negatives fall to 1.
    if (!(v >= 1.)) return 1;
    if (v >= 255.) return 255;
    return uint8_t(v);
}

int ClampTolerance(int t) { return t < 0 ? 0 : t > 100 ? 100 : t; }

}  // namespace

EncoderParam::EncoderParam() : EncoderParam(75.f) {}

EncoderParam::EncoderParam(float quality)
{
    ResetToDefaults(quality);
    // ResetToDefaults leaves the limit matrices alone, so only construction fills them with 1.
    std::memset(min_quant, 1, sizeof(min_quant));
}

void EncoderParam::ResetToDefaults(float quality)
{
    yuv_mode = kYuvAuto;
    huffman_optimize = true;
    adaptive_quantization = true;
    adaptive_bias = false;
    use_trellis = false;
    target_mode = 0;
    target_value = 0.f;
    passes = 1;
    tolerance = 1.f;
    qmin = 0.f;
    qmax = 100.f;
    quantization_bias = 120;
    qdelta_max_luma = 12;
    qdelta_max_chroma = 1;
    use_min_quant = false;
    min_quant_tolerance = 0;
    SetQuality(quality);
}

void EncoderParam::SetQuality(float quality)
{
    QualityMatrix(quality, 0, quant[0]);
    QualityMatrix(quality, 1, quant[1]);
}

void EncoderParam::ResetMetadata()
{
    iccp.clear();
    exif.clear();
    xmp.clear();
    app_markers.clear();
}

// Reductions below 1 count as 1; each entry becomes m * 100 / r plus 0.5, truncated, so 16 at
// reduction 50 gives 32.5, stored as 32.
void EncoderParam::ScaleQuantMatrices(const uint8_t m[2][64], float reduction)
{
    const double r = reduction > 1.f ? double(reduction) : 1.;
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 64; ++i) quant[t][i] = ClampEntry(m[t][i] * 100. / r + 0.5);
    }
}

// Turning the limit off keeps the old limit matrices, which ApplyParam then ignores.
void EncoderParam::LimitToCurrentMatrices(bool limit, int tol)
{
    use_min_quant = limit;
    if (limit) {
        std::memcpy(min_quant, quant, sizeof(min_quant));
        min_quant_tolerance = ClampTolerance(tol);
    }
}

void EncoderParam::SetMinimumMatrices(const uint8_t m[2][64], int tol)
{
    use_min_quant = true;
    std::memcpy(min_quant, m, sizeof(min_quant));
    min_quant_tolerance = ClampTolerance(tol);
}

bool Encoder::ApplyParam(const EncoderParam& param)
{
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 64; ++i) quants_[t].quant[i] = ClampEntry(param.quant[t][i] + 0.5);
    }
    if (param.use_min_quant) {
        SetMinimumMatrices(param.min_quant, param.min_quant_tolerance);
    } else {
        ResetMinimumMatrices();
    }
    // Huffman optimisation alone gives 1, adaptive quantisation alone 3, both 4; the trellis
    // counts only with adaptive quantisation and gives 7, or 3 without Huffman optimisation, where
    // SetCompressionMethod leaves it off.
    int method = param.huffman_optimize ? 1 : 0;
    if (param.adaptive_quantization) {
        method += 3;
        if (param.use_trellis) method = param.huffman_optimize ? 7 : 3;
    }
    SetCompressionMethod(method);
    SetQuantizationBias(param.quantization_bias, param.adaptive_bias);
    SetQuantizationDeltas(param.qdelta_max_luma, param.qdelta_max_chroma);
    SetMetadata(param.iccp, 0);
    SetMetadata(param.exif, 1);
    SetMetadata(param.xmp, 2);
    SetMetadata(param.app_markers, 3);
    // Kept within 1..20; more than one pass forces the whole-picture store and run-level reuse.
    passes_ = param.passes < 1 ? 1 : param.passes > 20 ? 20 : param.passes;
    if (passes_ > 1) {
        search_hook_ = param.search_hook != nullptr ? param.search_hook : &default_hook_;
        use_extra_memory_ = true;
        reuse_run_levels_ = true;
        // A failing hook setup returns before memory_ is chosen, with the other settings already
        // applied.
        if (!search_hook_->Setup(param)) return false;
    }
    memory_ = param.memory != nullptr ? param.memory : DefaultMemory::Instance();
    return true;
}

}  // namespace sjpeg
