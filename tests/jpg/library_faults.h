#pragma once
// A shortage inside the JPEG library for the tests of this folder: the test
// binary is linked with jpeg_write_marker wrapped (see CMakeLists.txt), and
// every call passes through unless a test armed a failure.

namespace library_faults {

// From now on, every write of a segment with this marker (0xE1 for APP1)
// stops with the library's out-of-memory error, as the library stops when
// its memory runs out inside the call. 0 disarms.
void stop_segment_writes(int marker);

}  // namespace library_faults
