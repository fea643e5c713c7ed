#pragma once
// Recognising an ICC_PROFILE APP2 segment: "ICC_PROFILE" and a zero byte,
// the piece's sequence number (from 1), the number of pieces, then the piece.
// Internal to this folder.
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr int icc_segment_marker = 0xE2;
constexpr size_t icc_signature_bytes = 12;
constexpr size_t icc_header_bytes = 14;  // signature, sequence number, count

// Whether a saved APPn payload of `length` bytes is an ICC_PROFILE segment
// of at least `min_length` bytes. Each reader asks for the bytes it reads.
inline bool is_icc_profile_segment(int marker, const void* data, size_t length, size_t min_length)
{
    return marker == icc_segment_marker && length >= min_length &&
           length >= icc_signature_bytes && std::memcmp(data, "ICC_PROFILE\0", icc_signature_bytes) == 0;
}
