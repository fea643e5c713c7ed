#include "compute_budget.h"
#include "jpeg_pixels.h"
#include "jpeg_segments.h"
#include "jpg.h"
#include "memory_budget.h"
#include "memory_failures.h"
#include "record.h"
#include "whole_file.h"

#include <algorithm>

namespace {

// A preview run never rewrites its input: the lossless result goes to the
// work folder with its view.
uint8_t preview_lossless(const std::string& path, file_flags* ff)
{
    std::vector<uint8_t> input;
    if (!read_whole_file(path, &input) || input.empty()) {
        ff->status = status_failed;
        return ff->status;
    }
    jpeg_buffer out;
    if (!transcode_jpeg_memory(input.data(), input.size(), ff, &out)) {
        if (ff->status == status_done) ff->status = status_failed;
        return ff->status;
    }
    const std::string result = preview_file_path("temp-result-jpg.jpg");
    if (result.empty() || !write_road_result(result, out.data.get(), out.size)) {
        ff->status = status_failed;
        return ff->status;
    }
    ff->resize = 0;
    return write_jpeg_preview(result, ff);
}

// Whether the file holds more than its first picture: what follows it (a
// motion photo's video, a depth map, a second picture) is found through
// offsets that any rewrite of the first picture would break.
bool holds_more_than_its_picture(const std::string& path)
{
    std::vector<uint8_t> bytes;
    return read_whole_file(path, &bytes) && jpeg_has_data_after_picture(bytes.data(), bytes.size());
}

// What the frame header says of the memory a picture takes: its pixels, the
// samples it stores per 64 pixels (192 for 4:4:4 colour, 96 for 4:2:0, 64 for
// gray) and whether it is progressive. Zero pixels when no frame is found.
struct jpeg_frame_size {
    uint64_t pixels = 0;
    uint64_t samples_per_64 = 0;
    bool progressive = false;
};

jpeg_frame_size frame_size(const std::string& path)
{
    jpeg_frame_size frame;
    std::vector<uint8_t> bytes;
    if (!read_whole_file(path, &bytes)) return frame;
    walk_jpeg_segments(bytes.data(), bytes.size(), [&](const jpeg_marker_segment& m) {
        // Start-of-frame markers: C0..CF less DHT (C4), JPG (C8) and DAC (CC).
        const bool sof = m.marker >= 0xC0 && m.marker <= 0xCF && m.marker != 0xC4 && m.marker != 0xC8 &&
                         m.marker != 0xCC;
        if (!sof) return m.marker != 0xDA;
        if (m.length < 9 || m.at + 10 > bytes.size()) return false;
        const uint8_t* f = bytes.data() + m.at;
        const unsigned count = f[9];
        if (m.length < 8 + 3 * size_t{count} || m.at + 10 + 3 * size_t{count} > bytes.size()) return false;
        unsigned hmax = 1, vmax = 1;
        for (unsigned c = 0; c < count; c++) {
            hmax = std::max(hmax, unsigned{f[11 + 3 * c]} >> 4);
            vmax = std::max(vmax, f[11 + 3 * c] & 15u);
        }
        for (unsigned c = 0; c < count; c++)
            frame.samples_per_64 += 64u * (unsigned{f[11 + 3 * c]} >> 4) * (f[11 + 3 * c] & 15u) / (hmax * vmax);
        frame.pixels = uint64_t{f[5] * 256u + f[6]} * (f[7] * 256u + f[8]);
        // SOF2, SOF6, SOF10, SOF14: the decoder keeps every coefficient.
        frame.progressive = (m.marker & 3) == 2;
        return false;
    });
    return frame;
}

}  // namespace

memory_need jpeg_memory_need(const std::string& path, const file_flags* ff)
{
    const jpeg_frame_size frame = frame_size(path);
    // Bytes per 64 pixels. A transcode holds the coefficients (two bytes a
    // sample) twice, and a quarter more in the encoder's store.
    const uint64_t transcode = frame.samples_per_64 * 9 / 2;
    // A re-encode holds decoded pixels, its own planes and output; the
    // decode of a progressive file keeps every coefficient besides.
    const uint64_t reencode = 7 * 64 + (frame.progressive ? 2 * frame.samples_per_64 : 0);
    // The default mode falls back to the transcode where re-encoding would not pay.
    const uint64_t per_64 = ff->png_mode == png_mode::lossless ? transcode : std::max(transcode, reencode);
    memory_need need;
    need.alone = frame.pixels * per_64 / 64 + 2 * uint64_t{ff->input_size};
    // The resampler's blocks and filter tables, whatever the picture.
    if (ff->resize != 0) need.alone += uint64_t{16} << 20;
    return need;
}

uint8_t optimize_jpeg_file(const std::string& path, file_flags* ff)
{
    // A file larger than the process may hold is not even read.
    if (!memory_budget_admits(ff->input_size)) return ff->status = status_failed;
    // The file's share of the memory budget, from the size its header names,
    // is held before the analysis: on a progressive file the library keeps
    // every coefficient of the picture while it decodes.
    const memory_reservation memory(jpeg_memory_need(path, ff));
    // More than the process may use even alone: the file fails, untouched.
    if (!memory.granted()) return ff->status = status_failed;
    {
        // The worker computes on a compute slot, never while it waits for memory.
        const own_compute_slot compute;
        analyze_jpeg(path, ff);
    }
    if (ff->preview_check) return 0;
    // A shortage in the analysis: nothing this file's work makes can be written.
    if (memory_failure_noted_here()) return ff->status = status_failed;
    const file_flags analysed = *ff;
    normalise_jpeg_options(ff);
    if (ff->status != status_done) return ff->status;
    if (!ff->preview_original && holds_more_than_its_picture(path)) {
        ff->status = status_metadata_skipped;
        return ff->status;
    }
    const own_compute_slot compute;
    if (ff->preview_original) {
        // A view of the input; whether it could be written is not reported.
        write_jpeg_preview(path, ff);
        ff->status = status_done;
        return 0;
    }
    if (ff->png_mode != png_mode::lossless) {
        // The plan of the lossless road, as a file below the target quality
        // takes it.
        file_flags lossless_plan = analysed;
        lossless_plan.png_mode = png_mode::lossless;
        normalise_jpeg_options(&lossless_plan);
        // A failure of the lossy road stays a failure, whatever size it noted.
        jpeg_buffer lossless_result;
        reencode_jpeg_lossy(path, ff, &lossless_plan, &lossless_result);
        if (ff->png_mode != png_mode::lossless || ff->status != status_done) return ff->status;
        // The re-encode would not buy enough: the file takes the lossless road,
        // whose result the re-encode's trial may already hold.
        *ff = lossless_plan;
        if (lossless_result.data) {
            if (!write_road_result(path, lossless_result.data.get(), lossless_result.size)) {
                ff->status = status_failed;
            }
            return ff->status;
        }
    }
    if (ff->preview) return preview_lossless(path, ff);
    if (memory_failure_noted_here()) return ff->status = status_failed;
    transcode_jpeg_lossless(path, path, ff);
    return ff->status;
}
