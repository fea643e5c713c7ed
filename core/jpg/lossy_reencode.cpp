// Lossy re-encoding of one JPEG file: decode (turned upright first when
// asked, reduced by the decoder for a resize), measure or resize, convert to
// sRGB, sharpen, carry the metadata, choose sampling and quality, encode,
// check, replace, and squeeze the result losslessly at effort 2 and above.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "exif.h"
#include "file_probes.h"
#include "jpeg_limits.h"
#include "jpeg_metadata.h"
#include "jpeg_pixels.h"
#include "jpg.h"
#include "memory_failures.h"
#include "pixel_ops.h"
#include "record.h"
#include "resize.h"
#include "sjpeg.h"
#include "strip_levels.h"
#include "transcode_reach.h"
#include "whole_file.h"

namespace {

// The encoder keeps 128 bytes per 8x8 block of every component: 6 bytes per
// pixel at 4:4:4, 3 at 4:2:0, 2 for gray (edge blocks aside).
uint64_t coefficient_store_bytes(uint64_t pixels, int yuv_mode)
{
    switch (yuv_mode) {
    case sjpeg::kYuv444: return pixels * 6;
    case sjpeg::kYuv400: return pixels * 2;
    default: return pixels * 3;
    }
}

uint8_t failed(file_flags* ff)
{
    ff->status = status_failed;
    return ff->status;
}

// Closes the lossy road: the file is to be transcoded losslessly instead,
// as a file below the target quality is (the road does it).
uint8_t keep_pixels(file_flags* ff)
{
    ff->png_mode = png_mode::lossless;
    return ff->status;
}

// The rotation pre-pass: the source turned upright by a lossless transform
// (edges trimmed to whole blocks), in memory. False when it could not be
// done; the record is then as before.
bool turn_upright(const std::vector<uint8_t>& input, file_flags* ff, jpeg_buffer* turned)
{
    const file_flags before = *ff;
    ff->force_write = 1;
    ff->jpeg_level = 0;
    const bool ok = transcode_jpeg_memory(input.data(), input.size(), ff, turned);
    ff->jpeg_level = before.jpeg_level;
    ff->force_write = 0;
    if (!ok) {
        const uint8_t status = ff->status;
        *ff = before;
        ff->status = status;
        return false;
    }
    ff->rotate = 0;
    return true;
}

// The lossless follow-up of a re-encode, run in memory before anything is
// written: a follow-up that runs out of memory then leaves nothing behind
// (the file is tried again alone) instead of a re-encode an unlimited run
// would have squeezed further. The re-encode stands when the follow-up is
// not smaller or fails otherwise.
void squeeze_reencode(std::string* out, file_flags* ff)
{
    const file_flags before = *ff;
    // The re-encode holds only the segments the policy carried: the
    // follow-up copies them all rather than filtering them a second time
    // by the lossless road's narrower rules.
    ff->strip_level = strip_none;
    ff->input_size = static_cast<uint32_t>(out->size());
    jpeg_buffer squeezed;
    bool ok = false;
    try {
        // The follow-up is no larger than effort 1's transcode of the same
        // coefficients, whose tables may beat the re-encode's own: a later
        // run's lossless road then finds nothing smaller.
        ok = transcode_jpeg_memory(reinterpret_cast<const uint8_t*>(out->data()), out->size(), ff, &squeezed);
    } catch (const std::bad_alloc&) {
        // Noted where it failed, so the re-encode is not written either.
    }
    ff->strip_level = before.strip_level;
    ff->input_size = before.input_size;
    ff->jpeg_level = before.jpeg_level;
    ff->status = before.status;
    if (ok && squeezed.size < out->size()) {
        out->assign(reinterpret_cast<const char*>(squeezed.data.get()), squeezed.size);
    }
    ff->output_size = static_cast<uint32_t>(out->size());
}

// The lossless road's result for the file when it is no larger than the
// re-encode (`reencoded` bytes): the file then keeps its pixels for no more
// bytes. Runs on the input the road read; *plan is left as that road leaves
// it when true.
bool lossless_result_not_larger(const std::vector<uint8_t>& input, file_flags* plan, size_t reencoded,
                                jpeg_buffer* result)
{
    file_flags trial = *plan;
    try {
        if (!lossless_jpeg_result(input.data(), input.size(), &trial, result) || result->size > reencoded) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        // Noted where it failed, so the re-encode is not written either.
        return false;
    }
    *plan = trial;
    return true;
}

// A transcode holds more than the re-encode around it: the reservation (if
// any) grows first. False when it cannot: the file fails rather than take a
// road an unlimited run would not.
bool grown_for_transcode(memory_reservation* memory) { return memory == nullptr || memory->grow(); }

}  // namespace

uint8_t reencode_jpeg_lossy(const std::string& path, file_flags* ff, file_flags* lossless_plan,
                            jpeg_buffer* lossless_result, memory_reservation* memory)
{
    std::vector<uint8_t> input;
    if (!read_whole_file(path, &input) || input.empty()) return failed(ff);
    // A file that changed since it was measured must still shrink for real.
    const uint64_t size_to_beat = std::min<uint64_t>(ff->input_size, input.size());

    jpeg_buffer upright;
    const bool turn_asked = ff->rotate != 0;
    if (ff->rotate) {
        if (!grown_for_transcode(memory)) return failed(ff);
        (void)turn_upright(input, ff, &upright);
        if (ff->status != status_done) return ff->status;
    }
    if (ff->resize != 0) choose_dct_scale(ff);
    // Whether the re-encode would only quantise the picture again (turned
    // upright at most): no new pixels were asked for, so the file may keep
    // its own.
    const bool requantises_only = !new_pixels_asked(*ff, ff->resize != 0, ff->has_icc && ff->to_srgb);
    const uint8_t estimate = requantises_only ? estimate_jpeg_quality(input.data(), input.size()) : 100;
    // The file's own matrices; all zero when it has none.
    uint8_t file_quant[2][64] = {};
    if (requantises_only) (void)sjpeg::FindQuantizer(input.data(), input.size(), file_quant);
    const uint8_t target = ff->quality;

    // The least the lossless road could write: a re-encode below it stands
    // without a trial, and a file whose least is above 9/10 of itself (a
    // re-encode must beat that) never needs its input again.
    jpeg_coding_facts facts;
    if (requantises_only && lossless_plan != nullptr) {
        facts = read_jpeg_coding_facts(input.data(), input.size(), *lossless_plan);
    }
    const uint64_t transcode_floor =
        requantises_only && lossless_plan != nullptr ? jpeg_transcode_floor(facts, *lossless_plan) : UINT64_MAX;
    const bool may_weigh = transcode_floor <= size_to_beat * 9 / 10;

    decoded_jpeg d;
    const bool decoded = upright.data
                             ? decode_jpeg_pixels(upright.data.get(), upright.size, ff->dct_scale, true, &d)
                             : decode_jpeg_pixels(input.data(), input.size(), ff->dct_scale, true, &d);
    if (!decoded) return failed(ff);
    if (!may_weigh) input = std::vector<uint8_t>();
    upright.data.reset();
    ff->width = d.width;
    ff->height = d.height;
    ff->pixel_count = d.width * d.height;
    ff->channels = d.channels;

    ff->chroma_subsampled = d.luma_subsampled;
    if (ff->resize == 0) {
        measure_jpeg_picture(d.pixels, ff);
    } else {
        ff->keep_transparency = 0;
        try {
            resize_image(d.pixels, ff, true);
        } catch (const std::bad_alloc&) {
            return failed(ff);
        }
    }
    if (ff->has_icc && ff->to_srgb) (void)convert_jpeg_to_srgb(d.segments, d.pixels, ff);
    // Only RGB reaches the sharpening and the encoder; a four-sample picture
    // whose profile could not convert it has no colours the encoder can take.
    if (ff->channels != 3 || d.pixels.size() / 3 < ff->pixel_count) return failed(ff);
    if (ff->sharpen != 0) sharpen_pixels(d.pixels, ff, true);
    // Once memory ran out in the file's work nothing it makes can be written:
    // the steps ahead are not taken.
    if (memory_failure_noted_here()) return failed(ff);

    sjpeg::EncoderParam param;
    carried_metadata extra;
    if (ff->strip_level != strip_all) {
        carry_jpeg_metadata(d.segments, ff, &param, &extra);
    } else if (turn_asked && ff->exif_orientation > 1) {
        // A picture too thin to turn shows upright only through its orientation.
        param.exif = orientation_only_exif(ff->exif_orientation).substr(6);
    }
    param.yuv_mode = choose_jpeg_sampling(ff, d.file_components);
    param.adaptive_quantization = true;
    param.adaptive_bias = true;
    param.use_trellis = true;
    param.huffman_optimize = ff->jpeg_level != 0;
    // Our own re-encode of a picture classed as not a photograph carries the
    // matrices of that class's floor; its quantisation noise can make more
    // neighbours differ than the source had, which must not make it a
    // photograph with a lower floor.
    if (requantises_only && ff->photographic && ff->quality < jpeg_quality_floor(false)) {
        sjpeg::EncoderParam at_floor = param;
        at_floor.SetQuality(jpeg_quality_floor(false));
        if (sjpeg::MatricesAdaptedFromQuality(file_quant, at_floor)) ff->photographic = 0;
    }
    clamp_jpeg_quality(ff);
    // A low target was lifted to a quality the file does not exceed (a file
    // we wrote at the lifted quality, for one): the file keeps its pixels.
    if (requantises_only && ff->quality > target && estimate <= ff->quality) return keep_pixels(ff);
    param.SetQuality(static_cast<float>(ff->quality));
    // A file this re-encode could have written (our own output at this
    // quality, for one) would only lose quality again: adaptive quantisation
    // can make a second pass over its own output a tenth smaller still.
    if (requantises_only && sjpeg::MatricesAdaptedFromQuality(file_quant, param)) return keep_pixels(ff);

    if (ff->width > 65535 || ff->height > 65535) return failed(ff);
    std::string out;
    const uint64_t store = coefficient_store_bytes(uint64_t(ff->width) * ff->height, param.yuv_mode);
    const auto encode = store > max_reencode_coefficient_store_bytes
                            ? sjpeg::EncodeWithoutCoefficientStore
                            : static_cast<bool (*)(const uint8_t*, int, int, int, const sjpeg::EncoderParam&,
                                                   std::string*)>(sjpeg::Encode);
    if (!encode(d.pixels.data(), static_cast<int>(ff->width), static_cast<int>(ff->height),
                static_cast<int>(ff->width) * 3, param, &out)) {
        return failed(ff);
    }
    d.pixels = std::vector<uint8_t>();
    if (memory_failure_noted_here()) return failed(ff);
    if (!extra.extension_segments.empty() &&
        !insert_after_app_segments(&out, extra.extension_segments)) {
        return failed(ff);
    }
    if (out.size() > UINT32_MAX) return failed(ff);
    ff->output_size = static_cast<uint32_t>(out.size());
    // Losing quality must buy a clear saving: a re-encode that is not a
    // tenth smaller than the file gives way to the lossless transcode. Our
    // own output, re-encoded at the quality it was written at, is not a
    // tenth smaller, so a later run keeps its pixels.
    if (requantises_only && uint64_t{ff->output_size} * 10 > size_to_beat * 9) return keep_pixels(ff);

    const bool wanted = ff->preview || ff->output_size < size_to_beat;
    if (!wanted) return ff->status;
    // The new stream must decode cleanly to the picture it was made from.
    const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
    if (!jpeg_stream_decodes(bytes, out.size(), ff->width, ff->height,
                             param.yuv_mode == sjpeg::kYuv400 ? 1 : 3)) {
        return failed(ff);
    }
    if (ff->preview) {
        const std::string result = preview_file_path("temp-result-jpg.jpg");
        if (result.empty() || !write_road_result(result, out)) return failed(ff);
        return write_jpeg_preview(result, ff);
    }
    if (ff->jpeg_level >= 2) {
        if (!grown_for_transcode(memory)) return failed(ff);
        squeeze_reencode(&out, ff);
    }
    // Losing quality must buy size beside the lossless road too; only a
    // re-encode within a transcode's reach pays for the trial.
    // The symbols of the file's coefficients give a closer least for the
    // sequential transcode, for a fraction of a trial.
    if (may_weigh && transcode_floor <= out.size() &&
        jpeg_sequential_transcode_floor(input.data(), input.size(), facts, *lossless_plan) <= out.size()) {
        if (!grown_for_transcode(memory)) return failed(ff);
        jpeg_buffer transcoded;
        if (lossless_result_not_larger(input, lossless_plan, out.size(), &transcoded)) {
            if (lossless_result != nullptr) *lossless_result = std::move(transcoded);
            return keep_pixels(ff);
        }
    }
    if (!write_road_result(path, out)) return failed(ff);
    return ff->status;
}
