#pragma once
// The error trap every function of the JPEG road sets up around a JPEG
// library object. Internal to this folder.
#include <csetjmp>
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
// the value 1. Prints nothing; warnings keep the library's default handling.
[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo);

// Fills trap->manager with the library defaults and its error exit, and
// returns the manager to be assigned to a library object's `err`. The caller
// sets the recovery point before creating the object.
jpeg_error_mgr* prepare_jpeg_error_trap(jpeg_error_trap* trap);
