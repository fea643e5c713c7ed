// Preview files in the work folder: the would-be result and a view image.
// The input file is never written in the preview modes.
#include "encode_steps.h"
#include "mirtpng.h"
#include "output_assembly.h"
#include "memory_failures.h"
#include "work_folder.h"
#include "preview.h"
#include "record.h"
#include "resize.h"
#include "transparent_fill.h"

namespace {

constexpr uint32_t kViewTallFrom = 1024;  // taller views are scaled to 850 rows
constexpr uint32_t kViewWideFrom = 1536;  // wider views are scaled to 1536 columns

// An 8-bit RGBA PNG with stored blocks: cheap to write, any viewer reads it.
[[nodiscard]] unsigned encode_view(std::vector<uint8_t>& png, const std::vector<uint8_t>& view, const file_flags* ff)
{
    mirtpng::State state;
    state.info_raw.colortype = LCT_RGBA;
    state.info_raw.bitdepth = 8;
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = 8;
    state.encoder.auto_convert = 0;
    state.encoder.zlibsettings.btype = 0;
    keep_transparent_colors(state, ff);
    return mirtpng::encode(png, view, ff->width, ff->height, state);
}

}  // namespace

void write_png_previews(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                        const png_output_sources& sources, file_flags* ff)
{
    const std::string folder = local_app_data_dir();
    if (folder.empty()) {
        ff->status = status_failed;
        return;
    }

    std::vector<uint8_t> view;
    uint32_t width = ff->width, height = ff->height;
    if (ff->preview) {
        // The result preview is checked like a rewrite; its decode is the view.
        if (!assemble_png_chunks(input, output, ff) ||
            !check_png_result(output, sources.lossless_reference, ff, &view) ||
            !write_road_result(folder + "/temp-result-png.png", output)) {
            ff->status = status_failed;
            return;
        }
    }
    if (ff->preview_original) {
        if (!sources.original) {
            ff->status = status_failed;
            return;
        }
        view.swap(*sources.original);
        width = sources.original_width;
        height = sources.original_height;
    }
    if (view.size() != uint64_t{width} * height * 4) {
        ff->status = status_failed;
        return;
    }

    ff->width = width;
    ff->height = height;
    ff->pixel_count = width * height;
    ff->channels = 4;
    if (height > kViewTallFrom) {
        ff->preview_tall = 1;
        if (width > kViewWideFrom) ff->preview_wide = 1;
    } else if (width > kViewWideFrom) {
        ff->preview_wide = 1;
    }
    if (ff->preview_tall || ff->preview_wide) resize_image(view, ff);

    std::vector<uint8_t> png;
    const unsigned result = encode_view(png, view, ff);
    ff->status = status_byte(result);
    if (result == 0 && !write_road_result(folder + "/temp-view.png", png)) ff->status = status_failed;
}
