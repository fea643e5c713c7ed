// Search for the quality that meets a target size or PSNR: the default
// bisecting hook, the pass loop over stored coefficients and its measures.
#include <cmath>
#include <cstring>

#include "encoder.h"

namespace sjpeg {

// Copies the search settings and clamps the quality range to 0..100, with qmax never below qmin;
// for example, qmin 60 and qmax 40 give the range 60..60. The first q is the quality whose
// standard luma matrix lies closest to param.quant[0], pulled into that range. Always returns
// true.
bool SearchHook::Setup(const EncoderParam& param)
{
    target = param.target_value;
    // The tolerance arrives as a percentage, so 5 becomes 0.05; a 10000-byte target then accepts
    // results within 500 bytes.
    tolerance = param.tolerance / 100.f;
    for_size = param.target_mode == 1;
    qmin = param.qmin < 0.f ? 0.f : param.qmin;
    qmax = param.qmax > 100.f ? 100.f : (param.qmax > qmin ? param.qmax : qmin);
    q = EstimateQuality(param.quant[0], 0);
    if (q < qmin) {
        q = qmin;
    } else if (q > qmax) {
        q = qmax;
    }
    value = 0.f;
    pass = 0;
    return true;
}

void SearchHook::NextMatrix(int table, uint8_t matrix[64]) { QualityMatrix(q, table, matrix); }

// Bisects the quality range. A result above the target makes q the new upper bound; otherwise q
// becomes the lower bound. The next q is the midpoint: from range 0..100 at q 75 with too high a
// result, qmax becomes 75 and q becomes 37.5. Returns true to stop, either inside the tolerance
// band or when the step is under 0.15. q is moved even on the stopping call, so it no longer names
// the measured matrix.
bool SearchHook::Update(float result)
{
    value = result;
    if (tolerance * target > std::fabs(result - target)) return true;
    float next;
    if (result > target) {
        qmax = q;
        next = (qmin + q) / 2.f;
    } else {
        qmin = q;
        next = (q + qmax) / 2.f;
    }
    const bool done = std::fabs(next - q) < 0.15f;
    q = next;
    return done;
}

// Estimates the output in bytes from two parts. The header part adds up marker payloads, frame and
// scan segments and Huffman tables sized by their symbol counts. The data part counts the bits the
// current codes give when every stored block is coded into a BitCounter.
float Encoder::ComputeSize(const DCTCoeffs* coeffs)
{
    InitCodes(false);
    double header = double(app_markers_.size());
    header += exif_.empty() ? 20. : double(exif_.size()) + 28.;
    if (!iccp_.empty()) {
        const size_t l = iccp_.size();
        // Gives ceil(l / 65519) chunks, each adding 18 bytes: a 70000-byte profile takes two
        // chunks and 36 extra bytes.
        header += double(l) + 18. * double((l + 65518) / 65519);
    }
    if (!xmp_.empty()) header += double(xmp_.size()) + 33.;
    header += 3. * nb_comps_ + 10. + 2. * nb_comps_ + 8. + 136.;
    const int nb_tables = nb_comps_ > 1 ? 2 : 1;
    for (int t = 0; t < nb_tables; ++t) {
        header += huffman_tables_[t]->nb_syms + huffman_tables_[2 + t]->nb_syms + 42.;
    }
    BitCounter counter;
    const size_t nb_blocks = size_t(mb_cols_) * size_t(mb_rows_) * size_t(blocks_per_mb_);
    size_t offset = 0;
    // The run-levels of all blocks lie back to back in all_run_levels_. coeffs must therefore be
    // in the order StoreRunLevels wrote them, and offset advances by each block's count.
    for (size_t i = 0; i < nb_blocks; ++i) {
        CodeBlockTo(&counter, &coeffs[i], all_run_levels_ + offset);
        offset += size_t(coeffs[i].nb_coeffs);
    }
    return float((8. * header + double(counter.total)) / 8.);
}

// Sums the quantisation error of every block of in_blocks_ under the current quants_. Blocks are
// walked by macroblock, then component, then block. The sum is turned into a PSNR over all n
// samples against a peak of 255. Returns 99 when there are no macroblocks or no error at all.
float Encoder::ComputePSNR() const
{
    const Kernels& k = GetKernels();
    const size_t nb_mbs = size_t(mb_cols_) * size_t(mb_rows_);
    uint64_t err = 0;
    const int16_t* in = in_blocks_;
    for (size_t m = 0; m < nb_mbs; ++m) {
        for (int c = 0; c < nb_comps_; ++c) {
            for (int b = 0; b < nb_blocks_[c]; ++b, in += 64) {
                err += k.quantize_error(in, &quants_[quant_idx_[c]]);
            }
        }
    }
    if (nb_mbs == 0 || err == 0) return 99.f;
    const double n = double(nb_mbs) * blocks_per_mb_ * 64.;
    return float(std::log(n * 255. * 255. / double(err))) * 4.342944622039795f;
}

// Runs the quality search, then writes the picture. Each pass takes matrices from the hook,
// measures size or PSNR and remembers the matrices closest to the target. The remembered matrices
// are written afterwards. The coefficient store is freed on every path after it is allocated.
void Encoder::LoopScan()
{
    if (use_adaptive_quant_) {
        CollectHistograms();
    } else {
        CollectCoeffs();
    }
    const size_t nb_blocks = size_t(mb_cols_) * size_t(mb_rows_) * size_t(blocks_per_mb_);
    DCTCoeffs* const coeffs = static_cast<DCTCoeffs*>(memory_->Alloc(nb_blocks * sizeof(DCTCoeffs)));
    if (coeffs == nullptr) {
        ok_ = false;
        return;
    }
    SearchHook* const hook = search_hook_;
    uint8_t kept[2][64];
    float kept_q = 0.f, kept_result = 0.f;
    for (int pass = 0; pass < passes_ && ok_; ++pass) {
        hook->pass = pass;
        for (int t = 0; t < 2; ++t) {
            hook->NextMatrix(t, quants_[t].quant);
            for (int i = 0; i < 64; ++i) {
                if (quants_[t].quant[i] == 0) quants_[t].quant[i] = 1;
            }
            FinalizeQuantMatrix(&quants_[t], q_bias_);
        }
        if (use_adaptive_quant_) AdaptQuantMatrices();
        float result;
        if (hook->for_size) {
            StoreRunLevels(coeffs);
            if (!ok_) break;
            if (optimize_size_) {
                BuildOptimalTablesFromStore(coeffs, nb_blocks);
                if (use_trellis_) InitCodes(true);
            }
            result = ComputeSize(coeffs);
        } else {
            result = ComputePSNR();
        }
        // Pass 0 is always kept. A later pass replaces it only when strictly closer, so ties keep
        // the earlier matrices.
        if (pass == 0 || std::fabs(result - hook->target) < std::fabs(kept_result - hook->target)) {
            std::memcpy(kept[0], quants_[0].quant, 64);
            std::memcpy(kept[1], quants_[1].quant, 64);
            kept_q = hook->q;
            kept_result = result;
        }
        if (hook->Update(result)) break;
    }
    if (ok_) {
        for (int t = 0; t < 2; ++t) {
            std::memcpy(quants_[t].quant, kept[t], 64);
            FinalizeQuantMatrix(&quants_[t], q_bias_);
        }
        hook->q = kept_q;
        hook->value = kept_result;
        // The store holds the last pass's run-levels, or none in PSNR mode. They are rebuilt for
        // the restored matrices before the tables and scan are written.
        StoreRunLevels(coeffs);
        if (ok_ && optimize_size_) BuildOptimalTablesFromStore(coeffs, nb_blocks);
        WriteDQT();
        WriteSOF();
        WriteDHT();
        WriteSOS();
        FinalPassScan(nb_blocks, coeffs);
    }
    memory_->Free(coeffs);
}

}  // namespace sjpeg
