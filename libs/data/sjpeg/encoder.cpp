// The encoder object: settings, component layout, coefficient and
// run-level stores, and the scan passes that drive the per-block work.
#include "encoder.h"

#include <cstring>
#include <limits>

#include "quality_rule.h"

namespace sjpeg {
namespace {

// Worst coded block: DC code and bits, 63 coefficients of 16 + 10 bits,
// four ZRL codes and EOB, every byte stuffed: below 448 bytes.
constexpr size_t kMaxBlockBytes = 448;
// Smallest output room CheckBuffers reserves before each macroblock.
constexpr size_t kMacroblockRoom = 2048;
// CheckBuffers grows the run-level store once fewer free entries than this remain.
constexpr size_t kRunLevelHeadroom = 384;  // six blocks of 64 coefficients

}  // namespace

// Out-of-range dimensions only clear ok_, which makes Encode return false; the rest of the setup
// still runs.
Encoder::Encoder(int kind, int width, int height, int stride, const uint8_t* rgb, ByteSink* sink)
    : kind_(kind), width_(width), height_(height), stride_(stride), rgb_(rgb),
      memory_(DefaultMemory::Instance())
{
    bw_.sink = sink;
    // SOF holds 16-bit dimensions.
    if (width < 1 || height < 1 || width > 65535 || height > 65535) ok_ = false;
    converter_ = ConverterForKind(kind);
    // Method 4: size-optimised Huffman tables, adaptive quantisation, the whole-picture store and
    // run-level reuse, without the trellis.
    SetCompressionMethod(4);
    SetQuality(75.f);
    ResetMinimumMatrices();
    (void)GetKernels();
    std::memset(ac_codes_, 0, sizeof(ac_codes_));
    std::memset(dc_codes_, 0, sizeof(dc_codes_));
    ResetEntropyStats();
    // Encode installs these standard tables again at the start of each run.
    for (int i = 0; i < 4; ++i) huffman_tables_[i] = &kStandardTables[i];
    for (int t = 0; t < 2; ++t) {
        // Each quantiser points at its own table's AC codes, which the trellis reads.
        quants_[t].codes = ac_codes_[t];
        FinalizeQuantMatrix(&quants_[t], q_bias_);
    }
    InitComponents();
}

Encoder::~Encoder()
{
    if (all_run_levels_ != nullptr) memory_->Free(all_run_levels_);
    DesallocateBlocks();
}

// Worked cases: m = 0 turns everything off; m = 3 gives adaptive quantisation and the store
// without size optimisation or reuse; m = 4 everything but the trellis; m = 7 everything.
void Encoder::SetCompressionMethod(int m)
{
    optimize_size_ = m != 0 && m != 3;
    use_adaptive_quant_ = m > 2;
    use_extra_memory_ = m == 3 || m == 4 || m == 7;
    reuse_run_levels_ = m == 1 || m == 4 || m == 5 || m > 6;
    use_trellis_ = m > 6;
}

// Only the base matrices change; FinalizeQuantMatrix runs again in Encode, so a new quality
// applies to the next Encode.
void Encoder::SetQuality(float quality)
{
    QualityMatrix(quality, 0, quants_[0].quant);
    QualityMatrix(quality, 1, quants_[1].quant);
}

void Encoder::SetMetadata(const std::string& data, int type)
{
    switch (type) {
    case 0: iccp_ = data; break;
    case 1: exif_ = data; break;
    case 2: xmp_ = data; break;
    default: app_markers_ = data; break;
    }
}

void Encoder::SetQuantizationBias(int bias, bool adaptive)
{
    // Clamped to 0..255, so 300 becomes 255 and -4 becomes 0; Encode applies it when it finalises
    // the matrices.
    q_bias_ = bias < 0 ? 0 : bias > 255 ? 255 : bias;
    adaptive_bias_ = adaptive;
}

void Encoder::SetQuantizationDeltas(int qdelta_luma, int qdelta_chroma)
{
    qdelta_max_luma_ = qdelta_luma;
    qdelta_max_chroma_ = qdelta_chroma;
}

void Encoder::SetMinimumMatrices(const uint8_t m[2][64], int tolerance)
{
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 64; ++i) quants_[t].min_quant[i] = MinimumEntry(m[t][i], tolerance);
    }
}

void Encoder::ResetMinimumMatrices()
{
    // A limit of 1, the smallest allowed entry, leaves every entry free.
    for (int t = 0; t < 2; ++t) std::memset(quants_[t].min_quant, 1, 64);
}

// 4:2:0 has four luma blocks and one per chroma in 16x16 pixels, six blocks per macroblock; 4:4:4
// has three blocks and grey one, both in 8x8. A 100x100 4:2:0 picture gets (100 + 15) / 16 = 7
// columns and 7 rows.
void Encoder::InitComponents()
{
    if (kind_ == 1) {
        nb_comps_ = 3;
        const int q[3] = {0, 1, 1}, n[3] = {4, 1, 1};
        const uint8_t s[3] = {0x22, 0x11, 0x11};
        for (int c = 0; c < 3; ++c) {
            quant_idx_[c] = q[c];
            nb_blocks_[c] = n[c];
            sampling_[c] = s[c];
        }
        mb_w_px_ = mb_h_px_ = 16;
    } else if (kind_ == 3) {
        nb_comps_ = 3;
        for (int c = 0; c < 3; ++c) {
            quant_idx_[c] = c == 0 ? 0 : 1;
            nb_blocks_[c] = 1;
            sampling_[c] = 0x11;
        }
        mb_w_px_ = mb_h_px_ = 8;
    } else {
        nb_comps_ = 1;
        quant_idx_[0] = 0;
        nb_blocks_[0] = 1;
        sampling_[0] = 0x11;
        mb_w_px_ = mb_h_px_ = 8;
    }
    blocks_per_mb_ = 0;
    for (int c = 0; c < nb_comps_; ++c) blocks_per_mb_ += nb_blocks_[c];
    mb_cols_ = (width_ + mb_w_px_ - 1) / mb_w_px_;
    mb_rows_ = (height_ + mb_h_px_ - 1) / mb_h_px_;
}

bool Encoder::AllocateBlocks(size_t num_blocks)
{
    DesallocateBlocks();
    have_coeffs_ = false;
    // Each block holds 64 int16 coefficients, 128 bytes, and 15 extra bytes allow rounding the
    // start up to 16 bytes; this check keeps num_blocks * 128 + 15 from wrapping.
    if (num_blocks > (std::numeric_limits<size_t>::max() - 15) / 128) {
        ok_ = false;
        return false;
    }
    blocks_alloc_ = memory_->Alloc(num_blocks * 128 + 15);
    if (blocks_alloc_ == nullptr) {
        ok_ = false;
        return false;
    }
    const uintptr_t p = reinterpret_cast<uintptr_t>(blocks_alloc_);
    // Rounds up to a 16-byte boundary; blocks_alloc_ keeps the unaligned pointer for Free.
    in_blocks_ = reinterpret_cast<int16_t*>((p + 15) & ~uintptr_t(15));
    return true;
}

void Encoder::DesallocateBlocks()
{
    if (blocks_alloc_ != nullptr) memory_->Free(blocks_alloc_);
    blocks_alloc_ = nullptr;
    in_blocks_ = nullptr;
    have_coeffs_ = false;
}

// Runs before each macroblock is coded: reserves output room and, when run levels are kept, grows
// their store. Growth moves the store, so pointers into all_run_levels_ taken before a call are
// stale after it.
bool Encoder::CheckBuffers()
{
    if (!ok_) return false;
    // 2048 bytes cover any realistic macroblock; a 4:2:0 macroblock coded at
    // full size with stuffing everywhere gets its true worst case instead.
    size_t room = size_t(blocks_per_mb_) * kMaxBlockBytes + 16;
    // Six 4:2:0 blocks need 6 * 448 + 16 = 2704 bytes, above the floor; one block gets 2048.
    if (room < kMacroblockRoom) room = kMacroblockRoom;
    if (!Reserve(room)) return false;
    if (reuse_run_levels_ && max_run_levels_ - nb_run_levels_ < kRunLevelHeadroom) {
        // Doubles from 8192 entries and copies only the entries in use.
        const size_t grown = max_run_levels_ == 0 ? 8192 : 2 * max_run_levels_;
        if (grown > std::numeric_limits<size_t>::max() / sizeof(RunLevel)) {
            ok_ = false;
            return false;
        }
        RunLevel* bigger = static_cast<RunLevel*>(memory_->Alloc(grown * sizeof(RunLevel)));
        if (bigger == nullptr) {
            ok_ = false;
            return false;
        }
        if (nb_run_levels_ > 0) std::memcpy(bigger, all_run_levels_, nb_run_levels_ * sizeof(RunLevel));
        if (all_run_levels_ != nullptr) memory_->Free(all_run_levels_);
        all_run_levels_ = bigger;
        max_run_levels_ = grown;
    }
    return true;
}

// Only the last partial column or row: width 100 with 16-pixel macroblocks gives 100 / 16 = 6, so
// column 6 of 7 is clipped; width 96 gives 6 columns and none is.
bool Encoder::IsClipped(int mb_x, int mb_y) const
{
    return mb_x == width_ / mb_w_px_ || mb_y == height_ / mb_h_px_;
}

void Encoder::ResetDCPredictors() { dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = 0; }

// Codes the difference from the component's previous DC and makes this DC the new predictor, so
// blocks must come here in stream order. Negative differences keep the low bits of diff - 1: diff
// -3 has size 2 and bits 0, code 0x02; diff 5 has size 3 and bits 5, code 0x53.
uint16_t Encoder::DCCode(int c, int dc)
{
    const int diff = dc - dc_pred_[c];
    dc_pred_[c] = dc;
    if (diff == 0) return 0;
    const int size = BitLength(uint32_t(diff < 0 ? -diff : diff));
    const int bits = diff > 0 ? diff : (diff - 1) & ((1 << size) - 1);
    return uint16_t((bits << 4) | size);
}

int Encoder::QuantizeOne(const int16_t* block, int c, DCTCoeffs* out, RunLevel* runs)
{
    // Component 0 uses table 0 and both chroma components use table 1.
    const Quantizer* q = &quants_[quant_idx_[c]];
    const int dc = use_trellis_ ? TrellisQuantizeBlock(block, c, q, out, runs)
                                : GetKernels().quantize(block, c, q, out, runs);
    out->dc_code = DCCode(c, dc);
    // The run-level count, which callers use to advance through the run-level store.
    return out->nb_coeffs;
}

void Encoder::CollectHistograms()
{
    const Kernels& k = GetKernels();
    std::memset(histos_, 0, sizeof(histos_));
    int16_t* in = in_blocks_;
    for (int mb_y = 0; mb_y < mb_rows_; ++mb_y) {
        for (int mb_x = 0; mb_x < mb_cols_; ++mb_x) {
            // Without the store every macroblock reuses the first slot; with it the coefficients
            // stay in place, and have_coeffs_ lets later passes skip conversion.
            if (!use_extra_memory_) in = in_blocks_;
            GetSamples(mb_x, mb_y, IsClipped(mb_x, mb_y), in);
            k.fdct(in, blocks_per_mb_);
            for (int c = 0; c < nb_comps_; ++c) {
                // Histograms are kept per quantisation table, so both chroma components add to
                // table 1.
                k.histogram(in, histos_[quant_idx_[c]], nb_blocks_[c]);
                in += 64 * nb_blocks_[c];
            }
        }
    }
    have_coeffs_ = use_extra_memory_;
}

void Encoder::CollectCoeffs()
{
    const Kernels& k = GetKernels();
    int16_t* in = in_blocks_;
    for (int mb_y = 0; mb_y < mb_rows_; ++mb_y) {
        for (int mb_x = 0; mb_x < mb_cols_; ++mb_x) {
            // Writes every macroblock one after another, so it needs the whole-picture allocation.
            GetSamples(mb_x, mb_y, IsClipped(mb_x, mb_y), in);
            k.fdct(in, blocks_per_mb_);
            in += 64 * blocks_per_mb_;
        }
    }
    have_coeffs_ = true;
}

void Encoder::SinglePassScan()
{
    const Kernels& k = GetKernels();
    ResetDCPredictors();
    RunLevel runs[64];
    DCTCoeffs coeffs;
    const int16_t* in = in_blocks_;
    for (int mb_y = 0; mb_y < mb_rows_; ++mb_y) {
        for (int mb_x = 0; mb_x < mb_cols_; ++mb_x) {
            // Stops without coding the rest when output room cannot be had.
            if (!CheckBuffers()) return;
            // With stored coefficients, in walks the store; otherwise each macroblock is converted
            // into the first slot and in starts again there.
            if (!have_coeffs_) {
                GetSamples(mb_x, mb_y, IsClipped(mb_x, mb_y), in_blocks_);
                k.fdct(in_blocks_, blocks_per_mb_);
                in = in_blocks_;
            }
            for (int c = 0; c < nb_comps_; ++c) {
                for (int b = 0; b < nb_blocks_[c]; ++b, in += 64) {
                    QuantizeOne(in, c, &coeffs, runs);
                    CodeBlock(&coeffs, runs);
                }
            }
        }
    }
}

void Encoder::SinglePassScanOptimized()
{
    const Kernels& k = GetKernels();
    const size_t nb_mbs = size_t(mb_cols_) * size_t(mb_rows_);
    // Without reuse one DCTCoeffs slot is enough, overwritten for each block, because the second
    // pass quantises again.
    const size_t nb_blocks = reuse_run_levels_ ? nb_mbs * size_t(blocks_per_mb_) : 1;
    DCTCoeffs* const all = static_cast<DCTCoeffs*>(memory_->Alloc(nb_blocks * sizeof(DCTCoeffs)));
    if (all == nullptr) {
        ok_ = false;
        return;
    }
    // The trellis reads AC codes through the quantisers, so they are set up before any block is
    // quantised.
    if (use_trellis_) InitCodes(true);
    // Statistics, DC predictors and the run-level count restart, so the counts cover exactly this
    // pass.
    ResetEntropyStats();
    ResetDCPredictors();
    nb_run_levels_ = 0;
    RunLevel local_runs[64];
    DCTCoeffs* coeffs = all;
    const int16_t* in = in_blocks_;
    bool stopped = false;
    for (int mb_y = 0; mb_y < mb_rows_ && !stopped; ++mb_y) {
        for (int mb_x = 0; mb_x < mb_cols_; ++mb_x) {
            if (!have_coeffs_) {
                GetSamples(mb_x, mb_y, IsClipped(mb_x, mb_y), in_blocks_);
                k.fdct(in_blocks_, blocks_per_mb_);
                in = in_blocks_;
            }
            if (!CheckBuffers()) {
                stopped = true;
                break;
            }
            for (int c = 0; c < nb_comps_; ++c) {
                for (int b = 0; b < nb_blocks_[c]; ++b, in += 64) {
                    // Taken after CheckBuffers, so it points into the store as it is after any
                    // growth.
                    RunLevel* runs = reuse_run_levels_ ? all_run_levels_ + nb_run_levels_ : local_runs;
                    QuantizeOne(in, c, coeffs, runs);
                    AddEntropyStats(coeffs, runs);
                    if (reuse_run_levels_) {
                        nb_run_levels_ += size_t(coeffs->nb_coeffs);
                        ++coeffs;
                    }
                }
            }
        }
    }
    // Tables are built from the counts and written before the scan header; then the kept blocks
    // are coded, or SinglePassScan quantises again with fresh DC predictors.
    if (!stopped) {
        BuildOptimalTables();
        WriteDHT();
        WriteSOS();
        if (reuse_run_levels_) {
            FinalPassScan(nb_blocks, all);
        } else {
            SinglePassScan();
        }
    }
    memory_->Free(all);
}

void Encoder::FinalPassScan(size_t nb_blocks, const DCTCoeffs* coeffs)
{
    // The coefficient blocks are not read again: each block is coded from its DCTCoeffs and run
    // levels.
    DesallocateBlocks();
    if (!CheckBuffers()) return;
    // An offset, not a pointer: CheckBuffers may move the run-level store.
    size_t offset = 0;
    for (size_t i = 0; i < nb_blocks; ++i) {
        if (!CheckBuffers()) return;
        CodeBlock(&coeffs[i], all_run_levels_ + offset);
        offset += size_t(coeffs[i].nb_coeffs);
    }
}

// Quantises every stored block in order into one DCTCoeffs each and appends their run levels; it
// reads the whole-picture store and stops early when buffers cannot be had.
void Encoder::StoreRunLevels(DCTCoeffs* coeffs)
{
    ResetDCPredictors();
    nb_run_levels_ = 0;
    if (use_trellis_) InitCodes(true);
    const int16_t* in = in_blocks_;
    for (int mb_y = 0; mb_y < mb_rows_; ++mb_y) {
        for (int mb_x = 0; mb_x < mb_cols_; ++mb_x) {
            if (!CheckBuffers()) return;
            for (int c = 0; c < nb_comps_; ++c) {
                for (int b = 0; b < nb_blocks_[c]; ++b, in += 64) {
                    nb_run_levels_ += size_t(QuantizeOne(in, c, coeffs, all_run_levels_ + nb_run_levels_));
                    ++coeffs;
                }
            }
        }
    }
}

bool Encoder::Encode()
{
    if (!ok_) return false;
    for (int t = 0; t < 2; ++t) {
        // Matrices are finalised here so quality and bias set after construction take effect, and
        // each quantiser's code pointer is set again with them.
        FinalizeQuantMatrix(&quants_[t], q_bias_);
        quants_[t].codes = ac_codes_[t];
    }
    // Each run starts from the standard tables.
    for (int i = 0; i < 4; ++i) huffman_tables_[i] = &kStandardTables[i];
    InitComponents();
    if (width_ < 1 || height_ < 1 || rgb_ == nullptr) return false;

    const size_t nb_mbs = size_t(mb_cols_) * size_t(mb_rows_);
    // The whole-picture store holds every block: a 100x100 4:2:0 picture has 49 macroblocks, 294
    // blocks, 37647 bytes; without it, room for one macroblock.
    if (!AllocateBlocks(use_extra_memory_ ? nb_mbs * size_t(blocks_per_mb_) : size_t(blocks_per_mb_))) {
        return false;
    }
    WriteSOI();
    // A failing metadata marker stops coding but still reaches DesallocateBlocks below.
    if (!WriteAPPMarkers(app_markers_) || !WriteEXIF(exif_) || !WriteICCP(iccp_) || !WriteXMP(xmp_)) {
        ok_ = false;
    }
    if (ok_) {
        if (passes_ > 1) {
            LoopScan();
        } else {
            if (use_adaptive_quant_) {
                CollectHistograms();
                AdaptQuantMatrices();
            }
            // DQT follows the adaptation so it carries the adapted matrices.
            WriteDQT();
            WriteSOF();
            // The size-optimised path writes DHT and SOS itself, once it has gathered symbol
            // counts.
            if (optimize_size_) {
                SinglePassScanOptimized();
            } else {
                WriteDHT();
                WriteSOS();
                SinglePassScan();
            }
        }
        WriteEOI();
    }
    bool result = false;
    if (ok_) {
        uint8_t* unused = nullptr;
        // Hands the bytes written into the last room to the sink, asking for no more; if that
        // fails the sink is reset.
        if (bw_.sink->Commit(bw_.byte_pos, 0, &unused)) {
            bw_.byte_pos = 0;
            result = bw_.sink->Finalize();
        } else {
            bw_.sink->Reset();
        }
        ok_ = result;
    }
    DesallocateBlocks();
    return result;
}

}  // namespace sjpeg
