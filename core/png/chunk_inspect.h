#pragma once
// Chunk inspection of an input PNG.

#include <cstdint>
#include <optional>
#include <vector>

struct file_flags;
enum class icc_space : uint8_t;
namespace mirtpng {
class State;
}

// Checks the header and walks the chunks once: dimensions, animation, ICC
// profile, PLTE and tRNS lengths, and the orientation of the first eXIf chunk
// (exif_orientation; keep_exif when it is not 1 and "-strip" was not given).
// Refuses (status 1) empty or broken files, images above 16383 x 16383
// pixels, 16-bit images under "-lossless", broken chunk sequences, two iCCP
// chunks, and a profile that cannot be read whole unless "-strip" drops it.
// Bytes after IEND other than zeros and 0xFF leave the file alone (status 2).
// Returns the status it also stores.
[[nodiscard]] uint8_t inspect_png_chunks(const std::vector<uint8_t>& input, mirtpng::State& state, file_flags* ff);
// The colour space that an iCCP chunk's profile declares (whole: the chunk's
// length, type, data and CRC, all inside the caller's buffer); other when the
// profile's header cannot be inflated; none when the memory to inflate it
// ran out.
[[nodiscard]] std::optional<icc_space> iccp_profile_space(const uint8_t* chunk, uint64_t whole);
struct iccp_profile {
    icc_space space{};   // other (0) when the header cannot be inflated
    bool whole = false;  // the stream inflates, with its check value, to exactly the size the header states
};
// The same space, and whether the whole profile can be read; none when the
// memory to inflate it ran out.
[[nodiscard]] std::optional<iccp_profile> read_iccp_profile(const uint8_t* chunk, uint64_t whole);
// The orientation (1..8) that an eXIf chunk's data, a TIFF structure in
// either byte order, gives in IFD0; 0 when it has none or is damaged.
uint8_t tiff_orientation(const uint8_t* data, uint64_t length);
// After decoding a palette PNG with tRNS: trns_size := the number of palette
// entries that are not opaque.
void count_palette_alpha(const mirtpng::State& state, file_flags* ff);
