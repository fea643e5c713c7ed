#pragma once
// The automatic mode's lossy encoding against its lossless rival.

#include <cstdint>
#include <functional>
#include <vector>

struct file_flags;
class rgba_reference;

// Whether a lossy result of lossy_size bytes stands against the lossless
// encoding of the same picture (png_no_size for either: none came out). It
// must save a clear share, a tenth, of the lossless size: losing quality must
// buy size, and a later run over a file written lossy, whose lossless
// encoding lies close to it, keeps its pixels instead of losing more.
bool lossy_result_stands(uint64_t lossy_size, uint64_t lossless_size);
// The encoding of ff's lossy mode (posterise or palette) of pixels, which it
// may use up; ff->status says whether it was made.
void encode_lossy_mode(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, file_flags* ff);
// The lossless encoding a lossy result competes with: fills out and the
// record it is given (a copy of the mode choice's record, which it may
// replace), leaving the encode's status there.
using lossless_rival = std::function<void(std::vector<uint8_t>& out, file_flags* ff)>;
// The automatic mode's lossy encoding (png_mode 2 or 3) of pixels, kept only
// where lossy_result_stands against the caller's lossless rival (the encoding
// -lossless writes for the file); otherwise the rival's result, with
// *lossless set. One quick lossless encode of reference (the same pixels)
// measures the lossy result first; the rival runs only where the lossy result
// does not clearly beat it or the input. pixels is used up. *ff ends as the
// winning encoding left it.
[[nodiscard]] uint8_t encode_lossy_or_lossless(std::vector<uint8_t>& output, std::vector<uint8_t>& pixels,
                                               const rgba_reference& reference, uint64_t input_size, bool* lossless,
                                               const lossless_rival& rival, file_flags* ff);
