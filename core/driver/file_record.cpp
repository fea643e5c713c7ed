/*
 * Sets up one file's flags record: the record is cleared, then the run-wide defaults are copied in
 * and fixed starting values are set for the rest.
 */
#include "driver.h"

file_flags* init_file_flags(file_flags* ff, const default_flags& df, uint32_t file_size)
{
    *ff = file_flags{};
    ff->apng_enabled = df.apng_enabled;
    ff->preview = df.preview;
    ff->preview_original = df.preview_original;
    ff->preview_check = df.preview_check;
    ff->preview_unsupported = df.preview_unsupported;
    ff->inner_threads = df.inner_threads;
    ff->single_input = df.single_input;
    ff->input_size = file_size;
    // Output size starts equal to input size, so the two match until a smaller result is recorded.
    ff->output_size = file_size;
    ff->status = status_done;
    ff->color_class = color_class::rgba;
    ff->png_level = df.png_level;
    ff->jpeg_level = df.jpeg_level;
    ff->png_mode = df.lossless ? png_mode::lossless : png_mode::automatic;
    // Quality is 16 bits wide in the defaults, and only the low byte is kept: 90 stays 90, while
    // the 65535 error mark would become 255.
    ff->quality = static_cast<uint8_t>(df.quality & 0xFF);
    ff->quality_auto = df.quality_auto;
    ff->palette_budget = 256;
    ff->compressor_kind = compressor_kind::unset;
    ff->zopfli_level = 5;
    ff->zopfli_iterations = 1;
    // This follows the machine-wide inner thread count, not the number of workers.
    ff->zopfli_threads = df.inner_threads;
    ff->extra_trial_pixel_limit = 409600;
    ff->dct_scale = 1;
    ff->exif_orientation = 1;
    ff->is_gray = 1;
    ff->no_alpha = df.no_alpha;
    ff->keep_transparency = 1;
    ff->single_alpha_value = 1;
    ff->nearly_opaque = 1;
    ff->color_count_limit = 8192;
    ff->changed_pct_threshold = 72;
    ff->gray_mode = df.gray_mode;
    ff->to_srgb = df.to_srgb;
    ff->sharpen = df.sharpen;
    ff->flatten_to_white = df.flatten_to_white != 0;
    ff->resize = df.resize;
    ff->rotate = df.rotate;
    ff->strip_level = df.strip_level;
    ff->keep_icc = 1;
    ff->keep_exif = 1;
    return ff;
}
