// The re-encode's look at the decoded picture: grayness and neighbour
// statistics, and the chroma layout and quality step they lead to.
#include <algorithm>
#include <vector>

#include "jpg.h"
#include "record.h"
#include "sjpeg.h"

void measure_jpeg_picture(const std::vector<uint8_t>& px, file_flags* ff)
{
    const size_t ch = ff->channels;
    const size_t n = std::min<size_t>(ff->pixel_count, px.size() / ch);
    if (n == 0) return;
    uint64_t changed = 0, flat = 0;
    for (size_t k = 0; k < n; ++k) {
        const uint8_t* p = &px[k * ch];
        if (p[0] != p[1] || p[0] != p[2]) ff->is_gray = 0;
        if (k + 1 == n) break;
        const uint8_t* q = p + ch;
        if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) ++changed;
        else ++flat;
        const int r = p[0], g = p[1], b = p[2];
        if (r > std::max(g, b) && r - g - b > 51) {
            const int r2 = q[0], g2 = q[1], b2 = q[2];
            if (g2 > std::max(r2, b2) || b2 > std::max(r2, g2)) ++ff->stat_edge_count;
            if (r > r2 + g2 + b2) ++ff->stat_edge_count;
        }
    }
    ff->stat_changed_pct = std::min<uint64_t>(100, changed * 100 / n);
    ff->stat_flat_pct = std::min<uint64_t>(100, flat * 100 / n);
    if (ff->is_gray) ff->to_srgb = 0;
    if (ff->stat_flat_pct < ff->stat_changed_pct) ff->photographic = 1;
}

int choose_jpeg_sampling(file_flags* ff, uint8_t file_components)
{
    const uint64_t e = ff->stat_edge_count, f = ff->stat_flat_pct;
    int mode = sjpeg::kYuv444;
    if (e <= 1) {
        mode = f > 69 ? sjpeg::kYuv444 : sjpeg::kYuv420;
    } else if (e <= 28 && f <= 68 && ff->quality_auto) {
        ff->quality = static_cast<uint8_t>(std::max(1, ff->quality - 3));
    }
    // A carried RGB profile needs the colour components a gray picture
    // could do without.
    const bool rgb_profile_kept = ff->keep_icc && ff->profile_space == icc_space::rgb;
    if (file_components == 1 || ((ff->gray_mode != 0 || ff->is_gray) && !rgb_profile_kept)) {
        mode = sjpeg::kYuv400;
    }
    // A subsampled source has no full-resolution chroma to keep.
    if (ff->chroma_subsampled) mode = sjpeg::kYuv420;
    return mode;
}
