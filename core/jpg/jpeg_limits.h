#pragma once
// What a JPEG stream may cost the road before anything is decoded: the
// coefficient memory its frame announces and the number of scans it may
// have. Internal to this folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
}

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

// Largest whole-picture coefficient store the re-encode's encoder may keep
// beside the decoded picture. A larger picture is encoded without it, each
// pass converting and transforming the picture again: the same bytes, for
// about a fifth more encoding time.
constexpr uint64_t max_reencode_coefficient_store_bytes = uint64_t(64) << 20;

// Installs *progress on a created decompression object: once the file has
// more than max_jpeg_scans scans, the decoder stops with a library error.
void limit_jpeg_scans(jpeg_decompress_struct* cinfo, jpeg_progress_mgr* progress);
