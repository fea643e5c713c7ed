/*
 * Reads, clears and writes the orientation entry of an APP1 Exif payload. The TIFF header sits 6
 * bytes into the payload, and every offset read from it is rebased by that amount. A reader walks
 * IFD0 and can report where the value field lies, so clear_exif_orientation can set it in place.
 * The writers build a fixed 32-byte payload that holds only an orientation.
 */
#include "exif.h"

#include <cstring>

namespace {

constexpr uint16_t orientation_tag = 0x0112;
constexpr size_t tiff_start = 6;  // offsets inside the TIFF block count from here
constexpr size_t entry_size = 12;

uint16_t read16(const uint8_t* p, bool big_endian)
{
    return big_endian ? uint16_t((p[0] << 8) | p[1]) : uint16_t((p[1] << 8) | p[0]);
}

}  // namespace

int read_exif_orientation(const uint8_t* p, size_t n, size_t* value_at)
{
    if (n < 6 || std::memcmp(p, "Exif\0\0", 6) != 0) return exif_not_exif;
    if (n < 18) return exif_no_orientation;
    bool big_endian;
    if (p[6] == 'I' && p[7] == 'I') big_endian = false;
    else if (p[6] == 'M' && p[7] == 'M') big_endian = true;
    else return exif_no_orientation;
    if (read16(p + 8, big_endian) != 42) return exif_no_orientation;
    // IFD0 offset: 32 bits whose high half must be zero.
    const uint16_t high = read16(p + (big_endian ? 10 : 12), big_endian);
    const size_t ifd0 = read16(p + (big_endian ? 12 : 10), big_endian);
    if (high != 0) return exif_no_orientation;
    // The 2-byte entry count sits at 6+ifd0, and ending it by n needs ifd0 ≤ n-8.
    if (ifd0 > n - 8) return exif_no_orientation;
    const size_t count = read16(p + tiff_start + ifd0, big_endian);
    for (size_t i = 0; i < count; ++i) {
        // Entry position relative to the TIFF block; it must fit whole.
        const size_t pos = ifd0 + 2 + i * entry_size;
        // An entry spans 6+pos to 6+pos+12, and that fits in n only when pos ≤ n-18.
        if (pos > n - 18) return exif_no_orientation;
        const uint8_t* e = p + tiff_start + pos;
        if (read16(e, big_endian) == orientation_tag) {
            // The value's low byte is the second byte of the value field in big-endian order and
            // the first in little-endian.
            const int value = e[big_endian ? 9 : 8];
            if (value < 1 || value > 8) return exif_no_orientation;
            if (value_at) *value_at = tiff_start + pos + 8;
            return value;
        }
    }
    return exif_no_orientation;
}

void clear_exif_orientation(uint8_t* p, size_t value_at)
{
    // The byte order is taken again from the payload's own header.
    const bool big_endian = p[6] == 'M';
    p[value_at] = big_endian ? 0 : 1;
    p[value_at + 1] = big_endian ? 1 : 0;
}

void write_orientation_only_exif(uint8_t orientation, uint8_t* out)
{
    // TIFF header, IFD0 at 8 with one SHORT entry, no next IFD.
    const uint8_t block[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                             0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0};
    static_assert(sizeof block == orientation_exif_bytes, "the whole block");
    std::memcpy(out, block, sizeof block);
}

std::string orientation_only_exif(uint8_t orientation)
{
    uint8_t block[orientation_exif_bytes];
    write_orientation_only_exif(orientation, block);
    // The length is passed explicitly, so the zero bytes inside the block are kept.
    return std::string(reinterpret_cast<const char*>(block), sizeof block);
}
