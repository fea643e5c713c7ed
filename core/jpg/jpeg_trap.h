#pragma once
// Error handling, limits and segment tests shared by every function of the
// JPEG road that drives a JPEG library object. Internal to this folder.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Largest coefficient storage (bytes) a decoder may need for one file. A
// header announcing more is refused before anything is allocated for it.
constexpr size_t max_jpeg_coefficient_bytes = size_t(1) << 30;

// Below that, storage a stream may announce whatever its length, and storage
// per byte of stream beyond it. A Huffman-coded block takes at least one bit,
// so a whole stream never needs more than 1024 bytes of coefficients per byte
// of data; the margin leaves room for arithmetic coding. A short file with a
// header announcing a huge frame is refused before it costs any memory.
constexpr size_t any_stream_coefficient_bytes = size_t(256) << 20;
constexpr uint64_t coefficient_bytes_per_stream_byte = 2048;

// True when the frame read by jpeg_read_header is one the road can work on:
// 1, 3 or 4 components, nonzero size, coefficient storage within the limits
// for a stream of `stream_bytes` bytes.
[[nodiscard]] bool jpeg_frame_is_acceptable(const jpeg_decompress_struct* cinfo,
                                            uint64_t stream_bytes);

// Most scans a decoder reads from one file. Real files have a few dozen at
// most; a hostile one can repeat a scan without end, and each is a pass over
// every block of the picture, so without a limit a small file takes hours.
constexpr int max_jpeg_scans = 500;

// Installs *progress on a created decompression object: once the file has
// more than max_jpeg_scans scans, the decoder stops with a library error.
void limit_jpeg_scans(jpeg_decompress_struct* cinfo, jpeg_progress_mgr* progress);

// Values of file_flags::strip_level.
enum strip_levels : uint8_t { strip_none = 0, strip_default = 1, strip_all = 2 };

// Whether a saved APP2 segment carries (a chunk of) an ICC profile.
inline bool is_icc_segment(const jpeg_saved_marker_ptr m)
{
    return m->data_length >= 13 && std::memcmp(m->data, "ICC", 3) == 0;
}
