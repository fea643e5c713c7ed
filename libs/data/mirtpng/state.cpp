// Colour modes, settings, the PNG information record and the codec state.
#include "mirtpng.h"
#include "memory_failures.h"

#include <cstdlib>
#include <cstring>

// Colour modes here hold a colour type, a bit depth, an optional colour key and an optional
// palette of RGBA entries (4 bytes each in a 1024-byte buffer, so at most 256). Those fields drive
// channel counts, bits per pixel and raw buffer sizes. The PNG information record owns a colour
// mode, parallel tables of text and international text strings, and three unknown-chunk buffers.
// The codec state owns a raw, a PNG and an encoded description. Each init resets the record to its
// default-constructed value, and must run before any add, copy or cleanup, because cleanup frees
// whatever pointers the record holds. Copies clean the destination first and then deep-copy, so no
// buffer is ever shared.
void mirtpng_color_mode_init(MirtPNGColorMode* mode)
{
    *mode = MirtPNGColorMode{};
}

void mirtpng_color_mode_cleanup(MirtPNGColorMode* mode)
{
    // std::free of a null pointer does nothing, so cleanup right after init works. Nulling the
    // pointer and zeroing the count let a second cleanup or a later copy run without freeing
    // twice.
    std::free(mode->palette);
    mode->palette = nullptr;
    mode->palettesize = 0;
}

unsigned mirtpng_color_mode_copy(MirtPNGColorMode* dest, const MirtPNGColorMode* src)
{
    // Without this check, the cleanup below would free the very palette that is about to be
    // copied.
    if (dest == src) return 0;
    mirtpng_color_mode_cleanup(dest);
    *dest = *src;
    // After the struct assignment dest->palette aliases src's buffer; it is dropped here so dest
    // never owns memory it did not allocate.
    dest->palette = nullptr;
    dest->palettesize = 0;
    if (src->palette) {
        // The full 1024 bytes are allocated whatever the source size, so mirtpng_palette_add can
        // later append up to 256 entries without growing the buffer.
        dest->palette = static_cast<uint8_t*>(noting_calloc(1024, 1));
        // A failed allocation is an error only when there are entries to copy; a non-null but
        // empty source palette leaves dest with no palette and returns 0.
        if (!dest->palette && src->palettesize) return MIRTPNG_ERR_MEMORY;
        if (dest->palette) {
            // The entry count is clamped to the buffer: a source size of 300 copies 256 entries,
            // 1024 bytes.
            uint64_t n = src->palettesize > 256 ? 256 : src->palettesize;
            std::memcpy(dest->palette, src->palette, n * 4);
            dest->palettesize = n;
        }
    }
    return 0;
}

bool mirtpng_color_mode_equal(const MirtPNGColorMode* a, const MirtPNGColorMode* b)
{
    if (a->colortype != b->colortype || a->bitdepth != b->bitdepth) return false;
    if (a->key_defined != b->key_defined) return false;
    // The key colour is compared only when both modes define one; undefined keys with different
    // values still compare equal.
    if (a->key_defined) {
        if (a->key_r != b->key_r || a->key_g != b->key_g || a->key_b != b->key_b) return false;
    }
    if (a->palettesize != b->palettesize) return false;
    if (a->palettesize && std::memcmp(a->palette, b->palette, a->palettesize * 4) != 0) return false;
    return true;
}

// Returns 0 for a legal pairing, for example palette with depth 8, and MIRTPNG_ERR_BIT_DEPTH for
// palette with depth 16. Unknown colour types give MIRTPNG_ERR_COLOR_TYPE.
unsigned mirtpng_check_color_type(uint32_t colortype, uint32_t bitdepth)
{
    switch (colortype) {
    case LCT_GREY:
        if (!(bitdepth == 1 || bitdepth == 2 || bitdepth == 4 || bitdepth == 8 || bitdepth == 16))
            return MIRTPNG_ERR_BIT_DEPTH;
        return 0;
    case LCT_PALETTE:
        if (!(bitdepth == 1 || bitdepth == 2 || bitdepth == 4 || bitdepth == 8)) return MIRTPNG_ERR_BIT_DEPTH;
        return 0;
    case LCT_RGB:
    case LCT_GREY_ALPHA:
    case LCT_RGBA:
        if (!(bitdepth == 8 || bitdepth == 16)) return MIRTPNG_ERR_BIT_DEPTH;
        return 0;
    default:
        return MIRTPNG_ERR_COLOR_TYPE;
    }
}

// Returns 0 for an unknown type. That makes mirtpng_get_bpp return 0, which
// mirtpng_postprocess_scanlines reports as a colour-type error.
unsigned mirtpng_get_num_channels(uint32_t colortype)
{
    switch (colortype) {
    case LCT_GREY: return 1;
    case LCT_RGB: return 3;
    case LCT_PALETTE: return 1;
    case LCT_GREY_ALPHA: return 2;
    case LCT_RGBA: return 4;
    default: return 0;
    }
}

unsigned mirtpng_get_bpp(const MirtPNGColorMode* mode)
{
    return mirtpng_get_num_channels(mode->colortype) * mode->bitdepth;
}

uint64_t mirtpng_get_raw_size(unsigned w, unsigned h, const MirtPNGColorMode* mode)
{
    if (mode->colortype > 6) return 0;
    uint64_t bpp = mirtpng_get_bpp(mode);
    // The whole image is rounded up once, with no per-row padding. For a 3x2 grey image of depth
    // 1: 6 bits give (6 + 7) / 8 = 1 byte.
    return (uint64_t(w) * uint64_t(h) * bpp + 7) / 8;
}

bool mirtpng_is_grey_type(const MirtPNGColorMode* mode)
{
    return mode->colortype == LCT_GREY || mode->colortype == LCT_GREY_ALPHA;
}

bool mirtpng_has_alpha_channel(const MirtPNGColorMode* mode)
{
    return mode->colortype == LCT_GREY_ALPHA || mode->colortype == LCT_RGBA;
}

bool mirtpng_has_palette_alpha(const MirtPNGColorMode* mode)
{
    for (uint64_t i = 0; i < mode->palettesize; ++i)
        if (mode->palette[i * 4 + 3] < 255) return true;
    return false;
}

bool mirtpng_can_have_alpha(const MirtPNGColorMode* mode)
{
    return mode->key_defined || mirtpng_has_alpha_channel(mode) || mirtpng_has_palette_alpha(mode);
}

unsigned mirtpng_palette_add(MirtPNGColorMode* mode, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    if (!mode->palette) {
        mode->palette = static_cast<uint8_t*>(noting_calloc(1024, 1));
        if (!mode->palette) return MIRTPNG_ERR_MEMORY;
        mode->palettesize = 0;
    }
    // The palette buffer holds 256 entries, so a 257th add fails and leaves the palette unchanged.
    if (mode->palettesize >= 256) return MIRTPNG_ERR_PALETTE_SIZE;
    uint8_t* p = mode->palette + mode->palettesize * 4;
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
    ++mode->palettesize;
    return 0;
}

void mirtpng_decompress_settings_init(MirtPNGDecompressSettings* settings)
{
    *settings = MirtPNGDecompressSettings{};
}

void mirtpng_compress_settings_init(MirtPNGCompressSettings* settings)
{
    *settings = MirtPNGCompressSettings{};
}

void mirtpng_encoder_settings_init(MirtPNGEncoderSettings* settings)
{
    *settings = MirtPNGEncoderSettings{};
}

// ---------------------------------------------------------------------------

static void free_string_table(char** table, uint64_t n)
{
    // A null table is accepted. Each of the n entries is freed before the table itself.
    if (!table) return;
    for (uint64_t i = 0; i < n; ++i) std::free(table[i]);
    std::free(table);
}

void mirtpng_info_init(MirtPNGInfo* info)
{
    *info = MirtPNGInfo{};
}

// Each group of parallel tables is freed with its own shared count. Pointers and counts are then
// reset so the record can be cleaned again or refilled.
void mirtpng_info_cleanup(MirtPNGInfo* info)
{
    mirtpng_color_mode_cleanup(&info->color);
    free_string_table(info->text_keys, info->text_num);
    free_string_table(info->text_strings, info->text_num);
    info->text_keys = info->text_strings = nullptr;
    info->text_num = 0;
    free_string_table(info->itext_keys, info->itext_num);
    free_string_table(info->itext_langtags, info->itext_num);
    free_string_table(info->itext_transkeys, info->itext_num);
    free_string_table(info->itext_strings, info->itext_num);
    info->itext_keys = info->itext_langtags = info->itext_transkeys = info->itext_strings = nullptr;
    info->itext_num = 0;
    for (int i = 0; i < 3; ++i) {
        std::free(info->unknown_chunks_data[i]);
        info->unknown_chunks_data[i] = nullptr;
        info->unknown_chunks_size[i] = 0;
    }
}

// Returns null if allocation fails. The source must be a null-terminated string, since its length
// comes from strlen.
static char* copy_string(const char* s)
{
    size_t n = std::strlen(s);
    char* c = static_cast<char*>(noting_malloc(n + 1));
    if (c) std::memcpy(c, s, n + 1);
    return c;
}

// Grows every table by one entry; on failure the tables that did grow keep
// their old contents and the count is unchanged.
static bool grow_tables(char*** const* tables, int count, uint64_t n)
{
    for (int t = 0; t < count; ++t) {
        // Each table is resized to n + 1 slots. The slot at index n is written only by the caller,
        // after all its strings are copied.
        void* p = noting_realloc(*tables[t], sizeof(char*) * (n + 1));
        if (!p) return false;
        *tables[t] = static_cast<char**>(p);
    }
    return true;
}

unsigned mirtpng_add_text(MirtPNGInfo* info, const char* key, const char* str)
{
    char*** refs[2] = {&info->text_keys, &info->text_strings};
    // Both tables grow before any string is copied, so a later failure leaves text_num and every
    // stored entry untouched.
    if (!grow_tables(refs, 2, info->text_num)) return MIRTPNG_ERR_MEMORY;
    char* k = copy_string(key);
    char* s = copy_string(str);
    // If either copy failed, both are freed (freeing null does nothing). The grown slot stays
    // beyond text_num and is never read.
    if (!k || !s) {
        std::free(k);
        std::free(s);
        return MIRTPNG_ERR_MEMORY;
    }
    info->text_keys[info->text_num] = k;
    info->text_strings[info->text_num] = s;
    ++info->text_num;
    return 0;
}

unsigned mirtpng_add_itext(MirtPNGInfo* info, const char* key, const char* langtag, const char* transkey,
                           const char* str)
{
    // The order of refs matches src below, so copies[i] lands in the table for the same field.
    char*** refs[4] = {&info->itext_keys, &info->itext_langtags, &info->itext_transkeys, &info->itext_strings};
    if (!grow_tables(refs, 4, info->itext_num)) return MIRTPNG_ERR_MEMORY;
    const char* src[4] = {key, langtag, transkey, str};
    char* copies[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int i = 0; i < 4; ++i) {
        copies[i] = copy_string(src[i]);
        if (!copies[i]) {
            // Only the copies made before the failing one exist, so only those are freed.
            for (int j = 0; j < i; ++j) std::free(copies[j]);
            return MIRTPNG_ERR_MEMORY;
        }
    }
    for (int i = 0; i < 4; ++i) (*refs[i])[info->itext_num] = copies[i];
    ++info->itext_num;
    return 0;
}

unsigned mirtpng_info_copy(MirtPNGInfo* dest, const MirtPNGInfo* src)
{
    if (dest == src) return 0;
    // Cleaning first releases dest's old buffers. The struct assignment then copies every plain
    // field, for example the interlace method.
    mirtpng_info_cleanup(dest);
    *dest = *src;
    // Nothing of src may stay shared: reset every owned pointer before copying.
    dest->color.palette = nullptr;
    dest->color.palettesize = 0;
    dest->text_num = dest->itext_num = 0;
    dest->text_keys = dest->text_strings = nullptr;
    dest->itext_keys = dest->itext_langtags = dest->itext_transkeys = dest->itext_strings = nullptr;
    for (int i = 0; i < 3; ++i) {
        dest->unknown_chunks_data[i] = nullptr;
        dest->unknown_chunks_size[i] = 0;
    }
    // Colours and strings are copied through the same functions used for building, so dest gets
    // fresh buffers. The first error stops the remaining loops, and dest keeps what was copied so
    // far for the caller to clean up.
    unsigned error = mirtpng_color_mode_copy(&dest->color, &src->color);
    for (uint64_t i = 0; !error && i < src->text_num; ++i)
        error = mirtpng_add_text(dest, src->text_keys[i], src->text_strings[i]);
    for (uint64_t i = 0; !error && i < src->itext_num; ++i)
        error = mirtpng_add_itext(dest, src->itext_keys[i], src->itext_langtags[i], src->itext_transkeys[i],
                                  src->itext_strings[i]);
    for (int i = 0; !error && i < 3; ++i) {
        uint64_t n = src->unknown_chunks_size[i];
        // Empty chunk buffers stay null with size 0, so no zero-byte allocation is made.
        if (!n) continue;
        dest->unknown_chunks_data[i] = static_cast<uint8_t*>(noting_malloc(n));
        if (!dest->unknown_chunks_data[i]) {
            error = MIRTPNG_ERR_MEMORY;
            break;
        }
        std::memcpy(dest->unknown_chunks_data[i], src->unknown_chunks_data[i], n);
        dest->unknown_chunks_size[i] = n;
    }
    return error;
}

// ---------------------------------------------------------------------------

void mirtpng_state_init(MirtPNGState* state)
{
    state->decoder = MirtPNGDecoderSettings{};
    state->encoder = MirtPNGEncoderSettings{};
    state->info_raw = MirtPNGColorMode{};
    state->info_png = MirtPNGInfo{};
    state->info_encoded = MirtPNGColorMode{};
    state->error = 1;
}

// Only the three colour and information members own memory; the decoder and encoder settings are
// left as they are.
void mirtpng_state_cleanup(MirtPNGState* state)
{
    mirtpng_color_mode_cleanup(&state->info_raw);
    mirtpng_info_cleanup(&state->info_png);
    mirtpng_color_mode_cleanup(&state->info_encoded);
}

// State passes itself as the C state, so destroying it frees the raw, PNG and encoded colour data
// exactly as mirtpng_state_cleanup does.
mirtpng::State::~State()
{
    mirtpng_state_cleanup(this);
}
