#pragma once
// The error trap every function of the JPEG road sets up around a JPEG
// library object. Internal to this folder.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

// The library's error manager with the place to jump back to. `manager` must
// stay the first member: jpeg_error_exit finds the trap through the object's
// error-manager pointer.
struct jpeg_error_trap {
    jpeg_error_mgr manager;
    jmp_buf recovery_point;
};

// Error exit installed in every trap: jumps to the trap's recovery point with
// the value 1. Prints nothing; warnings are counted as the library counts
// them, and not printed either.
[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo);

// Fills trap->manager with the library defaults and its error exit, and
// returns the manager to be assigned to a library object's `err`. The caller
// sets the recovery point before creating the object.
jpeg_error_mgr* prepare_jpeg_error_trap(jpeg_error_trap* trap);

// Which application segments a header read keeps for the caller.
enum class kept_app_segments : uint8_t { none, exif_and_icc, all };

// Creates d, bounds its scans by progress (null: no bound), points it at the
// stream (size bytes at data, or an open file) and reads its header, keeping
// the application segments asked for. Call it inside the caller's trap: a
// library error jumps to the caller's recovery point.
void open_jpeg_header(jpeg_decompress_struct* d, const uint8_t* data, size_t size, jpeg_progress_mgr* progress,
                      kept_app_segments keep);
void open_jpeg_header(jpeg_decompress_struct* d, FILE* file, jpeg_progress_mgr* progress, kept_app_segments keep);
