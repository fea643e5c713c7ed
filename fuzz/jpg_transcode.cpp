// fuzz-libs: jpg driver platform
// Transcodes arbitrary bytes losslessly as a JPEG file, in memory, under a
// plan taken from the last two bytes: effort, strip level, rotation to an
// Exif orientation, grayscale conversion and forced write. The transcoder
// reads every result back against the coefficients it wrote; here a result
// must also be a JPEG stream and its length the one recorded.
#include "driver.h"
#include "jpg.h"
#include "jpeg_frame_guard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || announces_huge_frame(data, size)) return 0;
    const uint8_t a = data[size - 1], b = data[size - 2];

    default_flags df;
    init_default_flags(&df);
    (void)normalise_default_flags(&df);
    file_flags ff;
    init_file_flags(&ff, df, uint32_t(size));
    ff.png_mode = png_mode::lossless;
    ff.jpeg_level = a % 5;
    ff.strip_level = (a / 5) % 3;
    ff.rotate = (a / 15) & 1;
    ff.exif_orientation = uint8_t(1 + (a / 30) % 8);
    ff.channels = (b & 1) ? 1 : (b & 2) ? 4 : 3;
    ff.is_gray = (b >> 2) & 1;
    ff.gray_mode = (b >> 3) & 1;
    ff.force_write = (b >> 4) & 1;
    ff.keep_exif = (b >> 5) & 1;
    ff.keep_icc = (b >> 6) & 1;

    jpeg_buffer out;
    if (transcode_jpeg_memory(data, size, &ff, &out)) {
        if (out.size < 4 || out.size != ff.output_size) std::abort();
        const unsigned char* p = out.data.get();
        if (p[0] != 0xFF || p[1] != 0xD8 || p[out.size - 2] != 0xFF || p[out.size - 1] != 0xD9)
            std::abort();
    }
    return 0;
}
