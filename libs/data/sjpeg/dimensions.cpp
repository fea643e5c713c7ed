// Frame size of a JPEG stream, read from its first SOF0/SOF1 header.
#include "byte_order.h"
#include "sjpeg.h"

namespace sjpeg {

bool ReadDimensions(const uint8_t* data, int size, int* width, int* height, int* is_yuv420)
{
    if (data == nullptr || width == nullptr || height == nullptr) return false;
    // Stops eight bytes before the end so the marker and length reads at pos..pos+3 stay inside
    // the buffer.
    if (size <= 8) return false;
    const long n = size;
    const long end = n - 8;
    long pos = 2;
    while (pos < end && data[pos] != 0xFF) ++pos;
    // Each step jumps over one segment: its big-endian length counts itself but not the two marker
    // bytes.
    for (; pos < end; pos += long(ReadBE16(data + pos + 2)) + 2) {
        const unsigned marker = ReadBE16(data + pos);
        if (marker != 0xFFC0 && marker != 0xFFC1) continue;
        if (n - pos <= 10) return false;
        *height = int(ReadBE16(data + pos + 5));
        *width = int(ReadBE16(data + pos + 7));
        if (is_yuv420 != nullptr) {
            const int count = data[pos + 9];
            *is_yuv420 = (count == 3);
            // Each component takes three bytes after the 11-byte header, so three components need
            // 20 bytes, up to pos+19.
            if (n - pos < 3L * count + 11) return false;
            // Here 4:2:0 means luma sampled 0x22 and both chroma components 0x11.
            if (count == 3) {
                *is_yuv420 = data[pos + 11] == 0x22 && data[pos + 14] == 0x11 &&
                             data[pos + 17] == 0x11;
            }
        }
        return true;
    }
    return false;
}

bool ReadDimensions(const std::string& jpeg, int* width, int* height, int* is_yuv420)
{
    if (jpeg.size() > 0x7FFFFFFF) return false;
    return ReadDimensions(reinterpret_cast<const uint8_t*>(jpeg.data()), int(jpeg.size()), width,
                          height, is_yuv420);
}

}  // namespace sjpeg
