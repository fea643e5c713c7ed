#include "library_faults.h"

#include <atomic>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

namespace {

std::atomic<int> stopped_marker{0};  // touched by any test thread

}  // namespace

namespace library_faults {

void stop_segment_writes(int marker) { stopped_marker = marker; }

}  // namespace library_faults

// The linker sends the program's calls here (--wrap), and the __real_ name
// reaches the library's own function.
extern "C" {
void __real_jpeg_write_marker(j_compress_ptr cinfo, int marker, const JOCTET* data, unsigned int length);

void __wrap_jpeg_write_marker(j_compress_ptr cinfo, int marker, const JOCTET* data, unsigned int length)
{
    if (stopped_marker != 0 && marker == stopped_marker) {
        // What ERREXIT1 does: the error exit jumps and never returns here.
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->msg_parm.i[0] = 0;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    __real_jpeg_write_marker(cinfo, marker, data, length);
}
}
