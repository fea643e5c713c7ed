#pragma once
// Decoding a whole JPEG stream to packed 8-bit pixels, reduced by the
// decoder's DCT scaling, with the application segments kept for the metadata
// carry-over. Internal to this folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One saved APPn segment: marker code (0xE0..0xEF) and payload.
struct saved_segment {
    uint8_t marker;
    std::string data;
};

struct decoded_jpeg {
    std::vector<uint8_t> pixels;  // width x height x channels, rows top to bottom
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 0;          // 3 (RGB, also for gray files) or 4 (inverted CMYK)
    uint8_t file_components = 0;   // components of the frame (1, 3 or 4)
    bool luma_subsampled = false;  // the first component is sampled 2 in either direction
    std::vector<saved_segment> segments;  // APP0..APP15 in file order, when asked for
};

// Largest decoded picture the road holds in memory, in bytes.
constexpr uint64_t max_decoded_bytes = uint64_t(1) << 30;

// Decodes `size` bytes reduced by 1/dct_scale (1, 2, 4 or 8). A partial last
// row or column that the scaled decoder adds beyond image size / dct_scale is
// dropped (a side never drops below 1 pixel). The stream is read to its end
// marker. False after a library error, any warning (a damaged stream, also
// past the last row), an unusable frame, or a picture above
// max_decoded_bytes; *out is then unspecified.
[[nodiscard]] bool decode_jpeg_pixels(const uint8_t* data, size_t size, uint8_t dct_scale,
                                      bool keep_segments, decoded_jpeg* out);

// Frame size from the stream's header; false when the header cannot be read.
[[nodiscard]] bool read_jpeg_frame_size(const uint8_t* data, size_t size, uint32_t* width,
                                        uint32_t* height);

// True when the stream decodes without error or warning to a picture of
// the given size and component count, coded as YCbCr (or gray).
[[nodiscard]] bool jpeg_stream_decodes(const uint8_t* data, size_t size, uint32_t width,
                                       uint32_t height, int components);

// The folder's preview files for the calling worker: the work folder, and
// `name` made unique per worker thread ("temp-view.png" for the first worker
// that asks, "temp-view-2.png" for the second, ...). Empty when there is no
// work folder.
std::string preview_file_path(const char* name);
