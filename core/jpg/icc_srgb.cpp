// The ICC profile of a JPEG, reassembled from its APP2 segments, and the
// conversion of decoded pixels from that profile to sRGB with lcms2.
#include <lcms2.h>

#include <cstring>
#include <memory>
#include <new>

#include "icc_segment.h"
#include "jpeg_metadata.h"
#include "record.h"

namespace {

// Lets unique_ptr close an lcms2 profile on every return path of convert_jpeg_to_srgb, so each
// early failure still releases it.
struct profile_closer {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
struct transform_deleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using profile_ptr = std::unique_ptr<void, profile_closer>;
using transform_ptr = std::unique_ptr<void, transform_deleter>;

// A piece must hold at least the icc_header_bytes header, which the payload copies below skip.
bool is_icc_piece(const saved_segment& s)
{
    return is_icc_profile_segment(s.marker, s.data.data(), s.data.size(), icc_header_bytes);
}

}  // namespace

bool read_icc_from_markers(const std::vector<saved_segment>& segments, std::string* profile)
{
    profile->clear();
    // Indexed by sequence number, a byte, so 256 slots cover every value; slot 0 stays unused
    // because sequence 0 is rejected.
    bool seen[256] = {};
    size_t length[256] = {};
    int count = 0;
    for (const saved_segment& s : segments) {
        if (!is_icc_piece(s)) continue;
        const int seq = static_cast<uint8_t>(s.data[12]);
        const int n = static_cast<uint8_t>(s.data[13]);
        // The first piece fixes the count, and every later piece must state the same one.
        if (count != 0 && n != count) return false;
        count = n;
        // A duplicate or out-of-range sequence number rejects the whole set.
        if (seq < 1 || seq > count || seen[seq]) return false;
        seen[seq] = true;
        length[seq] = s.data.size() - icc_header_bytes;
    }
    if (count == 0) return false;
    size_t offset[256] = {};
    size_t total = 0;
    // Offsets follow sequence order, not file order: pieces 2 (100 bytes) then 1 (50 bytes) give
    // offset[1]=0, offset[2]=50, total 150.
    for (int seq = 1; seq <= count; ++seq) {
        if (!seen[seq]) return false;
        offset[seq] = total;
        total += length[seq];  // at most 255 x 65535 bytes
    }
    if (total == 0) return false;
    profile->assign(total, '\0');
    // The first pass has already checked every piece, so each payload lands at its own offset.
    for (const saved_segment& s : segments) {
        if (!is_icc_piece(s)) continue;
        const int seq = static_cast<uint8_t>(s.data[12]);
        std::memcpy(&(*profile)[offset[seq]], s.data.data() + icc_header_bytes,
                    s.data.size() - icc_header_bytes);
    }
    return true;
}

bool convert_jpeg_to_srgb(const std::vector<saved_segment>& segments, std::vector<uint8_t>& pixels,
                          file_flags* ff)
{
    const size_t n = ff->pixel_count;
    const unsigned channels = ff->channels;
    // The pixel count must fit cmsUInt32Number for the casts below, and the buffer must hold n
    // pixels.
    if ((channels != 3 && channels != 4) || n == 0 || n > 0xFFFFFFFFu ||
        pixels.size() / channels < n) {
        return false;
    }
    std::string icc;
    if (!read_icc_from_markers(segments, &icc)) return false;
    profile_ptr source(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
    if (!source) return false;
    // The profile must describe the samples the decoder delivered.
    const cmsColorSpaceSignature space = cmsGetColorSpace(source.get());
    if ((channels == 4 && space != cmsSigCmykData) || (channels == 3 && space != cmsSigRgbData)) {
        return false;
    }
    profile_ptr srgb(cmsCreate_sRGBProfile());
    if (!srgb) return false;
    // Four-component files decode to inverted CMYK samples.
    transform_ptr t(cmsCreateTransform(source.get(), channels == 4 ? TYPE_CMYK_8_REV : TYPE_RGB_8,
                                       srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
    if (!t) return false;
    // In and out pixels have the same size here, so the transform runs in place.
    if (channels == 3) {
        cmsDoTransform(t.get(), pixels.data(), pixels.data(), static_cast<cmsUInt32Number>(n));
    } else {
        // Pixel sizes differ between the sides: the result gets its own buffer.
        std::vector<uint8_t> rgb(n * 3);
        cmsDoTransform(t.get(), pixels.data(), rgb.data(), static_cast<cmsUInt32Number>(n));
        pixels.swap(rgb);
    }
    // The pixels are now sRGB, so the source profile is not carried.
    ff->keep_icc = 0;
    ff->channels = 3;
    return true;
}
