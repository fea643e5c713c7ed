/*
 * Sets up the error trap used around JPEG library objects and opens a stream's header under it.
 * prepare_jpeg_error_trap keeps the library defaults but swaps in jpeg_error_exit, which notes an
 * out-of-memory stop and longjmps to the trap's recovery point, and a message printer that prints
 * nothing. Both open_jpeg_header forms create the decompressor, optionally bound its scans, attach
 * the source, save the asked-for APP segments and read the header, all under the caller's setjmp.
 */
#include "jpeg_trap.h"

#include "jpeg_limits.h"
#include "memory_source.h"
#include "memory_failures.h"

void jpeg_error_exit(j_common_ptr cinfo)
{
    // This cast holds only because manager is the trap's first member.
    jpeg_error_trap* trap = reinterpret_cast<jpeg_error_trap*>(cinfo->err);
    // A picture the library had no memory for fails whatever else worked.
    if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY)
        note_memory_failure();
    longjmp(trap->recovery_point, 1);
}

namespace {

// The program prints nothing: a warning is only counted.
void jpeg_message_unprinted(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* prepare_jpeg_error_trap(jpeg_error_trap* trap)
{
    jpeg_error_mgr* mgr = jpeg_std_error(&trap->manager);
    mgr->error_exit = jpeg_error_exit;
    mgr->output_message = jpeg_message_unprinted;
    return mgr;
}

namespace {

void read_header_keeping(jpeg_decompress_struct* d, kept_app_segments keep)
{
    if (keep == kept_app_segments::all) {
        // Saves each of APP0..APP15 whole; 0xFFFF is the largest length a segment's length field
        // allows.
        for (int m = 0; m < 16; ++m) jpeg_save_markers(d, JPEG_APP0 + m, 0xFFFF);
    } else if (keep == kept_app_segments::exif_and_icc) {
        jpeg_save_markers(d, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(d, JPEG_APP0 + 2, 0xFFFF);
    }
    // With TRUE, a stream holding only tables is an error, so it jumps to the trap.
    jpeg_read_header(d, TRUE);
}

}  // namespace

void open_jpeg_header(jpeg_decompress_struct* d, const uint8_t* data, size_t size, jpeg_progress_mgr* progress,
                      kept_app_segments keep)
{
    jpeg_create_decompress(d);
    if (progress) limit_jpeg_scans(d, progress);
    use_memory_source(d, data, size);
    read_header_keeping(d, keep);
}

void open_jpeg_header(jpeg_decompress_struct* d, FILE* file, jpeg_progress_mgr* progress, kept_app_segments keep)
{
    jpeg_create_decompress(d);
    if (progress) limit_jpeg_scans(d, progress);
    jpeg_stdio_src(d, file);
    read_header_keeping(d, keep);
}
