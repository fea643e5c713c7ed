#pragma once
// Baseline JPEG encoder (packed 8-bit RGB in, one sequential Huffman-coded
// stream out) and the tools that read back what an existing JPEG stream was
// quantised with.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sjpeg {

// ---------------------------------------------------------------------------
// Output sinks and the allocator of the encoder's work buffers.

// Hands out room in advance: each Commit says how many bytes of the previous
// room were written and asks for `extra` more. The room stays valid until the
// next call. After the last Commit (extra 0), Finalize trims the output.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    [[nodiscard]] virtual bool Commit(size_t used, size_t extra, uint8_t** room) = 0;
    [[nodiscard]] virtual bool Finalize() = 0;
    virtual void Reset() = 0;
};

// Output in one owned block that grows geometrically.
class MemorySink : public ByteSink {
public:
    explicit MemorySink(size_t expected);
    ~MemorySink() override;
    MemorySink(const MemorySink&) = delete;
    MemorySink& operator=(const MemorySink&) = delete;
    bool Commit(size_t used, size_t extra, uint8_t** room) override;
    bool Finalize() override;
    void Reset() override;
    // Hands over the block (free it with delete[]) and the committed length,
    // then resets the sink.
    void Release(uint8_t** data, size_t* size);

private:
    uint8_t* data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

// Output appended into a caller's container (not owned).
template <typename Container>
class Sink : public ByteSink {
public:
    explicit Sink(Container* container) : container_(container) {}
    bool Commit(size_t used, size_t extra, uint8_t** room) override;
    bool Finalize() override;
    void Reset() override;

private:
    Container* container_;
    size_t position_ = 0;
};
extern template class Sink<std::string>;
extern template class Sink<std::vector<uint8_t>>;

std::shared_ptr<ByteSink> MakeSink(std::string* output);
std::shared_ptr<ByteSink> MakeSink(std::vector<uint8_t>* output);

class MemoryManager {
public:
    virtual ~MemoryManager() = default;
    virtual void* Alloc(size_t size) = 0;
    virtual void Free(void* ptr) = 0;
};

// malloc/free; stateless, one shared instance is every encoder's default.
class DefaultMemory : public MemoryManager {
public:
    void* Alloc(size_t size) override;
    void Free(void* ptr) override;
    static DefaultMemory* Instance();
};

// ---------------------------------------------------------------------------
// Parameters.

enum YuvMode {
    kYuvAuto = 0,      // grey or 4:2:0, chosen from the picture
    kYuv420 = 1,
    kYuvSharp420 = 2,  // 4:2:0 with chroma chosen to keep linear-light luminance
    kYuv444 = 3,
    kYuv400 = 4,       // one grey component
};

struct EncoderParam;

// Strategy of the quality search run when `passes` is above 1: proposes the
// matrices of each pass and judges each pass's result (bytes or PSNR in dB).
class SearchHook {
public:
    virtual bool Setup(const EncoderParam& param);
    virtual void NextMatrix(int table, uint8_t matrix[64]);
    virtual bool Update(float result);  // true: the search is done
    virtual ~SearchHook() = default;

    float q = 0.f;       // quality of the next pass
    float qmin = 0.f;    // current search interval
    float qmax = 100.f;
    float target = 0.f;  // bytes or dB
    float tolerance = 0.01f;  // relative
    bool for_size = false;
    float value = 0.f;   // last result; after the search, the kept pass's
    int pass = 0;
};

struct EncoderParam {
    EncoderParam();
    explicit EncoderParam(float quality);

    // Every field but the four strings, search_hook and memory back to its
    // default, matrices for `quality`.
    void ResetToDefaults(float quality);
    // Both matrices from the quality rule; min_quant is left alone.
    void SetQuality(float quality);
    void ResetMetadata();
    // quant = m * 100 / reduction (reduction below 1 counts as 1).
    void ScaleQuantMatrices(const uint8_t m[2][64], float reduction);
    void LimitToCurrentMatrices(bool limit, int tolerance);
    void SetMinimumMatrices(const uint8_t m[2][64], int tolerance);

    int yuv_mode = kYuvAuto;
    bool huffman_optimize = true;
    bool adaptive_quantization = true;
    bool adaptive_bias = false;  // kept for callers; no stage reads it
    bool use_trellis = false;    // needs adaptive_quantization and huffman_optimize
    int target_mode = 0;         // 1: size in bytes, otherwise PSNR in dB
    float target_value = 0.f;
    int passes = 1;              // 1..20; above 1 the quality search runs
    float tolerance = 1.f;       // percent of the target
    float qmin = 0.f;
    float qmax = 100.f;
    int quantization_bias = 120;  // AC rounding, 1/256 of a step; kept in 0..255
    int qdelta_max_luma = 12;
    int qdelta_max_chroma = 1;
    SearchHook* search_hook = nullptr;  // null: the encoder's own

    std::string exif;         // APP1 payload after "Exif\0\0", at most 65527 bytes
    std::string xmp;          // APP1 XMP packet, at most 65504 bytes
    std::string iccp;         // ICC profile, at most 255 x 65519 bytes
    std::string app_markers;  // whole segments copied right after SOI

    MemoryManager* memory = nullptr;  // null: DefaultMemory

    uint8_t quant[2][64];      // luma, chroma; natural order
    uint8_t min_quant[2][64];  // lower limits, used with use_min_quant
    bool use_min_quant = false;
    int min_quant_tolerance = 0;  // 0..100, in 1/256
};

// ---------------------------------------------------------------------------
// Entry points. Each returns false (or 0) on failure; a false result leaves
// no usable stream in the output. Width and height must be 1..65535 and the
// stride at least 3 x width bytes.

// The output string is emptied first and, on success, holds exactly the stream.
[[nodiscard]] bool Encode(const uint8_t* rgb, int width, int height, int stride,
                          const EncoderParam& param, std::string* output);
[[nodiscard]] bool Encode(const uint8_t* rgb, int width, int height, int stride,
                          const EncoderParam& param, ByteSink* sink);
[[nodiscard]] bool Encode(const uint8_t* rgb, int width, int height, float quality,
                          std::string* output);
// The same stream as the string form above, made without keeping the
// coefficients of the whole picture between passes (128 bytes per 8x8 block
// of every component: 6 bytes per pixel at 4:4:4, 3 at 4:2:0): each pass
// converts and transforms the picture again. With `passes` above 1 the store
// is kept, as the quality search needs it.
[[nodiscard]] bool EncodeWithoutCoefficientStore(const uint8_t* rgb, int width, int height,
                                                 int stride, const EncoderParam& param,
                                                 std::string* output);
// On success *output is a block to free with delete[]; returns its length.
[[nodiscard]] size_t Encode(const uint8_t* rgb, int width, int height, int stride,
                            const EncoderParam& param, uint8_t** output);
// Compression method 0..8 (see the encoder); 4 is the default, 7 the smallest.
[[nodiscard]] size_t EncodeToMemory(const uint8_t* rgb, int width, int height, int stride,
                                    uint8_t** output, float quality, int method, int yuv_mode);
[[nodiscard]] size_t CompressRgb(const uint8_t* rgb, int width, int height, float quality,
                                 uint8_t** output);
int EncoderVersion();

// Grey (4) or 4:2:0 (1) for `rgb`; *risk, when given, is set to 0.
[[nodiscard]] int ChooseYuvMode(const uint8_t* rgb, int width, int height, int stride, int* risk);
// Y (stride width) and half-resolution Cb, Cr (stride (width + 1) / 2) planes.
void ConvertSharpYuv(const uint8_t* rgb, int width, int height, int stride, uint8_t* y,
                     uint8_t* u, uint8_t* v);

// Whether `quant` (natural order, as FindQuantizer reads it) holds matrices
// that a single-pass encode with `param` writes only through adaptive
// quantisation: each of the tables its sampling writes (luma alone for grey,
// both otherwise) is param's own matrix as the encoder starts from it (raised
// to its lower limits) with entries moved within adaptive quantisation's
// reach, and at least one entry is moved. Unmoved matrices are false: any
// encoder at that quality writes them.
[[nodiscard]] bool MatricesAdaptedFromQuality(const uint8_t quant[2][64], const EncoderParam& param);

// ---------------------------------------------------------------------------
// Reading back existing streams.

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
