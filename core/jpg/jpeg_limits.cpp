#include "jpeg_limits.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <jerror.h>
}

namespace {

void stop_after_scan_limit(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor) return;
    const int scans = reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number;
    if (scans > max_jpeg_scans) ERREXIT1(cinfo, JERR_BAD_SCAN_SCRIPT, scans);
}

}  // namespace

void limit_jpeg_scans(jpeg_decompress_struct* cinfo, jpeg_progress_mgr* progress)
{
    std::memset(progress, 0, sizeof(*progress));
    progress->progress_monitor = stop_after_scan_limit;
    cinfo->progress = progress;
}

bool jpeg_frame_is_acceptable(const jpeg_decompress_struct* cinfo, uint64_t stream_bytes)
{
    const int n = cinfo->num_components;
    if (n != 1 && n != 3 && n != 4) return false;
    if (cinfo->image_width == 0 || cinfo->image_height == 0) return false;
    // One 64-coefficient block of 16-bit values per 8x8 block of every
    // component, rounded up to whole MCUs; the sizes below are what the
    // decoder will allocate for a whole-image coefficient buffer.
    uint64_t total = 0;
    for (int ci = 0; ci < n; ++ci) {
        const jpeg_component_info& c = cinfo->comp_info[ci];
        const uint64_t h = c.h_samp_factor > 0 ? uint64_t(c.h_samp_factor) : 1;
        const uint64_t v = c.v_samp_factor > 0 ? uint64_t(c.v_samp_factor) : 1;
        const uint64_t blocks_w = (uint64_t(c.width_in_blocks) + h - 1) / h * h;
        const uint64_t blocks_h = (uint64_t(c.height_in_blocks) + v - 1) / v * v;
        total += blocks_w * blocks_h * sizeof(JBLOCK);
    }
    // stream_bytes is at most what a file size can be, so the product fits.
    const uint64_t for_stream = std::max<uint64_t>(
        any_stream_coefficient_bytes,
        std::min<uint64_t>(stream_bytes, UINT32_MAX) * coefficient_bytes_per_stream_byte);
    return total <= max_jpeg_coefficient_bytes && total <= for_stream;
}
