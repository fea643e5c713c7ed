#include "jpeg_trap.h"
#include "platform.h"

void jpeg_error_exit(j_common_ptr cinfo)
{
    jpeg_error_trap* trap = reinterpret_cast<jpeg_error_trap*>(cinfo->err);
    // A picture the library had no memory for fails whatever else worked.
    if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY)
        note_memory_failure();
    longjmp(trap->recovery_point, 1);
}

jpeg_error_mgr* prepare_jpeg_error_trap(jpeg_error_trap* trap)
{
    jpeg_error_mgr* mgr = jpeg_std_error(&trap->manager);
    mgr->error_exit = jpeg_error_exit;
    return mgr;
}
