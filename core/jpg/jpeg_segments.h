#pragma once
// The road's one walk over the marker segments of a JPEG stream held in
// memory: from SOI, segment by segment, over the entropy-coded data of each
// scan (stuffed bytes, RST markers, fill bytes), up to the EOI that ends the
// first picture. Internal to this folder.
#include <cstddef>
#include <cstdint>
#include <functional>

// One marker: its code, where its first 0xFF stands (fill bytes before it
// excluded), and the bytes of the whole segment from there (2 for a marker
// without a length field). A scan's entropy-coded data is not part of its
// SOS segment.
struct jpeg_marker_segment {
    uint8_t marker;
    size_t at;
    size_t length;
};

// Walks the stream from its SOI, calling `visit` for every marker after it
// (EOI included) until `visit` returns false or EOI is reached. Returns the
// offset just past that EOI; or, when `visit` stopped the walk, the offset
// of the marker it stopped at; 0 when the stream does not start with SOI or
// ends, or breaks its structure, before either.
size_t walk_jpeg_segments(const uint8_t* data, size_t size,
                          const std::function<bool(const jpeg_marker_segment&)>& visit);

// Offset just past the EOI that ends the first picture of the stream; 0
// when the walk does not reach one.
size_t jpeg_picture_end(const uint8_t* data, size_t size);

// Whether bytes after the first picture hold anything but padding (zero or
// 0xFF bytes): a second picture, a video, a depth map that offsets in the
// first picture's metadata may point at. False when no end was found.
bool jpeg_has_data_after_picture(const uint8_t* data, size_t size);
