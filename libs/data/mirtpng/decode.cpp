// The decoder: signature and header, the chunk walk, inflate, unfiltering,
// and conversion into the caller's colour mode.
#include "inflate_internal.h"
#include "mirtpng.h"
#include "memory_failures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>

namespace {

// mirtpng_inspect requires the input to begin with exactly these eight bytes.
constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr size_t kHeaderEnd = 33; // signature 8 + IHDR chunk 25
// read_chunks rejects chunk lengths above 2^31-1.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
constexpr uint32_t kMaxPaletteBytes = 770; // 256 entries, plus two bytes that a length not divisible by 3 drops

// Big-endian, as chunk lengths and IHDR fields are stored.
uint32_t read32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Lets unique_ptr own blocks from the malloc family (noting_malloc, noting_calloc,
// noting_realloc), which are released with free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using HeapBytes = std::unique_ptr<unsigned char, FreeDeleter>;

// Replaces the palette with length/3 RGB triples, each given alpha 255. Length 770 gives 256
// entries with two bytes ignored. A length under 3 leaves no palette and still succeeds. The old
// palette is dropped even when the size check fails.
unsigned read_plte(MirtPNGColorMode* color, const unsigned char* data, uint32_t length)
{
    mirtpng_color_mode_cleanup(color);
    if (length > kMaxPaletteBytes) return MIRTPNG_ERR_PALETTE_SIZE;
    const size_t n = length / 3;
    if (n == 0) return 0;
    // A whole 256-entry block, as every palette of the codec has, so an
    // entry appended later to this colour mode stays inside it.
    color->palette = static_cast<uint8_t*>(noting_calloc(256, 4));
    if (!color->palette) return MIRTPNG_ERR_MEMORY;
    for (size_t i = 0; i < n; ++i) {
        color->palette[i * 4 + 0] = data[i * 3 + 0];
        color->palette[i * 4 + 1] = data[i * 3 + 1];
        color->palette[i * 4 + 2] = data[i * 3 + 2];
        color->palette[i * 4 + 3] = 255;
    }
    color->palettesize = n;
    return 0;
}

unsigned read_trns(MirtPNGColorMode* color, const unsigned char* data, uint32_t length)
{
    switch (color->colortype) {
    case LCT_PALETTE:
        // Alphas apply to entries in order. Entries without an alpha stay at 255, and more alphas
        // than entries is an error.
        if (length > color->palettesize) return MIRTPNG_ERR_PALETTE_SIZE;
        for (uint32_t i = 0; i < length; ++i) color->palette[size_t(i) * 4 + 3] = data[i];
        return 0;
    case LCT_GREY:
        // Any other length carries nothing the image can use.
        if (length == 2) {
            color->key_defined = 1;
            // A grey key is one 16-bit sample, copied into all three key fields.
            color->key_r = color->key_g = color->key_b = (uint32_t(data[0]) << 8) | data[1];
        }
        return 0;
    case LCT_RGB:
        if (length == 6) {
            color->key_defined = 1;
            color->key_r = (uint32_t(data[0]) << 8) | data[1];
            color->key_g = (uint32_t(data[2]) << 8) | data[3];
            color->key_b = (uint32_t(data[4]) << 8) | data[5];
        }
        return 0;
    default:
        // Grey-alpha and RGBA already carry alpha, so a tRNS chunk with them is an error.
        return MIRTPNG_ERR_TRNS_WITH_ALPHA;
    }
}

// Capacity of a kept-chunk run of the given size: the next power of two (at
// least 256), so a file of many small chunks costs amortised linear time
// whatever the allocator's realloc does. Runs are built only here, always
// from empty (the header reader resets the record), so the capacity need
// not be stored.
size_t kept_run_capacity(size_t size)
{
    size_t cap = 256;
    while (cap < size && cap <= std::numeric_limits<size_t>::max() / 2) cap *= 2;
    // Size 300 gives 512, and 256 stays 256. If doubling would overflow, the size itself is used.
    return cap < size ? size : cap;
}

// Appends a whole chunk (length, type, data and CRC) to the run for position. The capacity is
// recomputed from the size, so growth happens only when needed passes it. With size 200 (capacity
// 256), adding 100 bytes needs 300 and reallocates to 512.
unsigned keep_chunk(MirtPNGInfo* info, int position, const unsigned char* chunk, size_t total)
{
    uint8_t*& run = info->unknown_chunks_data[position];
    uint64_t& size = info->unknown_chunks_size[position];
    if (total > std::numeric_limits<size_t>::max() - size) return MIRTPNG_ERR_SIZE_OVERFLOW;
    const size_t needed = size_t(size) + total;
    // !run covers the first chunk, when size is 0.
    if (!run || needed > kept_run_capacity(size_t(size))) {
        void* p = noting_realloc(run, kept_run_capacity(needed));
        if (!p) return MIRTPNG_ERR_MEMORY;
        run = static_cast<uint8_t*>(p);
    }
    std::memcpy(run + size, chunk, total);
    size += total;
    return 0;
}

// This is the byte count the inflated stream must have: each row plus its filter byte, per Adam7
// pass when interlaced.
uint64_t inflated_size(unsigned w, unsigned h, const MirtPNGInfo* info)
{
    return mirtpng_get_filtered_size(w, h, &info->color, info->interlace_method);
}

// The header and every chunk up to IEND: info_png is filled and the joined
// image data go to idat.
unsigned read_chunks(unsigned* w, unsigned* h, MirtPNGState* state, const unsigned char* in, size_t insize,
                     std::vector<unsigned char>& idat)
{
    // mirtpng_inspect resets info_png and validates the signature and IHDR.
    if (unsigned error = mirtpng_inspect(w, h, state, in, insize)) return error;
    // The pixel limit is applied before any image data is allocated.
    if (uint64_t(*w) * uint64_t(*h) > MIRTPNG_MAX_PIXELS) return MIRTPNG_ERR_IMAGE_TOO_LARGE;

    MirtPNGInfo* info = &state->info_png;
    const bool check_crc = !state->decoder.ignore_crc;
    int position = 1;             // where kept chunks go: 1 before PLTE, 2 before IDAT, 3 after
    bool passed_unknown = false;  // CRCs are no longer checked once an uninterpreted chunk was passed
    MirtPNGChunkWalk walk;
    walk.in = in;
    walk.insize = insize;
    // The walk starts right after IHDR.
    walk.pos = kHeaderEnd;
    MirtPNGChunkRef ref;
    for (;;) {
        // Running out of input before IEND is an error.
        if (!mirtpng_chunk_walk_next(&walk, &ref)) return MIRTPNG_ERR_NO_IEND;
        const unsigned char* chunk = ref.chunk;
        if (ref.length > kMaxChunkLength) return MIRTPNG_ERR_CHUNK_LENGTH;
        // The chunk's stated length reaches past the end of the input.
        if (!ref.inside) return MIRTPNG_ERR_CHUNK_BEYOND_END;
        const uint32_t length = uint32_t(ref.length);
        const unsigned char* data = chunk + 8;
        const unsigned char first = chunk[4];

        bool interpreted = true;
        bool end = false;
        if (mirtpng_chunk_type_equals(chunk, "IDAT")) {
            // IDAT contents are joined in file order, because the zlib stream can span several
            // chunks.
            idat.insert(idat.end(), data, data + length);
            position = 3;
        } else if (mirtpng_chunk_type_equals(chunk, "IEND")) {
            end = true;
        } else if (mirtpng_chunk_type_equals(chunk, "PLTE")) {
            if (unsigned error = read_plte(&info->color, data, length)) return error;
            position = 2;
        } else if (mirtpng_chunk_type_equals(chunk, "tRNS")) {
            if (unsigned error = read_trns(&info->color, data, length)) return error;
        } else if (first == 'I' || first == 'P' || !(first & 0x20)) {
            return MIRTPNG_ERR_UNKNOWN_CRITICAL;
        } else {
            interpreted = false;
            passed_unknown = true;
            if (state->decoder.remember_unknown_chunks) {
                // position - 1 maps 1, 2 and 3 to slots 0, 1 and 2. The extra 12 bytes are the
                // length, type and CRC.
                if (unsigned error = keep_chunk(info, position - 1, chunk, size_t(length) + 12)) return error;
            }
        }
        // The CRC is checked after the chunk has been read, and the end is tested afterwards, so
        // IEND's CRC is verified too.
        if (interpreted && check_crc && !passed_unknown && mirtpng_chunk_check_crc(chunk)) return MIRTPNG_ERR_CRC;
        if (end) break;
    }
    return 0;
}

// Inflates the image data into *scan: in place when it comes with room for
// exactly the size the header fixes, else into a block grown as needed.
// Nothing beyond that size is kept, so a header promising a huge image over
// a small file allocates little.
unsigned inflate_scanlines(unsigned char** scan, const std::vector<unsigned char>& idat, MirtPNGState* state,
                           unsigned w, unsigned h, size_t room)
{
    const uint64_t expected = inflated_size(w, h, &state->info_png);
    size_t scansize = 0;
    uint64_t produced = 0;
    // Output stops at expected. A nonzero room means *scan already points to that much space.
    if (unsigned error = mirtpng_internal::zlib_decompress_bounded(scan, &scansize, idat.data(), idat.size(),
                                                                   &state->decoder.zlibsettings, w, h, expected,
                                                                   &produced, room))
        return error;
    // A stream that ends short, such as one from truncated IDAT data, is an error.
    return produced == expected ? 0u : unsigned{MIRTPNG_ERR_INFLATED_SIZE};
}

// The pixels in the file's own mode, in a malloc'd block.
unsigned finish_generic(unsigned char** out, unsigned* w, unsigned* h, MirtPNGState* state,
                        std::vector<unsigned char>& idat)
{
    MirtPNGInfo* info = &state->info_png;
    unsigned char* raw_scan = nullptr;
    // With room 0, the inflater allocates the block itself.
    const unsigned error = inflate_scanlines(&raw_scan, idat, state, *w, *h, 0);
    // HeapBytes owns the block even when inflation failed.
    HeapBytes scanlines(raw_scan);
    if (error) return error;
    // The joined IDAT data are freed before the image buffer exists, lowering peak memory.
    std::vector<unsigned char>().swap(idat);

    const uint64_t rawsize = mirtpng_get_raw_size(*w, *h, &info->color);
    if (info->interlace_method == 0) {
        // Rows are unfiltered where they lie and move down over the filter
        // bytes, so no second buffer of the image's size is held.
        if (unsigned e = mirtpng_postprocess_scanlines(scanlines.get(), scanlines.get(), *w, *h, info)) return e;
        // The block shrinks to the raw size because the filter bytes are gone. Size 0 asks for 1
        // byte. If realloc fails, the original larger block is still valid and is returned.
        void* shrunk = noting_realloc(scanlines.get(), size_t(rawsize ? rawsize : 1));
        // A successful realloc has taken over the old block, so it is released from HeapBytes
        // unfreed.
        if (shrunk) (void)scanlines.release();
        *out = shrunk ? static_cast<unsigned char*>(shrunk) : scanlines.release();
        return 0;
    }
    // Adam7 passes are scattered into a separate zeroed image.
    HeapBytes image(static_cast<unsigned char*>(noting_calloc(size_t(rawsize ? rawsize : 1), 1)));
    if (!image) return MIRTPNG_ERR_MEMORY;
    if (unsigned e = mirtpng_postprocess_scanlines(image.get(), scanlines.get(), *w, *h, info)) return e;
    *out = image.release();
    return 0;
}

unsigned decode_generic(unsigned char** out, unsigned* w, unsigned* h, MirtPNGState* state, const unsigned char* in,
                        size_t insize)
{
    std::vector<unsigned char> idat;
    if (unsigned error = read_chunks(w, h, state, in, insize, idat)) return error;
    return finish_generic(out, w, h, state, idat);
}

// A non-interlaced image whose own mode is the one asked for goes straight
// into out behind its old bytes: the scanlines are inflated there and
// unfiltered in place, so the image is never held twice. On error out keeps
// only its old bytes.
unsigned decode_into(std::vector<unsigned char>& out, unsigned w, unsigned h, MirtPNGState* state,
                     std::vector<unsigned char>& idat)
{
    // The caller's bytes up to old are kept on every path.
    const size_t old = out.size();
    const size_t expected = size_t(inflated_size(w, h, &state->info_png));
    // Asked of the C allocator first, so that running out of memory is a
    // plain 83 like every other allocation of the decoder, also where a
    // failed operator new ends the process (sanitizer runtimes).
    void* probe = noting_malloc(old + expected);
    if (!probe) return MIRTPNG_ERR_MEMORY;
    std::free(probe);
    // out grows by the filtered size; filter bytes are trimmed after unfiltering.
    out.resize(old + expected);
    unsigned char* at = out.data() + old;
    unsigned char* scan = at;
    unsigned error = inflate_scanlines(&scan, idat, state, w, h, expected);
    std::vector<unsigned char>().swap(idat);
    // Input and output are the same pointer, so unfiltering works in place.
    if (!error) error = mirtpng_postprocess_scanlines(at, at, w, h, &state->info_png);
    if (error) {
        out.resize(old);
        return error;
    }
    // Shrinks to the raw size; the vector's capacity stays.
    out.resize(old + size_t(mirtpng_get_raw_size(w, h, &state->info_png.color)));
    return 0;
}

// A target the conversion can write: RGB or RGBA at 8 or 16 bits, or any
// valid mode at 8 bits.
bool convertible(const MirtPNGColorMode* mode)
{
    // Invalid type and depth pairs are refused.
    if (mirtpng_check_color_type(mode->colortype, mode->bitdepth) != 0) return false;
    if (mode->colortype == LCT_RGB || mode->colortype == LCT_RGBA) return true;
    // 16-bit grey or 4-bit palette, for example, are refused as targets.
    return mode->bitdepth == 8;
}

} // namespace

uint64_t mirtpng_get_filtered_size(unsigned w, unsigned h, const MirtPNGColorMode* mode, unsigned interlace_method)
{
    const unsigned bpp = mirtpng_get_bpp(mode);
    // For w 10, h 3 and 24 bpp, each row is 1 + 30 bytes, so the result is 93.
    if (interlace_method == 0) return uint64_t(h) * (1 + (uint64_t(w) * bpp + 7) / 8);
    unsigned passw[7], passh[7];
    uint64_t filter_passstart[8], padded_passstart[8], passstart[8];
    mirtpng_adam7_pass_values(passw, passh, filter_passstart, padded_passstart, passstart, w, h, bpp);
    // filter_passstart[7] is where a pass after the seventh would start, which is the total size.
    return filter_passstart[7];
}

unsigned mirtpng_inspect(unsigned* w, unsigned* h, MirtPNGState* state, const unsigned char* in, size_t insize)
{
    // Each error is also stored in state->error.
    if (!in || insize == 0) return state->error = MIRTPNG_ERR_EMPTY_INPUT;
    if (insize < kHeaderEnd) return state->error = MIRTPNG_ERR_TOO_SHORT;

    MirtPNGInfo* info = &state->info_png;
    // info is reset before any check, so a failed inspect still leaves a freshly initialised info.
    mirtpng_info_cleanup(info);
    mirtpng_info_init(info);

    if (std::memcmp(in, kSignature, 8) != 0) return state->error = MIRTPNG_ERR_SIGNATURE;
    // The IHDR length field, bytes 8..11, must be 13.
    if (read32(in + 8) != 13) return state->error = MIRTPNG_ERR_IHDR_LENGTH;
    if (!mirtpng_chunk_type_equals(in + 8, "IHDR")) return state->error = MIRTPNG_ERR_FIRST_NOT_IHDR;

    *w = read32(in + 16);
    *h = read32(in + 20);
    // Fields are stored before validation, so state holds them even when a check fails.
    info->color.bitdepth = in[24];
    info->color.colortype = MirtPNGColorType(in[25]);
    info->compression_method = in[26];
    info->filter_method = in[27];
    info->interlace_method = in[28];

    if (*w == 0 || *h == 0) return state->error = MIRTPNG_ERR_ZERO_SIZE;
    // The CRC check covers the IHDR chunk.
    if (!state->decoder.ignore_crc && mirtpng_chunk_check_crc(in + 8)) return state->error = MIRTPNG_ERR_CRC;
    if (info->compression_method != 0) return state->error = MIRTPNG_ERR_COMPRESSION_METHOD;
    if (info->filter_method != 0) return state->error = MIRTPNG_ERR_FILTER_METHOD;
    if (info->interlace_method > 1) return state->error = MIRTPNG_ERR_INTERLACE_METHOD;
    // The colour-type check's result, 0 on success, becomes state->error.
    return state->error = mirtpng_check_color_type(info->color.colortype, info->color.bitdepth);
}

// On any error, *out is freed and null and state->error holds the code; an allocation exception
// becomes MIRTPNG_ERR_MEMORY.
void mirtpng_decode_generic(unsigned char** out, unsigned* w, unsigned* h, MirtPNGState* state,
                            const unsigned char* in, size_t insize)
{
    *out = nullptr;
    unsigned error;
    try {
        error = decode_generic(out, w, h, state, in, insize);
    } catch (const std::bad_alloc&) {
        error = MIRTPNG_ERR_MEMORY;
    }
    if (error) {
        std::free(*out);
        *out = nullptr;
    }
    state->error = error;
}

namespace mirtpng {

namespace {

// Appends pixels to out. The direct path is used when no conversion is needed, the image is not
// interlaced and zlib_may_inflate_to accepts the sizes. Otherwise it decodes generically, then
// copies or converts. On failure out returns to its old size.
unsigned decode_buffer(std::vector<unsigned char>& out, unsigned& w, unsigned& h, State& state,
                       const unsigned char* in, size_t insize)
{
    const size_t old = out.size();
    unsigned char* raw = nullptr;
    bool direct = false;
    unsigned error;
    try {
        std::vector<unsigned char> idat;
        error = read_chunks(&w, &h, &state, in, insize, idat);
        if (!error) {
            const bool same_mode =
                !state.decoder.color_convert || mirtpng_color_mode_equal(&state.info_raw, &state.info_png.color);
            direct = same_mode && state.info_png.interlace_method == 0 &&
                     mirtpng_internal::zlib_may_inflate_to(idat.size(), inflated_size(w, h, &state.info_png));
            error = direct ? decode_into(out, w, h, &state, idat) : finish_generic(&raw, &w, &h, &state, idat);
        }
    } catch (const std::bad_alloc&) {
        error = MIRTPNG_ERR_MEMORY;
    }
    // Takes ownership of the generic block so every return frees it.
    HeapBytes image(raw);
    if (error) {
        if (out.size() != old) out.resize(old);
        return state.error = error;
    }
    state.error = 0;

    try {
        if (!state.decoder.color_convert || mirtpng_color_mode_equal(&state.info_raw, &state.info_png.color)) {
            // With conversion off, info_raw takes the file's mode so the caller learns the layout
            // of out.
            if (!state.decoder.color_convert) {
                if (unsigned e = mirtpng_color_mode_copy(&state.info_raw, &state.info_png.color)) {
                    // The direct path already wrote pixels, so they are removed.
                    if (direct) out.resize(old);
                    return state.error = e;
                }
            }
            if (direct) return 0;
            const size_t n = size_t(mirtpng_get_raw_size(w, h, &state.info_raw));
            out.insert(out.end(), image.get(), image.get() + n);
            return 0;
        }
        if (!convertible(&state.info_raw)) return MIRTPNG_ERR_NOT_CONVERTIBLE;
        const size_t n = size_t(mirtpng_get_raw_size(w, h, &state.info_raw));
        // out is grown first and the conversion writes behind the old bytes.
        out.resize(old + n);
        if (unsigned error = mirtpng_convert(out.data() + old, image.get(), &state.info_raw, &state.info_png.color, w,
                                             h)) {
            out.resize(old);
            return state.error = error;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        if (out.size() != old) out.resize(old);
        return state.error = MIRTPNG_ERR_MEMORY;
    }
}

}  // namespace

unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h, State& state, const unsigned char* in,
                size_t insize)
{
    return decode_buffer(out, w, h, state, in, insize);
}

unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h, State& state,
                const std::vector<unsigned char>& in)
{
    return decode(out, w, h, state, in.data(), in.size());
}

unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h, const std::vector<unsigned char>& in,
                MirtPNGColorType colortype, unsigned bitdepth)
{
    // A fresh State with the requested output mode.
    State state;
    state.info_raw.colortype = colortype;
    state.info_raw.bitdepth = bitdepth;
    return decode(out, w, h, state, in);
}

void load_file(std::vector<unsigned char>& buffer, const std::string& filename)
{
    // Any failure leaves buffer empty.
    buffer.clear();
    try {
        std::ifstream file(filename, std::ios::in | std::ios::binary);
        if (!file) return;
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        // An empty or unseekable file gives an empty buffer.
        if (!file || size <= 0) return;
        file.seekg(0, std::ios::beg);
        buffer.resize(size_t(size));
        file.read(reinterpret_cast<char*>(buffer.data()), size);
        // A short read counts as a failure.
        if (file.gcount() != size) buffer.clear();
    } catch (const std::exception&) {
        buffer.clear();
        buffer.shrink_to_fit();
    }
}

} // namespace mirtpng

// Decodes into the file's own mode, then hands that block over directly or converts it into a new
// block of the raw size of info_raw. *out stays null on any error.
unsigned mirtpng_decode(unsigned char** out, unsigned* w, unsigned* h, MirtPNGState* state, const unsigned char* in,
                        size_t insize)
{
    *out = nullptr;
    unsigned char* raw = nullptr;
    mirtpng_decode_generic(&raw, w, h, state, in, insize);
    HeapBytes image(raw);
    if (state->error) return state->error;
    if (!state->decoder.color_convert || mirtpng_color_mode_equal(&state->info_raw, &state->info_png.color)) {
        if (!state->decoder.color_convert) {
            if (unsigned error = mirtpng_color_mode_copy(&state->info_raw, &state->info_png.color))
                return state->error = error;
        }
        *out = image.release();
        return 0;
    }
    if (!convertible(&state->info_raw)) return MIRTPNG_ERR_NOT_CONVERTIBLE;
    const uint64_t n = mirtpng_get_raw_size(*w, *h, &state->info_raw);
    // A zero size asks for 1 byte.
    HeapBytes converted(static_cast<unsigned char*>(noting_malloc(size_t(n ? n : 1))));
    if (!converted) return state->error = MIRTPNG_ERR_MEMORY;
    if (unsigned error = mirtpng_convert(converted.get(), image.get(), &state->info_raw, &state->info_png.color, *w,
                                         *h))
        return state->error = error;
    *out = converted.release();
    return 0;
}

unsigned mirtpng_decode_memory(unsigned char** out, unsigned* w, unsigned* h, const unsigned char* in, size_t insize,
                               MirtPNGColorType colortype, unsigned bitdepth)
{
    mirtpng::State state;
    state.info_raw.colortype = colortype;
    state.info_raw.bitdepth = bitdepth;
    return mirtpng_decode(out, w, h, &state, in, insize);
}

unsigned mirtpng_load_file(unsigned char** out, size_t* outsize, const char* filename)
{
    *out = nullptr;
    *outsize = 0;
    std::FILE* file = std::fopen(filename, "rb");
    if (!file) return MIRTPNG_ERR_LOAD_FILE;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    if (std::fseek(file, 0, SEEK_END) != 0) return MIRTPNG_ERR_LOAD_FILE;
    const long size = std::ftell(file);
    // Files of 0x7FFFFFFF bytes or more are refused.
    if (size < 0 || size >= 0x7FFFFFFFL) return MIRTPNG_ERR_LOAD_FILE;
    std::rewind(file);
    // An empty file still gets a 1-byte block, so *out is non-null with *outsize 0.
    HeapBytes data(static_cast<unsigned char*>(noting_malloc(size_t(size) ? size_t(size) : 1)));
    if (!data) return MIRTPNG_ERR_MEMORY;
    if (std::fread(data.get(), 1, size_t(size), file) != size_t(size)) return MIRTPNG_ERR_LOAD_FILE;
    *out = data.release();
    *outsize = size_t(size);
    return 0;
}

const char* mirtpng_error_text(unsigned)
{
    return "";
}
