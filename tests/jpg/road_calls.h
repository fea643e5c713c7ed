#pragma once
// Counts of the JPEG road's lossless transcodes, for the tests of this
// folder: the test binary is linked with these functions wrapped (see
// CMakeLists.txt), and every call passes through to the real one.

namespace road_calls {

// Sets every count to 0.
void reset();

// Lossless road results made outside the lossless transcoder: the trial the
// re-encode weighs itself against.
int transcode_trials();

// Lossless transcodes of a file, read from its path.
int file_transcodes();

// Coefficient transcodes of any kind: every time the JPEG library is handed
// coefficients to write.
int coefficient_writes();

}  // namespace road_calls
