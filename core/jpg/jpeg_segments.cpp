// Walking the marker segments and scans of a JPEG stream.
#include "jpeg_segments.h"

namespace {

constexpr uint8_t marker_soi = 0xD8;
constexpr uint8_t marker_eoi = 0xD9;
constexpr uint8_t marker_sos = 0xDA;
constexpr uint8_t marker_tem = 0x01;

bool is_rst(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// Markers that stand alone, without a length field.
bool stands_alone(uint8_t m) { return m == marker_tem || is_rst(m) || m == marker_soi || m == marker_eoi; }

// Offset of the 0xFF of the marker that ends the entropy-coded data
// starting at `pos`, or `size` when the data runs to the end. Stuffed zero
// bytes, RST markers and fill bytes belong to the data.
size_t skip_entropy_coded_data(const uint8_t* data, size_t size, size_t pos)
{
    while (pos < size) {
        if (data[pos] != 0xFF) {
            ++pos;
            continue;
        }
        if (pos + 1 >= size) return size;
        const uint8_t next = data[pos + 1];
        if (next == 0x00 || is_rst(next)) {
            pos += 2;
        } else if (next == 0xFF) {
            ++pos;  // a fill byte before whatever follows
        } else {
            return pos;
        }
    }
    return size;
}

}  // namespace

size_t walk_jpeg_segments(const uint8_t* data, size_t size,
                          const std::function<bool(const jpeg_marker_segment&)>& visit)
{
    if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != marker_soi) return 0;
    size_t pos = 2;
    while (pos < size) {
        if (data[pos] != 0xFF) return 0;
        // Any number of fill bytes may stand before a marker.
        while (pos + 1 < size && data[pos + 1] == 0xFF) ++pos;
        if (pos + 1 >= size) return 0;
        const uint8_t m = data[pos + 1];
        if (m == 0x00 || m == marker_soi) return 0;
        jpeg_marker_segment s{m, pos, 2};
        if (!stands_alone(m)) {
            if (pos + 4 > size) return 0;
            const size_t length = (size_t(data[pos + 2]) << 8) | data[pos + 3];
            if (length < 2 || length > size - pos - 2) return 0;
            s.length = length + 2;
        }
        if (!visit(s)) return pos;
        pos += s.length;
        if (m == marker_eoi) return pos;
        if (m == marker_sos) {
            pos = skip_entropy_coded_data(data, size, pos);
            if (pos >= size) return 0;
        }
    }
    return 0;
}

size_t jpeg_picture_end(const uint8_t* data, size_t size)
{
    return walk_jpeg_segments(data, size, [](const jpeg_marker_segment&) { return true; });
}

bool jpeg_has_data_after_picture(const uint8_t* data, size_t size)
{
    const size_t end = jpeg_picture_end(data, size);
    if (end == 0) return false;
    for (size_t i = end; i < size; ++i) {
        if (data[i] != 0x00 && data[i] != 0xFF) return true;
    }
    return false;
}
