#pragma once
// Big-endian fields of JPEG marker segments. Internal to the library.
#include <cstdint>

namespace sjpeg {

inline unsigned ReadBE16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }

}  // namespace sjpeg
