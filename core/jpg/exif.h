#pragma once
// Reading the orientation tag of an APP1 Exif payload. Internal to this folder.
#include <cstddef>
#include <cstdint>
#include <string>

// What an APP1 payload says about the picture's orientation.
enum exif_orientation_result : int {
    exif_not_exif = -1,       // shorter than 6 bytes or no "Exif\0\0" signature
    exif_no_orientation = 0,  // Exif, but no usable orientation entry in IFD0
    // 1..8: the orientation value
};

// Walks IFD0 of the payload for tag 0x0112. Only the low-order byte of the
// entry's first value field counts; type and count are not checked. When
// `value_at` is given and a value 1..8 is returned, it receives the payload
// offset of the entry's 16-bit value field.
[[nodiscard]] int read_exif_orientation(const uint8_t* payload, size_t length,
                                        size_t* value_at = nullptr);

// Sets the orientation entry found by read_exif_orientation to 1 (upright),
// in the payload's byte order.
void clear_exif_orientation(uint8_t* payload, size_t value_at);

// An APP1 payload ("Exif\0\0" and a big-endian TIFF block) holding only the
// orientation entry: what -strip keeps of a picture -rotate could not turn.
[[nodiscard]] std::string orientation_only_exif(uint8_t orientation);

// The same payload written to `out`, orientation_exif_bytes long: a block
// with no owner to release, for a frame the JPEG library may jump out of.
constexpr size_t orientation_exif_bytes = 32;
void write_orientation_only_exif(uint8_t orientation, uint8_t* out);
