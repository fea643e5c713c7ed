#pragma once
// The encoder object and the records and kernels its stages share.
// Internal to the library.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sjpeg.h"

namespace sjpeg {

// Natural index of each zigzag position.
extern const uint8_t kZigzagOrder[64];

// One coded coefficient: `run` zeros before it (may exceed 15), `level` =
// (additional bits << 4) | size.
struct RunLevel {
    int16_t run;
    uint16_t level;
};

// One quantised block; its RunLevel entries live elsewhere.
struct DCTCoeffs {
    int16_t last;       // zigzag index of the last non-zero AC level, 0 when none
    int16_t nb_coeffs;  // RunLevel entries of the block
    uint16_t dc_code;   // DC difference: (bits << 4) | size
    uint8_t idx;        // component
};

struct Quantizer {
    uint8_t quant[64];      // natural order, 1..255
    uint8_t min_quant[64];  // lower limits, 1..255
    uint16_t iquant[64];    // 16-bit reciprocal of quant
    uint16_t qthresh[64];   // smallest magnitude (x16 units) with a non-zero level
    uint16_t bias[64];      // rounding offset added before the multiplication
    const uint32_t* codes;  // AC codes of this quantiser's table, for the trellis
};

struct HuffmanTable {
    uint8_t bits[16];       // codes of length 1..16
    const uint8_t* syms;    // symbols in code order
    int nb_syms;
};

using Histogram = uint32_t[64][129];

// Every kernel works on coefficients sixteen times their T.81 value.
struct Kernels {
    void (*fdct)(int16_t* blocks, int count);
    int (*quantize)(const int16_t in[64], int idx, const Quantizer* q, DCTCoeffs* out,
                    RunLevel* runs);
    void (*histogram)(const int16_t* blocks, Histogram& histo, int nb_blocks);
    uint32_t (*quantize_error)(const int16_t in[64], const Quantizer* q);
};
// Built once for the process; read-only afterwards.
const Kernels& GetKernels();

void ForwardDct(int16_t* blocks, int count);
int QuantizeBlock(const int16_t in[64], int idx, const Quantizer* q, DCTCoeffs* out,
                  RunLevel* runs);
void StoreHistogram(const int16_t* blocks, Histogram& histo, int nb_blocks);
uint32_t QuantizeError(const int16_t in[64], const Quantizer* q);
int TrellisQuantizeBlock(const int16_t in[64], int idx, const Quantizer* q, DCTCoeffs* out,
                         RunLevel* runs);
void FinalizeQuantMatrix(Quantizer* q, int bias);
int BitLength(uint32_t v);

// Adaptive quantisation tries every entry at the deltas -kAdaptiveReach to
// +kAdaptiveReach: its reach below, and the cap on any upward limit.
constexpr int kAdaptiveReach = 12;
// Entries adaptive quantisation never moves: DC and the two lowest AC
// frequencies (natural indices).
constexpr bool AdaptiveQuantKeeps(int i) { return i == 0 || i == 1 || i == 8; }
// Lower limit of an entry from a limit matrix's entry `m` and a tolerance in
// 1/256 below it (taken within 0..100); kept in 1..255.
uint8_t MinimumEntry(int m, int tolerance);

// RGB-to-YCbCr block converters: (top-left pixel, row stride, output samples).
using BlockConverter = void (*)(const uint8_t* rgb, int stride, int16_t* out);
void Rgb420Block(const uint8_t* rgb, int stride, int16_t* out);
void Rgb444Block(const uint8_t* rgb, int stride, int16_t* out);
void GreyBlock(const uint8_t* rgb, int stride, int16_t* out);
// Refinement steps of the sharp 4:2:0 conversion, on 10-bit samples.
// One row of one channel at full resolution (2 x hw samples): luma plus the
// half-resolution differences upsampled from this row's half row `near` and
// its vertical neighbour `vert`, clamped to 0..1023.
void SharpUpsampleRow(const int16_t* near, const int16_t* vert, int hw, const uint16_t* luma, uint16_t* out);
// luma += target - rec (16-bit), clamped to 0..1023; returns the sum of |target - rec|.
uint32_t SharpUpdateLuma(const uint16_t* target, const uint16_t* rec, uint16_t* luma, int n);
// diff += target - rec, wrapping in 16 bits.
void SharpUpdateDiff(const int16_t* target, const int16_t* rec, int16_t* diff, int n);

// The converter of a sampling kind (1 4:2:0, 3 4:4:4, other grey), the SSE2
// form where there is one.
BlockConverter ConverterForKind(int kind);

#if defined(__SSE2__)
// SSE2 forms of the kernels above, with results identical to the portable
// forms; the kernel table and ConverterForKind choose them.
void ForwardDctSse2(int16_t* blocks, int count);
int QuantizeBlockSse2(const int16_t in[64], int idx, const Quantizer* q, DCTCoeffs* out,
                      RunLevel* runs);
void StoreHistogramSse2(const int16_t* blocks, Histogram& histo, int nb_blocks);
uint32_t QuantizeErrorSse2(const int16_t in[64], const Quantizer* q);
void Rgb420BlockSse2(const uint8_t* rgb, int stride, int16_t* out);
void Rgb444BlockSse2(const uint8_t* rgb, int stride, int16_t* out);
void GreyBlockSse2(const uint8_t* rgb, int stride, int16_t* out);
void SharpUpsampleRowSse2(const int16_t* near, const int16_t* vert, int hw, const uint16_t* luma,
                          uint16_t* out);
uint32_t SharpUpdateLumaSse2(const uint16_t* target, const uint16_t* rec, uint16_t* luma, int n);
void SharpUpdateDiffSse2(const int16_t* target, const int16_t* rec, int16_t* diff, int n);
#endif

// Optimal table from symbol counts, length-limited to 16 bits. `syms` must
// hold nb_syms entries.
void BuildOptimalTable(HuffmanTable* table, uint8_t* syms, const uint64_t counts[], int nb_syms);
extern const HuffmanTable kStandardTables[4];  // DC 0, DC 1, AC 0, AC 1

// Writes bits with JPEG byte stuffing into room handed out by a sink.
struct BitWriter {
    ByteSink* sink = nullptr;
    int nb_bits = 0;     // pending bits, at the top of `bits`
    uint32_t bits = 0;
    size_t byte_pos = 0;  // bytes written into the current room
    uint8_t* buf = nullptr;

    // Commits what was written and asks for `size` more bytes.
    [[nodiscard]] bool Reserve(size_t size);
    void PutBits(uint32_t value, int n)
    {
        if (n == 0) return;
        while (nb_bits > 7) {
            const uint8_t byte = uint8_t(bits >> 24);
            buf[byte_pos++] = byte;
            if (byte == 0xFF) buf[byte_pos++] = 0;
            bits <<= 8;
            nb_bits -= 8;
        }
        nb_bits += n;
        bits |= value << (32 - nb_bits);
    }
    void PutByte(uint8_t b) { buf[byte_pos++] = b; }
    void PutBytes(const uint8_t* data, size_t n);
    void PutBE16(unsigned v)
    {
        PutByte(uint8_t(v >> 8));
        PutByte(uint8_t(v));
    }
    // Completes the last byte with one bits and writes every pending byte.
    void Flush();
};

// Counts the bits a BitWriter would produce for the same writes.
struct BitCounter {
    uint32_t bits = 0;
    int nb_bits = 0;
    uint64_t total = 0;
    void PutBits(uint32_t value, int n)
    {
        if (n == 0) return;
        nb_bits += n;
        total += n;
        bits |= value << (32 - nb_bits);
        while (nb_bits > 7) {
            if ((bits >> 24) == 0xFF) total += 8;
            bits <<= 8;
            nb_bits -= 8;
        }
    }
};

class Encoder {
public:
    Encoder(int kind, int width, int height, int stride, const uint8_t* rgb, ByteSink* sink);
    virtual ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Level-shifted samples of one macroblock, blocks in MCU order.
    virtual void GetSamples(int mb_x, int mb_y, bool clipped, int16_t* out) = 0;

    [[nodiscard]] bool ApplyParam(const EncoderParam& param);
    void SetCompressionMethod(int method);
    void SetQuality(float quality);
    // type: 0 ICC profile, 1 Exif, 2 XMP, other: raw marker bytes.
    void SetMetadata(const std::string& data, int type);
    void SetQuantizationBias(int bias, bool adaptive);
    void SetQuantizationDeltas(int qdelta_luma, int qdelta_chroma);
    void SetMinimumMatrices(const uint8_t m[2][64], int tolerance);
    void ResetMinimumMatrices();
    [[nodiscard]] bool Encode();

    // Without the whole-picture coefficient store every pass converts and
    // transforms each macroblock again: the same stream for 128 bytes less
    // per block, at the cost of time. The quality search needs the store.
    void UseWholePictureStore(bool use)
    {
        if (passes_ <= 1) use_extra_memory_ = use;
    }

    bool ok() const { return ok_; }
    void SetFailed() { ok_ = false; }
    MemoryManager* memory() const { return memory_; }

protected:
    void InitComponents();
    bool AllocateBlocks(size_t num_blocks);
    void DesallocateBlocks();
    bool CheckBuffers();
    void CollectHistograms();
    void CollectCoeffs();
    void SinglePassScan();
    void SinglePassScanOptimized();
    void FinalPassScan(size_t nb_blocks, const DCTCoeffs* coeffs);
    void StoreRunLevels(DCTCoeffs* coeffs);
    void LoopScan();
    float ComputeSize(const DCTCoeffs* coeffs);
    float ComputePSNR() const;
    void AdaptQuantMatrices();
    bool IsClipped(int mb_x, int mb_y) const;
    int QuantizeOne(const int16_t* block, int c, DCTCoeffs* out, RunLevel* runs);
    void ResetDCPredictors();
    uint16_t DCCode(int c, int dc);
    // Converts the macroblock from the image, or from a copy with its edge
    // pixels repeated when it is clipped.
    void ConvertMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out);

    // Huffman coding.
    void InitCodes(bool only_ac);
    template <typename Writer>
    void CodeBlockTo(Writer* w, const DCTCoeffs* coeffs, const RunLevel* rl) const;
    void CodeBlock(const DCTCoeffs* coeffs, const RunLevel* rl);
    void AddEntropyStats(const DCTCoeffs* coeffs, const RunLevel* rl);
    void ResetEntropyStats();
    void BuildOptimalTables();
    void BuildOptimalTablesFromStore(const DCTCoeffs* coeffs, size_t nb_blocks);

    // Markers.
    void WriteSOI();
    bool WriteAPPMarkers(const std::string& data);
    bool WriteEXIF(const std::string& data);
    bool WriteICCP(const std::string& data);
    bool WriteXMP(const std::string& data);
    void WriteDQT();
    void WriteSOF();
    void WriteDHT();
    void WriteSOS();
    void WriteEOI();
    bool Reserve(size_t size);

    int kind_;
    int nb_comps_ = 0;
    int quant_idx_[3] = {0, 0, 0};
    int nb_blocks_[3] = {0, 0, 0};
    uint8_t sampling_[3] = {0, 0, 0};
    int mb_w_px_ = 8, mb_h_px_ = 8;
    int blocks_per_mb_ = 0;
    int width_, height_, stride_;
    int mb_cols_ = 0, mb_rows_ = 0;
    const uint8_t* rgb_;
    uint8_t replicated_[16 * 16 * 3];
    BlockConverter converter_;
    bool adaptive_bias_ = false;
    bool ok_ = true;
    BitWriter bw_;

    std::string iccp_, xmp_, exif_, app_markers_;

    bool optimize_size_ = true;
    bool use_adaptive_quant_ = true;
    bool use_extra_memory_ = true;
    bool reuse_run_levels_ = true;
    bool use_trellis_ = false;
    int q_bias_ = 120;

    Quantizer quants_[2];
    int dc_pred_[3] = {0, 0, 0};

    void* blocks_alloc_ = nullptr;
    int16_t* in_blocks_ = nullptr;
    bool have_coeffs_ = false;

    RunLevel* all_run_levels_ = nullptr;
    size_t nb_run_levels_ = 0;
    size_t max_run_levels_ = 0;

    const HuffmanTable* huffman_tables_[4];  // DC 0, DC 1, AC 0, AC 1
    uint32_t ac_codes_[2][256];
    uint32_t dc_codes_[2][12];
    uint64_t freq_ac_[2][257];
    uint64_t freq_dc_[2][13];
    HuffmanTable opt_tables_[4];
    uint8_t opt_syms_dc_[2][12];
    uint8_t opt_syms_ac_[2][256];

    int qdelta_max_luma_ = 12;
    int qdelta_max_chroma_ = 1;
    Histogram histos_[2];

    int passes_ = 1;
    SearchHook default_hook_;
    SearchHook* search_hook_ = nullptr;
    MemoryManager* memory_;
};

class Encoder420 : public Encoder {
public:
    Encoder420(int width, int height, int stride, const uint8_t* rgb, ByteSink* sink)
        : Encoder(1, width, height, stride, rgb, sink) {}
    void GetSamples(int mb_x, int mb_y, bool clipped, int16_t* out) override;

protected:
    // Luma blocks of a clipped macroblock that lie wholly outside the
    // picture become flat, so they cost only a DC term.
    void FlattenHiddenLuma(int mb_x, int mb_y, int16_t* out) const;
};

class Encoder444 : public Encoder {
public:
    Encoder444(int width, int height, int stride, const uint8_t* rgb, ByteSink* sink)
        : Encoder(3, width, height, stride, rgb, sink) {}
    void GetSamples(int mb_x, int mb_y, bool clipped, int16_t* out) override;
};

class Encoder400 : public Encoder {
public:
    Encoder400(int width, int height, int stride, const uint8_t* rgb, ByteSink* sink)
        : Encoder(4, width, height, stride, rgb, sink) {}
    void GetSamples(int mb_x, int mb_y, bool clipped, int16_t* out) override;
};

// 4:2:0 from planes filled once by the sharp conversion.
class EncoderSharp420 : public Encoder420 {
public:
    EncoderSharp420(int width, int height, int stride, const uint8_t* rgb, ByteSink* sink);
    ~EncoderSharp420() override;
    void GetSamples(int mb_x, int mb_y, bool clipped, int16_t* out) override;

private:
    uint8_t* planes_ = nullptr;
    const uint8_t* y_plane_ = nullptr;
    const uint8_t* u_plane_ = nullptr;
    const uint8_t* v_plane_ = nullptr;
    int y_stride_ = 0, uv_stride_ = 0;
    MemoryManager* planes_memory_ = nullptr;
};

// nullptr for a bad mode or a failed construction. Delete the result.
Encoder* CreateEncoder(const uint8_t* rgb, int width, int height, int stride, int yuv_mode,
                       ByteSink* sink);

}  // namespace sjpeg
