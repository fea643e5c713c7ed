// Header checks and one walk over the chunk sequence before a PNG is decoded:
// animation, ICC profile, palette and transparency facts, and the refusals.
#include <zlib.h>

#include <climits>
#include <cstring>

#include "chunk_inspect.h"
#include "chunk_walk.h"
#include "encode_steps.h"
#include "mirtpng.h"
#include "memory_failures.h"
#include "presets.h"
#include "record.h"

namespace {

// 16383 x 16383: the largest image the road takes.
constexpr uint64_t kMaxPixels = 268402689;

bool is_type(const uint8_t* chunk, const char* name) { return mirtpng_chunk_type_equals(chunk, name); }

// Bytes behind IEND that are more than padding (zeros or 0xFF): data some
// program put there and finds again, which a rewrite would lose.
bool holds_data_after(const std::vector<uint8_t>& input, uint64_t end)
{
    for (uint64_t i = end; i < input.size(); ++i)
        if (input[i] != 0 && input[i] != 0xFF) return true;
    return false;
}

// A PLTE or tRNS the format forbids, which a PNG library refuses or reads
// otherwise than the decoder: a palette that is not whole entries, a second
// one, either after the image data, or a colour key of the wrong length.
bool palette_chunks_invalid(uint32_t color_type, uint64_t plte_count, uint64_t trns_count, uint64_t plte_length,
                            uint64_t trns_length, bool late)
{
    if (plte_count > 1 || trns_count > 1 || late) return true;
    if (plte_count == 1 && (plte_length == 0 || plte_length % 3 != 0 || plte_length > 768)) return true;
    if (trns_count == 1 && color_type == LCT_GREY && trns_length != 2) return true;
    if (trns_count == 1 && color_type == LCT_RGB && trns_length != 6) return true;
    return false;
}

// Inflates an iCCP chunk's profile (whole: the chunk's length, type, data and
// CRC) into head, and with to_end the rest of the stream too, counted but not
// kept. Empty when the memory to inflate it ran out.
std::optional<iccp_profile> inflate_iccp(const uint8_t* chunk, uint64_t whole, bool to_end)
{
    iccp_profile profile;
    if (whole < 12) return profile;
    const uint8_t* data = chunk + 8;
    const uint64_t length = whole - 12;
    // Profile name of 1..79 bytes, a zero, compression method 0, zlib stream.
    uint64_t name = 0;
    while (name < length && name < 80 && data[name] != 0) ++name;
    if (name == 0 || name >= 80 || name + 2 >= length || data[name + 1] != 0) return profile;
    z_stream zs{};
    zs.zalloc = noting_zalloc;
    zs.zfree = noting_zfree;
    // Only a shortage stops the stream from starting: no answer, so the
    // file fails rather than taking the profile as fitting any colour type.
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    const uint64_t packed = length - name - 2;
    zs.next_in = const_cast<uint8_t*>(data + name + 2);
    zs.avail_in = static_cast<uInt>(packed > UINT_MAX ? UINT_MAX : packed);
    // The header first (the space is at 16..19, the profile's size at 0..3),
    // then the rest through a scratch buffer, never past the stated size.
    uint8_t head[132];
    zs.next_out = head;
    zs.avail_out = to_end ? sizeof head : 20;
    int ret = Z_OK;
    while (ret == Z_OK && zs.avail_out > 0) ret = inflate(&zs, Z_NO_FLUSH);
    const uint64_t got = zs.total_out;
    if (got >= 20) {
        if (std::memcmp(head + 16, "RGB ", 4) == 0) profile.space = icc_space::rgb;
        if (std::memcmp(head + 16, "GRAY", 4) == 0) profile.space = icc_space::gray;
    }
    const uint64_t stated = got >= 4 ? uint64_t{head[0]} << 24 | head[1] << 16 | head[2] << 8 | head[3] : 0;
    if (to_end && got == sizeof head && stated >= sizeof head) {
        uint8_t rest[16384];
        while (ret == Z_OK && zs.total_out <= stated) {
            zs.next_out = rest;
            zs.avail_out = sizeof rest;
            ret = inflate(&zs, Z_NO_FLUSH);
        }
        profile.whole = ret == Z_STREAM_END && zs.total_out == stated;
    }
    const bool short_of_memory = ret == Z_MEM_ERROR;
    inflateEnd(&zs);
    if (short_of_memory) return std::nullopt;
    return profile;
}

}  // namespace

std::optional<icc_space> iccp_profile_space(const uint8_t* chunk, uint64_t whole)
{
    const std::optional<iccp_profile> profile = inflate_iccp(chunk, whole, false);
    if (!profile) return std::nullopt;
    return profile->space;
}

std::optional<iccp_profile> read_iccp_profile(const uint8_t* chunk, uint64_t whole)
{
    return inflate_iccp(chunk, whole, true);
}

uint8_t tiff_orientation(const uint8_t* data, uint64_t length)
{
    if (length < 8) return 0;
    bool big_endian;
    if (data[0] == 'M' && data[1] == 'M') big_endian = true;
    else if (data[0] == 'I' && data[1] == 'I') big_endian = false;
    else return 0;
    auto read16 = [&](uint64_t at) {
        return big_endian ? uint32_t(data[at] << 8 | data[at + 1]) : uint32_t(data[at + 1] << 8 | data[at]);
    };
    auto read32 = [&](uint64_t at) {
        return big_endian ? read16(at) << 16 | read16(at + 2) : read16(at + 2) << 16 | read16(at);
    };
    if (read16(2) != 42) return 0;
    const uint64_t ifd = read32(4);
    if (ifd < 8 || ifd + 2 > length) return 0;
    const uint64_t entries = read16(ifd);
    if (ifd + 2 + entries * 12 > length) return 0;
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t entry = ifd + 2 + i * 12;
        if (read16(entry) != 0x0112) continue;
        // One SHORT, held in the first two bytes of the value field.
        const uint32_t value = read16(entry + 8);
        if (read16(entry + 2) != 3 || read32(entry + 4) != 1 || value < 1 || value > 8) return 0;
        return static_cast<uint8_t>(value);
    }
    return 0;
}

uint8_t inspect_png_chunks(const std::vector<uint8_t>& input, mirtpng::State& state, file_flags* ff)
{
    unsigned width = 0, height = 0;
    const unsigned inspected = mirtpng_inspect(&width, &height, &state, input.data(), input.size());
    ff->status = status_byte(inspected);
    ff->width = width;
    ff->height = height;

    const uint64_t pixels = uint64_t{width} * height;
    if (width == 0 || height == 0 || pixels > kMaxPixels ||
        (state.info_png.color.bitdepth > 8 && ff->png_mode == png_mode::lossless))
        ff->status = status_failed;

    bool seen_idat = false;
    bool seen_iccp = false;
    bool seen_exif = false;
    uint8_t orientation = 0;
    uint64_t plte_count = 0, trns_count = 0, plte_length = 0, trns_length = 0;
    bool palette_after_data = false;
    bool seen_iend = false;
    // Every chunk is looked at, also one cut off at the end of the file, as
    // far as it lies inside the buffer. False when the file is refused or
    // left alone (status set).
    const auto look = [&](const MirtPNGChunkRef& ref) {
        const uint8_t* chunk = ref.chunk;
        if (is_type(chunk, "IEND") && !seen_iend && ref.inside && holds_data_after(input, ref.offset + ref.whole)) {
            ff->status = status_metadata_skipped;
            return false;
        }
        seen_iend = seen_iend || is_type(chunk, "IEND");
        if (is_type(chunk, "IHDR") || is_type(chunk, "IEND")) {
            ++ff->critical_chunk_count;
        } else if (is_type(chunk, "IDAT")) {
            if (!seen_idat) ++ff->critical_chunk_count;
            seen_idat = true;
        } else if (is_type(chunk, "acTL") || is_type(chunk, "fdAT")) {
            ff->is_apng = 1;
        } else if (is_type(chunk, "fcTL")) {
            ff->is_apng = 1;
            ++ff->frame_count;
        } else if (is_type(chunk, "iCCP")) {
            ff->has_icc = 1;
            // The format allows one profile; which of two a viewer takes is
            // anyone's guess, so a file with two is left in every mode.
            if (seen_iccp) {
                ff->status = status_failed;
                return false;
            }
            seen_iccp = true;
            if (ref.inside) {
                const std::optional<iccp_profile> profile = read_iccp_profile(chunk, ref.whole);
                // A profile that would be copied must be one a viewer can
                // read: every road and mode passes here, "-srgb" included.
                if (!profile || (!profile->whole && ff->strip_level != 2)) {
                    ff->status = status_failed;
                    return false;
                }
                ff->profile_space = profile->space;
            }
        } else if (is_type(chunk, "eXIf")) {
            // Only the first counts. A damaged one may hold an orientation
            // that viewers turn by today: where the level would keep it, the
            // file is left, since neither copying nor dropping it is sound.
            if (!seen_exif && ref.inside) {
                if (!mirtpng_chunk_check_crc(chunk)) {
                    orientation = tiff_orientation(chunk + 8, ref.length);
                } else if (ff->strip_level != 2) {
                    ff->status = status_metadata_skipped;
                    return false;
                }
            }
            seen_exif = true;
        } else if (is_type(chunk, "PLTE")) {
            ff->plte_size = static_cast<uint16_t>(ref.length);
            plte_length = ref.length;
            ++plte_count;
            palette_after_data = palette_after_data || seen_idat;
        } else if (is_type(chunk, "tRNS")) {
            ff->trns_size = static_cast<uint16_t>(ref.length);
            trns_length = ref.length;
            ++trns_count;
            palette_after_data = palette_after_data || seen_idat;
        }
        return true;
    };
    // A chunk is read while its length and type lie inside the buffer with
    // at least one byte behind them; the walk ends at the first whole IEND,
    // behind which the look found padding only. A cut chunk is the last one
    // read.
    const chunk_walk_result walked = walk_png_chunks(input.data(), input.size(), look, false, 9);
    if (walked.end == chunk_walk_end::stopped) return ff->status;
    if (walked.end == chunk_walk_end::broken) {
        if (!walked.last.named) {
            ff->status = status_failed;
            return ff->status;
        }
        if (!look(walked.last)) return ff->status;
    }

    if (ff->critical_chunk_count < 3) {
        ff->status = status_failed;
        return ff->status;
    }
    if (palette_chunks_invalid(state.info_png.color.colortype, plte_count, trns_count, plte_length, trns_length,
                               palette_after_data)) {
        ff->status = status_failed;
        return ff->status;
    }
    if (!seen_iccp) ff->keep_icc = 0;
    ff->exif_orientation = orientation == 0 ? 1 : orientation;
    ff->keep_exif = ff->exif_orientation != 1 && ff->strip_level != 2;
    ff->pixel_count = static_cast<uint32_t>(pixels > UINT32_MAX ? UINT32_MAX : pixels);
    color_class_from_state(false, state, ff);
    ff->channels = 4;
    return ff->status;
}

void count_palette_alpha(const mirtpng::State& state, file_flags* ff)
{
    const MirtPNGColorMode& color = state.info_png.color;
    if (color.colortype != LCT_PALETTE || ff->trns_size == 0) return;
    uint16_t translucent = 0;
    for (uint64_t i = 0; i < color.palettesize && i < 256 && color.palette; ++i)
        if (color.palette[4 * i + 3] != 255) ++translucent;
    ff->trns_size = translucent;
}
