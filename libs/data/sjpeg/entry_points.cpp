// The encoder factory and the public entry points.
#include <memory>
#include <new>

#include "encoder.h"

namespace sjpeg {
namespace {

// Rejects a null pixel pointer, any width or height outside 1..65535 (the range of the 16-bit size
// fields written into SOF0), and a stride shorter than one packed row of three bytes per pixel.
// The stride test uses 64-bit arithmetic, so 3 * width cannot overflow int, and a negative stride
// always fails.
bool ValidInput(const uint8_t* rgb, int width, int height, int stride)
{
    return rgb != nullptr && width >= 1 && height >= 1 && width <= 65535 && height <= 65535 &&
           int64_t(stride) >= 3 * int64_t(width);
}

// Frees an encoder made by CreateEncoder with plain delete. The unique_ptr built on it releases
// the encoder on every exit from the try block, including a thrown exception.
struct EncoderDeleter {
    void operator()(Encoder* e) const { delete e; }
};
using EncoderPtr = std::unique_ptr<Encoder, EncoderDeleter>;

// Validates the input, builds the encoder for param.yuv_mode, applies param, sets the
// whole-picture store flag and encodes. A failed step or any exception leaves ok false.
bool EncodeToSink(const uint8_t* rgb, int width, int height, int stride, const EncoderParam& param,
                  bool whole_picture_store, ByteSink* sink)
{
    if (sink == nullptr || !ValidInput(rgb, width, height, stride)) return false;
    bool ok = false;
    try {
        EncoderPtr enc(CreateEncoder(rgb, width, height, stride, param.yuv_mode, sink));
        if (enc != nullptr && enc->ApplyParam(param)) {
            enc->UseWholePictureStore(whole_picture_store);
            ok = enc->Encode();
        }
    } catch (...) {
        ok = false;
    }
    // Reset runs only for failures after validation. A null sink or invalid input returns early at
    // the top and leaves the sink untouched.
    if (!ok) sink->Reset();
    return ok;
}

// The output is cleared before validation, so it is empty on every failure after the null check.
// Clearing it again after a failed encode keeps it empty even when the sink had already appended
// bytes.
bool EncodeToString(const uint8_t* rgb, int width, int height, int stride,
                    const EncoderParam& param, bool whole_picture_store, std::string* output)
{
    if (output == nullptr) return false;
    output->clear();
    if (!ValidInput(rgb, width, height, stride)) return false;
    try {
        // Size guess of a quarter byte per pixel, for example 640 x 480 reserves 76800 bytes. A
        // throwing reserve becomes a false return.
        output->reserve(size_t(width) * size_t(height) / 4);
    } catch (...) {
        return false;
    }
    Sink<std::string> sink(output);
    const bool ok = EncodeToSink(rgb, width, height, stride, param, whole_picture_store, &sink);
    if (!ok) output->clear();
    return ok;
}

}  // namespace

// kYuvAuto keeps ChooseYuvMode's answer only when it is kYuv400 and maps every other answer to
// kYuv420. An unknown mode, a failed nothrow allocation, or an encoder whose ok() is false all
// give nullptr. A non-null result belongs to the caller.
Encoder* CreateEncoder(const uint8_t* rgb, int width, int height, int stride, int yuv_mode,
                       ByteSink* sink)
{
    if (yuv_mode == kYuvAuto) {
        yuv_mode = ChooseYuvMode(rgb, width, height, stride, nullptr) == kYuv400 ? kYuv400 : kYuv420;
    }
    Encoder* enc = nullptr;
    switch (yuv_mode) {
    case kYuv420: enc = new (std::nothrow) Encoder420(width, height, stride, rgb, sink); break;
    case kYuvSharp420:
        enc = new (std::nothrow) EncoderSharp420(width, height, stride, rgb, sink);
        break;
    case kYuv444: enc = new (std::nothrow) Encoder444(width, height, stride, rgb, sink); break;
    case kYuv400: enc = new (std::nothrow) Encoder400(width, height, stride, rgb, sink); break;
    default: return nullptr;
    }
    if (enc != nullptr && !enc->ok()) {
        delete enc;
        enc = nullptr;
    }
    return enc;
}

bool Encode(const uint8_t* rgb, int width, int height, int stride, const EncoderParam& param,
            ByteSink* sink)
{
    return EncodeToSink(rgb, width, height, stride, param, true, sink);
}

bool Encode(const uint8_t* rgb, int width, int height, int stride, const EncoderParam& param,
            std::string* output)
{
    return EncodeToString(rgb, width, height, stride, param, true, output);
}

// Same as the string form of Encode, except that the whole-picture store is turned off.
bool EncodeWithoutCoefficientStore(const uint8_t* rgb, int width, int height, int stride,
                                   const EncoderParam& param, std::string* output)
{
    return EncodeToString(rgb, width, height, stride, param, false, output);
}

// Takes packed rows, so the stride is 3 * width. The width is range-checked first, before that
// product is formed. The height is left to ValidInput.
bool Encode(const uint8_t* rgb, int width, int height, float quality, std::string* output)
{
    EncoderParam param;
    param.SetQuality(quality);
    if (width < 1 || width > 65535) {
        if (output != nullptr) output->clear();
        return false;
    }
    return Encode(rgb, width, height, 3 * width, param, output);
}

// Returns the encoded size and hands the MemorySink buffer to *output through Release. Every
// failure returns 0 with *output still nullptr.
size_t Encode(const uint8_t* rgb, int width, int height, int stride, const EncoderParam& param,
              uint8_t** output)
{
    if (output == nullptr) return 0;
    *output = nullptr;
    if (!ValidInput(rgb, width, height, stride)) return 0;
    MemorySink sink(size_t(width) * size_t(height) / 4);
    if (!Encode(rgb, width, height, stride, param, &sink)) return 0;
    size_t size = 0;
    sink.Release(output, &size);
    return size;
}

// Skips EncoderParam: quality and method go straight to the encoder, and yuv_mode may be kYuvAuto.
// On any failure *output stays nullptr, because Release is reached only after a successful Encode.
size_t EncodeToMemory(const uint8_t* rgb, int width, int height, int stride, uint8_t** output,
                      float quality, int method, int yuv_mode)
{
    if (output == nullptr) return 0;
    *output = nullptr;
    if (!ValidInput(rgb, width, height, stride)) return 0;
    MemorySink sink((size_t(width) * size_t(height)) >> 2);
    bool ok = false;
    try {
        EncoderPtr enc(CreateEncoder(rgb, width, height, stride, yuv_mode, &sink));
        if (enc == nullptr) return 0;
        enc->SetQuality(quality);
        enc->SetCompressionMethod(method);
        ok = enc->Encode();
    } catch (...) {
        ok = false;
    }
    if (!ok) return 0;
    size_t size = 0;
    sink.Release(output, &size);
    return size;
}

size_t CompressRgb(const uint8_t* rgb, int width, int height, float quality, uint8_t** output)
{
    if (width < 1 || width > 65535) {
        if (output != nullptr) *output = nullptr;
        return 0;
    }
    return EncodeToMemory(rgb, width, height, 3 * width, output, quality, 4, kYuvAuto);
}

int EncoderVersion() { return 0x000100; }

}  // namespace sjpeg
