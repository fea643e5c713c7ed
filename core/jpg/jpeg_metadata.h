#pragma once
// Metadata of a re-encoded JPEG: which application segments of the source
// reach the new file, the ICC profile reassembled from its APP2 pieces, and
// its conversion to sRGB. Internal to this folder.
#include <cstdint>
#include <string>
#include <vector>

#include "jpeg_pixels.h"
#include "sjpeg.h"

struct file_flags;

// What the walk carries beyond the encoder's own metadata strings.
struct carried_metadata {
    // Extended-XMP segments (whole, with marker and length) whose assembly
    // was verified against the main packet's note; written right after the
    // main XMP segment.
    std::string extension_segments;
};

// Empties the encoder's metadata and fills exif, xmp, iccp and app_markers
// from the source segments by ff's strip level, keep_icc, keep_exif and
// to_srgb. A picture turned upright carries no Exif block: the turn cleared
// keep_exif.
void carry_jpeg_metadata(const std::vector<saved_segment>& segments, const file_flags* ff,
                         sjpeg::EncoderParam* param, carried_metadata* extra);

// Inserts whole segments after the last application segment that directly
// follows SOI (after the encoder's XMP segment). False for a stream that
// does not begin that way.
[[nodiscard]] bool insert_after_app_segments(std::string* jpeg, const std::string& segments);

// The profile of the source's ICC_PROFILE segments, pieces in sequence
// order; false for none, an inconsistent or incomplete set, or no bytes.
[[nodiscard]] bool read_icc_from_markers(const std::vector<saved_segment>& segments,
                                         std::string* profile);

// Converts the decoded picture (ff->channels 3, or 4 for inverted CMYK) to
// sRGB through the embedded profile: channels becomes 3 and keep_icc is
// cleared. False, with nothing changed, when there is no usable profile for
// these samples or lcms2 cannot build the transform.
bool convert_jpeg_to_srgb(const std::vector<saved_segment>& segments, std::vector<uint8_t>& pixels,
                          file_flags* ff);
