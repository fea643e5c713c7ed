#pragma once
// Round trip of the pixels through the encoder.

#include <cstdint>
#include <vector>

struct file_flags;
struct MirtPNGPaletteOrder;
namespace mirtpng {
class State;
}

// Encodes the pixels as RGBA with stored blocks and decodes them back, so the
// encoder's recolouring of transparent pixels stays in the buffer. Returns the
// codec's result (also in ff->status); on failure pixels, width and height are
// left as they were. Restores automatic colour choice and block type 2.
[[nodiscard]] uint8_t round_trip_pixels(std::vector<uint8_t>& pixels, std::vector<uint8_t>& scratch,
                                        mirtpng::State& state, const MirtPNGPaletteOrder& order,
                                        file_flags* ff);
