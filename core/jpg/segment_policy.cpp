// Which application segments a lossless transcode copies, by strip level.
#include "segment_policy.h"

extern "C" {
#include <stdio.h>
#include <jpeglib.h>
}

#include "exif.h"
#include "icc_segment.h"
#include "record.h"
#include "strip_levels.h"

bool transcode_keeps_segment(int marker, const uint8_t* data, size_t length, const file_flags* ff)
{
    switch (ff->strip_level) {
    case strip_none:
        return true;
    case strip_default:
        if (marker == JPEG_APP0 + 1) {
            return ff->keep_exif && length >= 18 && read_exif_orientation(data, length) >= 1;
        }
        if (marker == JPEG_APP0 + 2) return ff->keep_icc && is_icc_profile_segment(marker, data, length, 13);
        return marker == JPEG_APP0 + 14;
    default:
        // A transcode converts no colours: the profile -srgb would have
        // converted with still describes them.
        return marker == JPEG_APP0 + 2 && ff->to_srgb && ff->keep_icc &&
               is_icc_profile_segment(marker, data, length, 13);
    }
}
