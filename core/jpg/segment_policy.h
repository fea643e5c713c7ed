#pragma once
// Which application segments a lossless transcode copies under the record's
// metadata policy. Internal to this folder.
#include <cstddef>
#include <cstdint>

struct file_flags;

// Whether an application segment (marker, payload after the length field)
// is copied under ff's strip level.
bool transcode_keeps_segment(int marker, const uint8_t* data, size_t length, const file_flags* ff);
