#pragma once
// Lossless encoding at effort 0.

#include <cstdint>
#include <vector>

struct file_flags;
namespace mirtpng {
class State;
}

// Lossless encoding at effort 0 with the road's inspect/decode state. The
// image keeps its visible pixels (only fully transparent colours may change)
// and is left in place for later steps. No exception leaves any encoding:
// running out of memory fails the file (status 83, output empty).
[[nodiscard]] uint8_t encode_lossless_fast(std::vector<uint8_t>& output, std::vector<uint8_t>& image,
                                           mirtpng::State& state, file_flags* ff);
