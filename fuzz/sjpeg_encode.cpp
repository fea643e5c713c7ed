// fuzz-libs: sjpeg mozjpeg::jpeg
// Encodes arbitrary pixels with a plan taken from the first bytes (size,
// sampling mode, switches, quality, bias, quality search, metadata sizes).
// A successful encoding must decode without a warning in the JPEG library,
// with the size and component count asked for.
#include "sjpeg.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// mgr comes first, so the jpeg_error_mgr pointer the library keeps in err can be cast back to the
// whole Trap.
struct Trap {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// Replaces the library's error exit: it never returns, but jumps back into Decode's setjmp with 1.
void TrapExit(j_common_ptr c) { longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1); }
// A negative level marks a warning in libjpeg. Warnings are only counted and nothing is printed;
// trace messages are ignored.
void CountMessage(j_common_ptr c, int level)
{
    if (level < 0) c->err->num_warnings++;
}

struct Result {
    bool ok;
    long warnings;
    unsigned width, height;
    int components;
};

// Only plain data between setjmp and the jump.
Result Decode(const std::string* jpeg, jpeg_decompress_struct* d, Trap* trap)
{
    // The result starts as a failure, and the jump branch returns it unchanged.
    Result r = {false, 0, 0, 0, 0};
    d->err = jpeg_std_error(&trap->mgr);
    trap->mgr.error_exit = TrapExit;
    trap->mgr.emit_message = CountMessage;
    // setjmp gives nonzero only after TrapExit, so the decompressor is destroyed and ok stays
    // false.
    if (setjmp(trap->jump)) {
        jpeg_destroy_decompress(d);
        return r;
    }
    jpeg_create_decompress(d);
    jpeg_mem_src(d, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size());
    // TRUE makes a stream without an image an error, so it reaches TrapExit.
    jpeg_read_header(d, TRUE);
    jpeg_start_decompress(d);
    // The row lives in the library's pool, which the destroy releases after a jump.
    JSAMPARRAY rows = (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE,
                                              d->output_width * JDIMENSION(d->output_components), 1);
    while (d->output_scanline < d->output_height) jpeg_read_scanlines(d, rows, 1);
    // Every scanline was read before this, so damage anywhere in the data reaches TrapExit or the
    // warning count.
    jpeg_finish_decompress(d);
    r.ok = true;
    r.warnings = trap->mgr.num_warnings;
    r.width = d->image_width;
    r.height = d->image_height;
    // The file's component count, not output_components, is what the caller checks.
    r.components = d->num_components;
    jpeg_destroy_decompress(d);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8) return 0;
    // Width 1 to 80, plus 100 when data[6] has bit 7 set: data[0] = 85 with data[6] = 0x80 gives 1
    // + 5 + 100 = 106.
    const int width = 1 + data[0] % 80 + (data[6] & 0x80 ? 100 : 0);
    const int height = 1 + data[1] % 80;
    const uint8_t flags = data[2];
    // From -0.5 to 100.5 in steps of 1, so both ends lie just outside 0 to 100.
    const float quality = float(data[3] % 102) - 0.5f;
    const uint8_t extra = data[4];
    const uint8_t meta = data[5];
    data += 8;
    size -= 8;

    // Three bytes per pixel plus 0 to 3 padding bytes from extra's low bits.
    const size_t stride = size_t(width) * 3 + (extra & 3);
    std::vector<uint8_t> rgb(stride * size_t(height));
    // With no pixel bytes left after the header, the low byte of the index fills the image.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = size > 0 ? data[i % size] : uint8_t(i);

    sjpeg::EncoderParam param(quality);
    param.yuv_mode = flags % 5;
    param.huffman_optimize = flags & 0x08;
    param.adaptive_quantization = flags & 0x10;
    param.use_trellis = flags & 0x20;
    // Ranges from -40 (extra 0) to 470 (extra 255).
    param.quantization_bias = int(extra) * 2 - 40;
    param.qdelta_max_luma = (extra >> 3) % 16;
    if (flags & 0x40) {
        // Bit 6 turns on the search: 1 to 16 passes. The target is width * height * 0.3 in mode 1,
        // otherwise 20 to 49.
        param.passes = 1 + (extra >> 4);
        param.target_mode = (flags & 0x80) ? 1 : 0;
        param.target_value = param.target_mode == 1 ? float(width * height) * 0.3f : 20.f + extra % 30;
    }
    if (meta & 1) param.exif.assign(size_t(meta) * 3, 'e');
    if (meta & 2) param.xmp.assign(size_t(meta) * 5, 'x');
    // Sizes grow with meta: meta = 255 gives a 76500-byte ICC profile.
    if (meta & 4) param.iccp.assign(size_t(meta) * 300, 'i');
    if (meta & 8) param.LimitToCurrentMatrices(true, meta >> 4);

    std::string out;
    if (!sjpeg::Encode(rgb.data(), width, height, int(stride), param, &out)) {
        // A failed encode must leave out empty.
        if (!out.empty()) std::abort();
        return 0;
    }
    jpeg_decompress_struct d;
    Trap trap;
    const Result r = Decode(&out, &d, &trap);
    if (!r.ok || r.warnings != 0) std::abort();
    if (r.width != unsigned(width) || r.height != unsigned(height)) std::abort();
    const int components = r.components;
    if (components != 1 && components != 3) std::abort();
    // Outside automatic mode, yuv_mode 400 and a single component must go together.
    if ((param.yuv_mode == sjpeg::kYuv400) != (components == 1) && param.yuv_mode != sjpeg::kYuvAuto) {
        std::abort();
    }
    return 0;
}
