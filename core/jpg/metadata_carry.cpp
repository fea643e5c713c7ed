// Metadata carry-over of a re-encoded JPEG: Exif, XMP, extended XMP checked
// by its MD5 digest, the ICC profile from its APP2 pieces, APP14 and the
// segments that follow a carried one.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "exif.h"
#include "jpeg_metadata.h"
#include "jpeg_segments.h"
#include "icc_segment.h"
#include "md5sum.h"
#include "record.h"
#include "strip_levels.h"

namespace {

enum class metadata_storage : uint8_t { exif, xmp, extended_xmp, none };

struct jpeg_metadata_entry {
    uint8_t marker;
    const char* signature;
    size_t signature_length;  // bytes, a terminating zero included where there is one
    metadata_storage storage;
};

constexpr jpeg_metadata_entry jpeg_metadata_table[] = {
    {0xE1, "Exif\0\0", 6, metadata_storage::exif},
    {0xE1, "http://ns.adobe.com/xap/1.0/", 29, metadata_storage::xmp},
    {0xE1, "http://ns.adobe.com/xmp/extension/", 35, metadata_storage::extended_xmp},
    {icc_segment_marker, "ICC_PROFILE", icc_signature_bytes, metadata_storage::none},
};
static_assert(sizeof(jpeg_metadata_table) / sizeof(jpeg_metadata_table[0]) == 4, "four rows");

constexpr size_t guid_chars = 32;
constexpr size_t extended_header_bytes = 40;  // GUID, full length, offset
constexpr char has_extended_note[] = "xmpNote:HasExtendedXMP=\"";
constexpr size_t has_extended_note_length = sizeof(has_extended_note) - 1;

const jpeg_metadata_entry* matching_row(const saved_segment& s)
{
    for (const jpeg_metadata_entry& e : jpeg_metadata_table) {
        if (s.marker == e.marker && s.data.size() > e.signature_length &&
            std::memcmp(s.data.data(), e.signature, e.signature_length) == 0) {
            return &e;
        }
    }
    return nullptr;
}

void append_raw(std::string* out, const saved_segment& s)
{
    const size_t length = s.data.size() + 2;  // saved payloads hold at most 65533 bytes
    out->push_back('\xFF');
    out->push_back(static_cast<char>(s.marker));
    out->push_back(static_cast<char>(length >> 8));
    out->push_back(static_cast<char>(length & 0xFF));
    out->append(s.data);
}

// Keeps only the first payload of its kind.
bool store_first_payload(const char* data, size_t length, std::string* storage)
{
    if (!storage->empty()) return false;
    storage->assign(data, length);
    return true;
}

uint32_t read_be32(const char* p)
{
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

void format_hex_byte(uint8_t value, char out[3])
{
    std::snprintf(out, 3, "%.2X", value);
}

// Chunks of the extended XMP packet, assembled as they come.
struct extended_xmp_state {
    std::string assembled;
    bool sized = false;       // the first accepted chunk set the full length
    std::string guid;         // of the first chunk of at least 40 bytes
    uint64_t received = 0;    // data bytes of the accepted chunks
    uint64_t data_bound = 0;  // data bytes of all extended-XMP segments of the file
    std::vector<const saved_segment*> accepted;
};

// Takes one chunk (the bytes after the identifier). A full length beyond
// what the file's chunks could deliver is refused before anything is
// allocated for it.
bool collect_extended_xmp(const saved_segment& s, size_t signature_length, extended_xmp_state* x)
{
    const char* p = s.data.data() + signature_length;
    const size_t l = s.data.size() - signature_length;
    if (l < extended_header_bytes) return false;
    if (x->guid.empty()) x->guid.assign(p, guid_chars);
    else if (x->guid.compare(0, guid_chars, p, guid_chars) != 0) return false;
    const uint64_t full = read_be32(p + 32);
    const uint64_t offset = read_be32(p + 36);
    const uint64_t size = l - extended_header_bytes;
    if (!x->sized) {
        if (full > x->data_bound) return false;
        x->assembled.assign(static_cast<size_t>(full), '\0');
        x->sized = true;
    } else if (x->assembled.size() != full) {
        return false;
    }
    if (full < size || offset + size > full) return false;
    std::memcpy(&x->assembled[static_cast<size_t>(offset)], p + extended_header_bytes,
                static_cast<size_t>(size));
    x->received += size;
    x->accepted.push_back(&s);
    return true;
}

// Whether every byte arrived exactly once, the digest is the GUID and the
// main packet announces that GUID. Checked after the walk, so chunks may
// come before the main packet.
bool extended_xmp_verified(const extended_xmp_state& x, const std::string& main_xmp)
{
    if (!x.sized || x.received != x.assembled.size()) return false;
    sjpeg::MD5Digest md5;
    md5.Update(x.assembled.data(), x.assembled.size());
    uint8_t digest[16];
    md5.Final(digest);
    std::string hex;
    for (uint8_t b : digest) {
        char two[3];
        format_hex_byte(b, two);
        hex.append(two, 2);
    }
    if (hex != x.guid) return false;
    const size_t note = main_xmp.find(has_extended_note);
    if (note == std::string::npos ||
        main_xmp.size() - note < has_extended_note_length + guid_chars + 1) {
        return false;
    }
    return main_xmp.compare(note + has_extended_note_length, guid_chars, hex) == 0;
}

// Step 1: the whole profile when keep_icc is set. False when the ICC
// segments are inconsistent, which drops every piece of metadata.
bool collect_icc(const std::vector<saved_segment>& segments, std::string* iccp)
{
    const saved_segment* slot[256] = {};
    int count = 0;
    int found = 0;
    int highest = 0;
    for (const saved_segment& s : segments) {
        if (!is_icc_profile_segment(s.marker, s.data.data(), s.data.size(), icc_header_bytes + 1)) {
            continue;
        }
        const int seq = static_cast<uint8_t>(s.data[12]);
        const int n = static_cast<uint8_t>(s.data[13]);
        if (n == 0 || seq == 0 || (count != 0 && n != count) || slot[seq] != nullptr) return false;
        count = n;
        slot[seq] = &s;
        ++found;
        highest = std::max(highest, seq);
    }
    if (found == 0) return true;
    if (found != highest || found != count) return false;
    for (int seq = 1; seq <= count; ++seq) iccp->append(slot[seq]->data, icc_header_bytes, std::string::npos);
    return true;
}

// An Adobe APP14 segment that says the components are not YCbCr: the new
// file always is, so such a segment would make decoders misread it.
bool wrong_colour_transform(const saved_segment& s)
{
    return s.data.size() >= 12 && std::memcmp(s.data.data(), "Adobe", 5) == 0 && s.data[11] != 1;
}

}  // namespace

void carry_jpeg_metadata(const std::vector<saved_segment>& segments, const file_flags* ff,
                         sjpeg::EncoderParam* param, carried_metadata* extra)
{
    param->ResetMetadata();
    extra->extension_segments.clear();
    if (ff->strip_level == strip_all) return;
    if (ff->keep_icc && !collect_icc(segments, &param->iccp)) {
        param->iccp.clear();
        return;
    }

    extended_xmp_state x;
    for (const saved_segment& s : segments) {
        const jpeg_metadata_entry* row = matching_row(s);
        if (row && row->storage == metadata_storage::extended_xmp) {
            x.data_bound += std::max<size_t>(s.data.size() - row->signature_length,
                                             extended_header_bytes) - extended_header_bytes;
        }
    }

    bool carry_next = false;
    for (const saved_segment& s : segments) {
        if (const jpeg_metadata_entry* row = matching_row(s)) {
            const char* payload = s.data.data() + row->signature_length;
            const size_t length = s.data.size() - row->signature_length;
            if (ff->strip_level == strip_none) {
                if (row->storage == metadata_storage::exif) store_first_payload(payload, length, &param->exif);
                if (row->storage == metadata_storage::xmp) store_first_payload(payload, length, &param->xmp);
                if (row->storage == metadata_storage::extended_xmp) collect_extended_xmp(s, row->signature_length, &x);
                carry_next = true;
                continue;
            }
            carry_next = false;
            if (row->storage != metadata_storage::exif || !ff->keep_exif) continue;
            const int o = read_exif_orientation(reinterpret_cast<const uint8_t*>(s.data.data()),
                                                s.data.size());
            if (s.data.size() >= 18 && o >= 2 && o <= 8) {
                store_first_payload(payload, length, &param->exif);
                carry_next = true;
            }
            continue;
        }
        // A marker that would make decoders misread the new YCbCr file never
        // follows, whichever rule would carry it; what follows it still may.
        const bool colour_marker_fits = s.marker != 0xEE || !wrong_colour_transform(s);
        if (s.marker == 0xEE && !ff->to_srgb) {
            carry_next = true;
            if (colour_marker_fits) append_raw(&param->app_markers, s);
            continue;
        }
        if (carry_next && colour_marker_fits) append_raw(&param->app_markers, s);
    }

    if (extended_xmp_verified(x, param->xmp)) {
        for (const saved_segment* s : x.accepted) append_raw(&extra->extension_segments, *s);
    }
}

bool insert_after_app_segments(std::string* jpeg, const std::string& segments)
{
    size_t at = 0;
    walk_jpeg_segments(reinterpret_cast<const uint8_t*>(jpeg->data()), jpeg->size(),
                       [&at](const jpeg_marker_segment& s) {
                           if ((s.marker & 0xF0) == 0xE0) return true;
                           at = s.at;
                           return false;
                       });
    if (at == 0) return false;
    jpeg->insert(at, segments);
    return true;
}
