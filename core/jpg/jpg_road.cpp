#include "driver.h"
#include "jpg.h"

uint8_t optimize_jpeg_file(const std::string& path, file_flags* ff)
{
    analyze_jpeg(path, ff);
    if (ff->preview_check) return 0;
    normalise_jpeg_options(ff);
    if (ff->status != status_done) return ff->status;
    if (ff->preview_original) {
        // Views of the input are not written yet; the input is never touched.
        ff->status = status_done;
        return 0;
    }
    if (ff->png_mode == png_mode::lossless) {
        transcode_jpeg_lossless(path, path, ff);
        return ff->status;
    }
    // The lossy re-encode is not available yet: the file stays as it is.
    return ff->status;
}
