#include "compute_budget.h"
#include "jpeg_pixels.h"
#include "jpeg_segments.h"
#include "jpg.h"
#include "memory_budget.h"
#include "memory_failures.h"
#include "record.h"
#include "whole_file.h"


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

}  // namespace

uint8_t optimize_jpeg_file(const std::string& path, file_flags* ff)
{
    // A file larger than the process may hold is not even read.
    if (!memory_budget_admits(ff->input_size)) return ff->status = status_failed;
    // The file's share of the memory budget, from the size its header names,
    // is held before the analysis: on a progressive file the library keeps
    // every coefficient of the picture while it decodes.
    memory_reservation memory(jpeg_memory_need(path, ff));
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
        reencode_jpeg_lossy(path, ff, &lossless_plan, &lossless_result, &memory);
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
    // The lossless road of a file planned for a re-encode holds more than
    // the re-encode: its reservation grows first.
    if (!memory.grow()) return ff->status = status_failed;
    if (ff->preview) return preview_lossless(path, ff);
    if (memory_failure_noted_here()) return ff->status = status_failed;
    transcode_jpeg_lossless(path, path, ff);
    return ff->status;
}
