// The last step of the PNG road: the kept chunks of the input go back into the
// encoder's bare stream, the result is decoded and checked, and then it either
// replaces the input (only when smaller) or becomes a preview.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "chunk_inspect.h"
#include "chunk_walk.h"
#include "encode_steps.h"
#include "mirtpng.h"
#include "output_assembly.h"
#include "pixel_reference.h"
#include "memory_failures.h"
#include "preview.h"
#include "record.h"

namespace {

constexpr uint64_t kFirstChunk = 8;
constexpr uint64_t kSmallestFile = 37;  // a rewrite must be longer than this

// A whole chunk of a buffer: length, type, data and CRC.
struct chunk_span {
    uint64_t start;
    uint64_t size;
};

bool is_type(const uint8_t* chunk, const char* name) { return std::memcmp(chunk + 4, name, 4) == 0; }

// Calls visit(chunk start, whole size) for each chunk from byte 8 until visit
// returns false or IEND was visited. False when a chunk is not whole inside
// the buffer, its type is not four characters, or the buffer ends first.
template <class Visit>
bool walk_chunks(const std::vector<uint8_t>& png, Visit visit)
{
    const chunk_walk_end end =
        walk_png_chunks(png.data(), png.size(),
                        [&](const MirtPNGChunkRef& c) { return visit(uint64_t{c.offset}, uint64_t{c.whole}); })
            .end;
    return end == chunk_walk_end::iend || end == chunk_walk_end::stopped;
}

// Colour type, bit depth and palette bytes of a PNG: the facts that bKGD,
// sBIT and hIST depend on.
struct color_facts {
    uint8_t color_type = 255;
    uint8_t bit_depth = 0;
    const uint8_t* palette = nullptr;
    uint64_t palette_size = 0;
};

bool same_colors(const color_facts& a, const color_facts& b)
{
    if (a.color_type != b.color_type || a.bit_depth != b.bit_depth) return false;
    if (a.palette_size != b.palette_size) return false;
    return a.palette_size == 0 || std::memcmp(a.palette, b.palette, a.palette_size) == 0;
}

// Where the new stream takes the kept chunks: P before the first PLTE or
// IDAT, D before the first IDAT, E before IEND.
struct stream_layout {
    uint64_t before_plte = 0;
    uint64_t before_idat = 0;
    uint64_t before_iend = 0;
    color_facts colors;
};

bool read_layout(const std::vector<uint8_t>& png, stream_layout* layout)
{
    bool have_idat = false, have_iend = false, have_p = false, have_plte = false;
    if (png.size() < kFirstChunk + 25 || !is_type(png.data() + kFirstChunk, "IHDR")) return false;
    layout->colors.bit_depth = png[24];
    layout->colors.color_type = png[25];
    const bool whole = walk_chunks(png, [&](uint64_t pos, uint64_t size) {
        const uint8_t* chunk = png.data() + pos;
        if (is_type(chunk, "PLTE") && !have_plte && !have_idat) {
            have_plte = true;
            layout->colors.palette = chunk + 8;
            layout->colors.palette_size = size - 12;
        }
        if ((is_type(chunk, "PLTE") || is_type(chunk, "IDAT")) && !have_p) {
            have_p = true;
            layout->before_plte = pos;
        }
        if (is_type(chunk, "IDAT") && !have_idat) {
            have_idat = true;
            layout->before_idat = pos;
        }
        if (is_type(chunk, "IEND")) {
            have_iend = true;
            layout->before_iend = pos;
        }
        return true;
    });
    return whole && have_idat && have_iend;
}

// Chunks that must stand before PLTE; with "-srgb" the old colour description
// of the pixels no longer holds.
bool colorspace_chunk(const uint8_t* c)
{
    return is_type(c, "gAMA") || is_type(c, "cHRM") || is_type(c, "sRGB") || is_type(c, "iCCP");
}

// A gray PNG may only carry a GRAY profile and a colour PNG only an RGB one;
// a profile whose colour space cannot be read counts as fitting.
bool profile_fits(icc_space space, uint8_t output_color_type)
{
    const bool gray_output = output_color_type == 0 || output_color_type == 4;
    switch (space) {
    case icc_space::gray: return gray_output;
    case icc_space::rgb: return !gray_output;
    default: return true;
    }
}

// Collects the input's kept chunks into positions 0 (after IHDR), 1 (after
// PLTE) and 2 (after the image data). False when the walk breaks off.
bool collect_kept_chunks(const std::vector<uint8_t>& input, const color_facts& output_colors,
                         const file_flags* ff, std::vector<chunk_span> kept[3])
{
    // sBIT stands before PLTE, so the input's palette is looked up first.
    color_facts input_colors;
    if (input.size() >= kFirstChunk + 25) {
        input_colors.bit_depth = input[24];
        input_colors.color_type = input[25];
    }
    walk_chunks(input, [&](uint64_t pos, uint64_t size) {
        if (!is_type(input.data() + pos, "PLTE")) return !is_type(input.data() + pos, "IDAT");
        input_colors.palette = input.data() + pos + 8;
        input_colors.palette_size = size - 12;
        return false;
    });
    int current = 0;
    bool reached_iend = false;
    bool seen_exif = false;
    const bool whole = walk_chunks(input, [&](uint64_t pos, uint64_t size) {
        const uint8_t* c = input.data() + pos;
        const chunk_span span{pos, size};
        if (is_type(c, "IHDR")) {
            current = 0;
        } else if (is_type(c, "PLTE")) {
            current = 1;
        } else if (is_type(c, "IDAT")) {
            current = 2;
        } else if (is_type(c, "tRNS")) {
            // the encoder writes its own
        } else if (is_type(c, "IEND")) {
            reached_iend = true;
        } else if (is_type(c, "acTL") || is_type(c, "fcTL") || is_type(c, "fdAT") || is_type(c, "npTc")) {
            kept[current].push_back(span);
        } else if (ff->to_srgb && colorspace_chunk(c)) {
            // the pixels were converted to sRGB
        } else if (is_type(c, "iCCP")) {
            if (ff->keep_icc) {
                const std::optional<icc_space> space = iccp_profile_space(c, size);
                if (!space) return false;  // no memory to read it: no answer either way
                if (profile_fits(*space, output_colors.color_type)) {
                    kept[0].push_back(span);
                    current = 0;
                }
            }
        } else if (is_type(c, "eXIf")) {
            // A viewer turns the picture by it, so it stays by default when it
            // turns it at all; PNG wants it before the image data.
            if (ff->strip_level == 0 || (ff->keep_exif && !seen_exif && ff->strip_level != 2))
                kept[std::min(current, 1)].push_back(span);
            seen_exif = true;
        } else if (ff->strip_level != 0) {
            // only the chunks above survive stripping
        } else if (is_type(c, "bKGD") || is_type(c, "sBIT") || is_type(c, "hIST")) {
            // Their values are palette indices or samples of the old colour type.
            if (same_colors(input_colors, output_colors))
                kept[is_type(c, "sBIT") ? 0 : 1].push_back(span);
        } else if (colorspace_chunk(c)) {
            kept[0].push_back(span);
        } else if (is_type(c, "pHYs") || is_type(c, "oFFs") || is_type(c, "sCAL") || is_type(c, "sTER")) {
            kept[1].push_back(span);
        } else {
            kept[current].push_back(span);
        }
        return true;
    });
    return whole && reached_iend;
}

// True when a kept chunk's stored CRC does not match its bytes: writing it
// would make a damaged file, and dropping it would break the strip level's
// promise.
bool kept_chunk_damaged(const std::vector<uint8_t>& input, const std::vector<chunk_span> kept[3])
{
    for (int p = 0; p < 3; ++p)
        for (const chunk_span& c : kept[p])
            if (mirtpng_chunk_check_crc(input.data() + c.start)) return true;
    return false;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& from, uint64_t begin, uint64_t end)
{
    out.insert(out.end(), from.begin() + static_cast<ptrdiff_t>(begin), from.begin() + static_cast<ptrdiff_t>(end));
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& from, const std::vector<chunk_span>& chunks)
{
    for (const chunk_span& c : chunks)
        append(out, from, c.start, c.start + c.size);
}

}  // namespace

bool check_png_result(const std::vector<uint8_t>& png, const rgba_reference* lossless_reference,
                      const file_flags* ff, std::vector<uint8_t>* decoded)
{
    const uint64_t bytes = uint64_t{ff->width} * ff->height * 4;
    if (lossless_reference && lossless_reference->size() != bytes) return false;
    if (!decoded) {
        if (!lossless_reference) return png_decodes_to(png, nullptr, ff->width, ff->height, !ff->no_alpha);
        const rgba_source source = [lossless_reference](uint64_t offset, uint64_t n) {
            return lossless_reference->bytes(offset, n);
        };
        return png_decodes_to(png, &source, ff->width, ff->height, !ff->no_alpha);
    }
    decoded->clear();
    unsigned width = 0, height = 0;
    mirtpng::State state;
    if (mirtpng::decode(*decoded, width, height, state, png) != 0) return false;
    if (width != ff->width || height != ff->height || decoded->size() != bytes) return false;
    if (!lossless_reference) return true;
    for (uint64_t offset = 0; offset < bytes; offset += rgba_reference::piece_bytes) {
        const uint64_t n = std::min(rgba_reference::piece_bytes, bytes - offset);
        const uint8_t* expected = lossless_reference->bytes(offset, n);
        if (!expected) return false;
        // With "-noalpha" the colours under transparent pixels are part of the picture.
        if (!same_pixels(decoded->data() + offset, expected, n, !ff->no_alpha)) return false;
    }
    return true;
}

bool assemble_png_chunks(const std::vector<uint8_t>& input, std::vector<uint8_t>& output, const file_flags* ff,
                         bool* damaged)
{
    if (damaged) *damaged = false;
    stream_layout layout;
    if (!read_layout(output, &layout)) return false;

    std::vector<chunk_span> kept[3];
    if (ff->keep_icc || (ff->keep_exif && ff->strip_level != 2) || ff->strip_level == 0)
        if (!collect_kept_chunks(input, layout.colors, ff, kept)) return false;
    if (kept_chunk_damaged(input, kept)) {
        if (damaged) *damaged = true;
        return false;
    }
    if (kept[0].empty() && kept[1].empty() && kept[2].empty()) return true;

    std::vector<uint8_t> assembled;
    uint64_t total = output.size();
    for (const auto& list : kept)
        for (const chunk_span& c : list)
            total += c.size;
    assembled.reserve(static_cast<size_t>(total));
    append(assembled, output, 0, layout.before_plte);
    append(assembled, input, kept[0]);
    append(assembled, output, layout.before_plte, layout.before_idat);
    append(assembled, input, kept[1]);
    append(assembled, output, layout.before_idat, layout.before_iend);
    append(assembled, input, kept[2]);
    append(assembled, output, layout.before_iend, output.size());
    output.swap(assembled);
    return true;
}

bool collect_display_chunks(const std::vector<uint8_t>& input, uint8_t output_color_type, const file_flags* ff,
                            std::vector<uint8_t>* out)
{
    if (!ff->keep_icc && !(ff->keep_exif && ff->strip_level != 2) && ff->strip_level != 0) return true;
    color_facts output_colors;
    output_colors.color_type = output_color_type;
    std::vector<chunk_span> kept[3];
    if (!collect_kept_chunks(input, output_colors, ff, kept)) return false;
    // The still road puts every colour chunk it keeps after IHDR and an eXIf
    // chunk before the image data.
    std::vector<chunk_span> display[3];
    for (const std::vector<chunk_span>* list : {&kept[0], &kept[1]})
        for (const chunk_span& c : *list) {
            const uint8_t* chunk = input.data() + c.start;
            if (colorspace_chunk(chunk) || is_type(chunk, "eXIf")) display[0].push_back(c);
        }
    if (kept_chunk_damaged(input, display)) return false;
    append(*out, input, display[0]);
    return true;
}

namespace {

// The input's chunks that make its picture, with after_ihdr inserted right
// after IHDR. False, out empty, when the walk breaks off before IEND or one
// of them is damaged.
bool input_picture_chunks(const std::vector<uint8_t>& input, const std::vector<uint8_t>& after_ihdr,
                          std::vector<uint8_t>* out)
{
    out->clear();
    if (input.size() < kFirstChunk) return false;
    append(*out, input, 0, kFirstChunk);
    bool sound = true, reached_iend = false;
    const bool whole = walk_chunks(input, [&](uint64_t pos, uint64_t size) {
        const uint8_t* c = input.data() + pos;
        const bool picture = !mirtpng_chunk_ancillary(c) || is_type(c, "tRNS") || is_type(c, "acTL") ||
                             is_type(c, "fcTL") || is_type(c, "fdAT");
        if (!picture) return true;
        sound = sound && !mirtpng_chunk_check_crc(c);
        append(*out, input, pos, pos + size);
        if (is_type(c, "IHDR")) out->insert(out->end(), after_ihdr.begin(), after_ihdr.end());
        reached_iend = is_type(c, "IEND");
        return sound;
    });
    if (!whole || !sound || !reached_iend) out->clear();
    return !out->empty();
}

}  // namespace

bool input_with_kept_chunks(const std::vector<uint8_t>& input, bool animated, const file_flags* ff,
                            std::vector<uint8_t>* out)
{
    out->clear();
    if (!animated) {
        if (input_picture_chunks(input, {}, out) && assemble_png_chunks(input, *out, ff)) return true;
        out->clear();
        return false;
    }
    std::vector<uint8_t> display;
    return input.size() > 25 && collect_display_chunks(input, input[25], ff, &display) &&
           input_picture_chunks(input, display, out);
}

uint8_t assemble_png_output(const std::string& path, const std::vector<uint8_t>& input,
                            std::vector<uint8_t>& output, const png_output_sources& sources, file_flags* ff)
{
    if (ff->preview || ff->preview_original) {
        write_png_previews(input, output, sources, ff);
        return ff->status;
    }
    bool damaged = false;
    if (!assemble_png_chunks(input, output, ff, &damaged)) {
        // A kept chunk that is damaged leaves the file as it is.
        ff->status = damaged ? status_metadata_skipped : status_failed;
        return ff->status;
    }
    // The input's own image data with only the chunks the strip level keeps
    // is a candidate too: it is never larger than the input, so the chunks
    // the level drops go even when no smaller encoding was found.
    const rgba_reference* reference = sources.lossless_reference;
    std::vector<uint8_t> own;
    if (sources.input_pixels_kept && input_with_kept_chunks(input, false, ff, &own) && own.size() < output.size()) {
        output.swap(own);
        reference = nullptr;  // the input's image data decode to the input's pixels
    }
    ff->output_size = static_cast<uint32_t>(output.size() > UINT32_MAX ? UINT32_MAX : output.size());
    if (output.size() >= input.size() || output.size() <= kSmallestFile) return ff->status;
    if (!check_png_result(output, reference, ff, nullptr) || !write_road_result(path, output))
        ff->status = status_failed;
    return ff->status;
}
