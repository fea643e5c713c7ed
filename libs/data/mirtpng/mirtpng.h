#pragma once
// PNG codec: chunk primitives, codec state and settings, colour conversion,
// decoder (this block) and encoder (the block at the end of the file).
//
// Every function that can fail returns an error number, 0 for success. The
// numbers are part of the program's exit status and never change.
// Heap buffers handed out by the codec are released by the caller with free().

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Error numbers
// ---------------------------------------------------------------------------
enum MirtPNGError : unsigned {
    MIRTPNG_OK = 0,
    MIRTPNG_ERR_ZLIB_CHECK = 24,           // zlib header check value not a multiple of 31
    MIRTPNG_ERR_ZLIB_METHOD = 25,          // zlib method not 8, or window size field above 7
    MIRTPNG_ERR_ZLIB_DICTIONARY = 26,      // zlib preset dictionary requested
    MIRTPNG_ERR_TOO_SHORT = 27,            // input shorter than signature + IHDR
    MIRTPNG_ERR_SIGNATURE = 28,
    MIRTPNG_ERR_FIRST_NOT_IHDR = 29,
    MIRTPNG_ERR_NO_IEND = 30,              // input ends before IEND
    MIRTPNG_ERR_COLOR_TYPE = 31,           // colour type not 0, 2, 3, 4 or 6 (or zero bits per pixel)
    MIRTPNG_ERR_COMPRESSION_METHOD = 32,
    MIRTPNG_ERR_FILTER_METHOD = 33,
    MIRTPNG_ERR_INTERLACE_METHOD = 34,
    MIRTPNG_ERR_FILTER_TYPE = 36,          // scanline filter type above 4
    MIRTPNG_ERR_BIT_DEPTH = 37,            // bit depth not allowed for the colour type
    MIRTPNG_ERR_PALETTE_SIZE = 38,         // PLTE above 256 entries, tRNS longer than the palette
    MIRTPNG_ERR_TRNS_WITH_ALPHA = 42,      // tRNS in a grey-alpha or RGBA image
    MIRTPNG_ERR_EMPTY_INPUT = 48,
    MIRTPNG_ERR_ZLIB_TOO_SHORT = 53,       // compressed data below 2 bytes, also: no IDAT
    MIRTPNG_ERR_NOT_CONVERTIBLE = 56,      // requested pixel mode is neither RGB/RGBA nor 8 bits
    MIRTPNG_ERR_CRC = 57,
    MIRTPNG_ERR_ADLER32 = 58,
    MIRTPNG_ERR_BTYPE = 61,                // encoder btype above 2
    MIRTPNG_ERR_CHUNK_LENGTH = 63,         // chunk length above 2^31 - 1
    MIRTPNG_ERR_CHUNK_BEYOND_END = 64,     // chunk extends beyond the input
    MIRTPNG_ERR_PALETTE_EMPTY = 68,        // palette needed but empty or above 256 entries
    MIRTPNG_ERR_UNKNOWN_CRITICAL = 69,
    MIRTPNG_ERR_ENCODE_INTERLACE = 71,     // encoder interlace method above 1
    MIRTPNG_ERR_SIZE_OVERFLOW = 77,
    MIRTPNG_ERR_LOAD_FILE = 78,
    MIRTPNG_ERR_MEMORY = 83,
    MIRTPNG_ERR_INPUT_TOO_SMALL = 84,      // encode input shorter than w x h pixels
    MIRTPNG_ERR_FILTER_STRATEGY = 88,
    MIRTPNG_ERR_INFLATED_SIZE = 91,        // inflated size differs from the size the header implies
    MIRTPNG_ERR_IMAGE_TOO_LARGE = 92,      // width x height above MIRTPNG_MAX_PIXELS
    MIRTPNG_ERR_ZERO_SIZE = 93,            // width or height 0
    MIRTPNG_ERR_IHDR_LENGTH = 94,
    MIRTPNG_ERR_INFLATE = 95,              // any other inflate failure (truncated or corrupt stream)
};

// Largest image the decoder accepts, in pixels.
constexpr uint64_t MIRTPNG_MAX_PIXELS = 0x0FFFFFFF;

// ---------------------------------------------------------------------------
// Colour modes
// ---------------------------------------------------------------------------
enum MirtPNGColorType : uint32_t {
    LCT_GREY = 0,
    LCT_RGB = 2,
    LCT_PALETTE = 3,
    LCT_GREY_ALPHA = 4,
    LCT_RGBA = 6,
};

// The mode of one pixel buffer: the caller's, the file's, or the one last written.
struct MirtPNGColorMode {
    MirtPNGColorType colortype = LCT_RGBA;
    uint32_t bitdepth = 8;         // bits per sample
    uint8_t* palette = nullptr;    // RGBA quadruples, owned (malloc)
    uint64_t palettesize = 0;      // entries in use, 0 to 256
    uint32_t key_defined = 0;      // one grey or RGB value counts as fully transparent
    uint32_t key_r = 0;            // key red or grey sample, full sample range
    uint32_t key_g = 0;
    uint32_t key_b = 0;
};

void mirtpng_color_mode_init(MirtPNGColorMode* mode);
void mirtpng_color_mode_cleanup(MirtPNGColorMode* mode);
// Releases dest's palette, copies every field and gives dest a fresh 256-entry
// palette block holding src's entries.
[[nodiscard]] unsigned mirtpng_color_mode_copy(MirtPNGColorMode* dest, const MirtPNGColorMode* src);
bool mirtpng_color_mode_equal(const MirtPNGColorMode* a, const MirtPNGColorMode* b);
[[nodiscard]] unsigned mirtpng_check_color_type(uint32_t colortype, uint32_t bitdepth);
unsigned mirtpng_get_num_channels(uint32_t colortype);   // 0 for types that are not valid
unsigned mirtpng_get_bpp(const MirtPNGColorMode* mode); // bits per pixel
// (w * h * bits per pixel + 7) / 8 in 64 bits; 0 for colour types above 6.
uint64_t mirtpng_get_raw_size(unsigned w, unsigned h, const MirtPNGColorMode* mode);
// Bytes an image's zlib stream inflates to: a filter byte and the packed row
// for every row, of every Adam7 pass when interlace_method is 1.
uint64_t mirtpng_get_filtered_size(unsigned w, unsigned h, const MirtPNGColorMode* mode, unsigned interlace_method);
bool mirtpng_is_grey_type(const MirtPNGColorMode* mode);
bool mirtpng_has_alpha_channel(const MirtPNGColorMode* mode);
bool mirtpng_has_palette_alpha(const MirtPNGColorMode* mode);
// Alpha channel, colour key or a translucent palette entry.
bool mirtpng_can_have_alpha(const MirtPNGColorMode* mode);
// Appends one entry; allocates the 256-entry block on first use. 38 when full.
[[nodiscard]] unsigned mirtpng_palette_add(MirtPNGColorMode* mode, uint8_t r, uint8_t g, uint8_t b, uint8_t a);

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------
struct MirtPNGDecompressSettings {
    uint32_t ignore_adler32 = 0;
};
void mirtpng_decompress_settings_init(MirtPNGDecompressSettings* settings);

struct MirtPNGDecoderSettings {
    MirtPNGDecompressSettings zlibsettings;
    uint32_t ignore_crc = 0;              // no chunk CRC is checked, IHDR included
    uint32_t color_convert = 1;           // 1: convert to info_raw; 0: keep the file's mode
    uint32_t reserved = 0;                // read by nothing
    uint32_t remember_unknown_chunks = 0; // keep uninterpreted ancillary chunks in info_png
};

struct MirtPNGCompressSettings;

// Compresses the filtered scanlines into a raw DEFLATE stream (no zlib header,
// no Adler-32) in a malloc'd buffer that the codec frees. Called with *out null
// and *outsize 0. Returns 0 or an error number that becomes the encode's result.
typedef unsigned (*MirtPNGDeflateCallback)(unsigned char** out, size_t* outsize, const unsigned char* in,
                                           size_t insize, const MirtPNGCompressSettings* settings);

// Parameters of the exhaustive optimiser, carried by value for the deflate
// callback that runs it: a copied state keeps them, and no encode shares them
// with another. The codec itself reads none of them.
struct MirtPNGOptimizerSettings {
    uint8_t level = 5;
    uint8_t iterations = 1;
    uint8_t threads = 1;
    uint8_t no_seed = 0; // 1: the first pass starts without seeded statistics
};

struct MirtPNGCompressSettings {
    uint32_t btype = 2;           // 0: stored blocks written by the codec; 1, 2: custom_deflate
    uint32_t tuning[3] = {3, 128, 1}; // read by nothing
    MirtPNGDeflateCallback custom_deflate = nullptr;
    const void* custom_context = nullptr; // for a callback's own data; no callback of the program reads it
    MirtPNGOptimizerSettings optimizer;   // read by the callback that runs the exhaustive optimiser
};
void mirtpng_compress_settings_init(MirtPNGCompressSettings* settings);

enum MirtPNGFilterStrategy : uint32_t {
    LFS_NONE = 0,
    LFS_SUB = 1,
    LFS_UP = 2,
    LFS_AVERAGE = 3,
    LFS_PAETH = 4,
    LFS_TRIAL_FILTERED = 5,
    LFS_PREDEFINED = 6,
    LFS_MINSUM = 7,
    LFS_ENTROPY = 8,
    LFS_TRIAL_RLE = 9,
    LFS_INCREMENTAL_FILTERED = 10,
    LFS_INCREMENTAL_RLE = 11,
    LFS_INCREMENTAL_RLE_FAST = 12,
    LFS_TRIAL_RLE_FAST = 13,
};

struct MirtPNGEncoderSettings {
    MirtPNGCompressSettings zlibsettings;
    uint32_t auto_convert = 1;        // choose colour type and bit depth from the image
    uint32_t predict_transparent = 1; // transparent RGBA8 pixels take the predicted colour, and the
                                      // adjacency palette orders may give them one colour
    uint32_t filter_strategy = LFS_ENTROPY; // a MirtPNGFilterStrategy
    const uint8_t* predefined_filters = nullptr; // one filter type per scanline, LFS_PREDEFINED
    uint32_t force_palette = 0;
    uint32_t reserved = 1;            // read by nothing
    // Bit (1 << colour type) for each PNG colour type the automatic choice may
    // take; 0 allows every type. A mask without 2 and 6 cannot hold a coloured
    // image, which then takes RGB or RGBA all the same.
    uint32_t color_types = 0;
};
void mirtpng_encoder_settings_init(MirtPNGEncoderSettings* settings);

// ---------------------------------------------------------------------------
// PNG information
// ---------------------------------------------------------------------------
struct MirtPNGInfo {
    uint32_t compression_method = 0;
    uint32_t filter_method = 0;
    uint32_t interlace_method = 0; // 0 none, 1 Adam7
    MirtPNGColorMode color;        // IHDR type and depth, PLTE, tRNS

    uint32_t background_defined = 0;
    uint32_t background_r = 0; // grey value or palette index too
    uint32_t background_g = 0;
    uint32_t background_b = 0;

    uint64_t text_num = 0;
    char** text_keys = nullptr;
    char** text_strings = nullptr;

    uint64_t itext_num = 0;
    char** itext_keys = nullptr;
    char** itext_langtags = nullptr;
    char** itext_transkeys = nullptr;
    char** itext_strings = nullptr;

    // Whole raw chunks kept by position: 0 before PLTE, 1 between PLTE and IDAT, 2 after IDAT.
    uint8_t* unknown_chunks_data[3] = {nullptr, nullptr, nullptr};
    uint64_t unknown_chunks_size[3] = {0, 0, 0};
};

void mirtpng_info_init(MirtPNGInfo* info);
// Releases the palette, both text tables and the kept chunk runs.
void mirtpng_info_cleanup(MirtPNGInfo* info);
// Deep copy (palette, text tables, kept chunks); dest is cleaned first.
[[nodiscard]] unsigned mirtpng_info_copy(MirtPNGInfo* dest, const MirtPNGInfo* src);
[[nodiscard]] unsigned mirtpng_add_text(MirtPNGInfo* info, const char* key, const char* str);
[[nodiscard]] unsigned mirtpng_add_itext(MirtPNGInfo* info, const char* key, const char* langtag,
                                         const char* transkey, const char* str);

// ---------------------------------------------------------------------------
// Palette ordering argument of the encoder
// ---------------------------------------------------------------------------
enum MirtPNGPaletteOrderMethod : uint32_t {
    LPO_KEEP = 0,
    LPO_SORT = 1,
    LPO_NEAREST_CHAIN = 2,
    LPO_CHAIN_LUMA = 3,
    LPO_CHAIN_PLAIN = 4,
    LPO_ALPHA_SPLIT = 5,
    LPO_LUMA_WALK_1 = 6,
    LPO_WEIGHTED_CHAIN_1 = 7,
    LPO_LUMA_WALK_2 = 8,
    LPO_WEIGHTED_CHAIN_2 = 9,
    LPO_LUMA_WALK_3 = 10,
    LPO_ADJACENCY = 11,
    LPO_ADJACENCY_ABOVE = 12,
    LPO_ADJACENCY_LEFT = 13,
};

// All four fields 0 keeps the palette in order of first appearance.
struct MirtPNGPaletteOrder {
    uint32_t index_keys = 0; // nonzero: sort keys carry no colour
    uint32_t descending = 0;
    uint32_t variant = 0;    // how alpha enters keys and distances
    uint32_t method = LPO_KEEP; // a MirtPNGPaletteOrderMethod
};

// ---------------------------------------------------------------------------
// Codec state
// ---------------------------------------------------------------------------
struct MirtPNGState {
    MirtPNGState() = default;
    MirtPNGState(const MirtPNGState&) = delete;
    MirtPNGState& operator=(const MirtPNGState&) = delete;
    virtual ~MirtPNGState() {}

    MirtPNGDecoderSettings decoder;
    MirtPNGEncoderSettings encoder;
    MirtPNGColorMode info_raw;     // mode of the caller's pixel buffer
    MirtPNGInfo info_png;          // header data of the PNG
    MirtPNGColorMode info_encoded; // mode the last encode wrote (RGBA 8 before the first)
    uint32_t error = 1;            // last decode or encode error; 1 until something ran
};

// Defaults and release for a bare MirtPNGState (mirtpng::State does both itself).
void mirtpng_state_init(MirtPNGState* state);
void mirtpng_state_cleanup(MirtPNGState* state);

namespace mirtpng {
// One codec state per decode or encode; owns every palette and info_png's storage.
class State : public MirtPNGState {
public:
    State() = default;
    ~State() override;
};
} // namespace mirtpng

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------
// A chunk is passed as a pointer to its length field. The readers validate
// nothing: callers check each chunk's extent against their buffer first.
unsigned mirtpng_chunk_length(const unsigned char* chunk);
void mirtpng_chunk_type(char type[5], const unsigned char* chunk);
bool mirtpng_chunk_type_equals(const unsigned char* chunk, const char* type);
bool mirtpng_chunk_ancillary(const unsigned char* chunk);
const unsigned char* mirtpng_chunk_data_const(const unsigned char* chunk);
unsigned char* mirtpng_chunk_data(unsigned char* chunk);
const unsigned char* mirtpng_chunk_next_const(const unsigned char* chunk);
unsigned char* mirtpng_chunk_next(unsigned char* chunk);
// True when the stored CRC differs from the computed one.
bool mirtpng_chunk_check_crc(const unsigned char* chunk);
void mirtpng_chunk_generate_crc(unsigned char* chunk);

// A bounded walk over the chunks of a PNG held in memory. Every extent is
// checked against the buffer here, so a caller never computes where a chunk
// ends; what a caller does with a chunk that is cut off or badly named is
// its own stop rule.
struct MirtPNGChunkWalk {
    const unsigned char* in = nullptr;
    size_t insize = 0;
    size_t pos = 8;          // start of the chunk the next step reads (first chunk behind the signature)
    size_t header_room = 12; // bytes from that start that must lie inside the buffer for the step to read it
};
// One chunk of the walk.
struct MirtPNGChunkRef {
    const unsigned char* chunk = nullptr; // its length field
    size_t offset = 0;   // from the start of the buffer
    uint64_t length = 0; // data bytes, as the length field says
    uint64_t whole = 0;  // length + 12
    bool inside = false; // all whole bytes lie inside the buffer
    bool named = false;  // four type letters, none of them a zero byte
};
// Reads the chunk at walk->pos into *ref and moves the cursor behind it.
// False, ref untouched, when fewer than header_room bytes are left there.
bool mirtpng_chunk_walk_next(MirtPNGChunkWalk* walk, MirtPNGChunkRef* ref);

// Growable output buffer (malloc/realloc); the finished data are freed by the caller.
struct MirtPNGBuffer {
    unsigned char* data = nullptr;
    size_t size = 0;
    size_t allocsize = 0;
};
void mirtpng_buffer_cleanup(MirtPNGBuffer* buffer);
// Appends one byte, growing the capacity by half again of the needed size.
[[nodiscard]] unsigned mirtpng_buffer_push_back(MirtPNGBuffer* buffer, unsigned char c);

// Appends length, type, data and CRC. 77 on overflow (also for a length that
// a chunk cannot hold), 83 when memory runs out; the buffer is then unchanged.
[[nodiscard]] unsigned mirtpng_chunk_create(MirtPNGBuffer* out, size_t length, const char* type,
                                            const unsigned char* data);
// Appends one whole chunk unchanged (CRC not recomputed).
[[nodiscard]] unsigned mirtpng_chunk_append(MirtPNGBuffer* out, const unsigned char* chunk);
// Appends every chunk of a run of whole chunks. A chunk that does not fit the
// run gives 64 and nothing of it is appended.
[[nodiscard]] unsigned mirtpng_append_chunks(MirtPNGBuffer* out, const unsigned char* run, size_t runsize);
[[nodiscard]] unsigned mirtpng_add_plte_chunk(MirtPNGBuffer* out, const MirtPNGColorMode* mode);
[[nodiscard]] unsigned mirtpng_add_trns_chunk(MirtPNGBuffer* out, const MirtPNGColorMode* mode);

// ---------------------------------------------------------------------------
// Colour conversion and statistics
// ---------------------------------------------------------------------------
// Converts a whole image; out must hold mirtpng_get_raw_size(w, h, mode_out) bytes.
unsigned mirtpng_convert(unsigned char* out, const unsigned char* in, const MirtPNGColorMode* mode_out,
                         const MirtPNGColorMode* mode_in, unsigned w, unsigned h);
void mirtpng_get_pixel_rgba8(uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a, const unsigned char* in,
                             size_t i, const MirtPNGColorMode* mode);
// 16-bit modes only.
void mirtpng_get_pixel_rgba16(uint16_t* r, uint16_t* g, uint16_t* b, uint16_t* a, const unsigned char* in,
                              size_t i, const MirtPNGColorMode* mode);
// numpixels pixels to 8-bit RGBA (has_alpha) or RGB.
void mirtpng_get_pixels_rgba8(unsigned char* buffer, size_t numpixels, bool has_alpha, const unsigned char* in,
                              const MirtPNGColorMode* mode);

struct MirtPNGColorProfile {
    uint32_t colored = 0;   // some pixel has r, g, b not all equal
    uint32_t key = 0;       // all transparency is one fully transparent RGB colour
    uint16_t key_r = 0;     // that colour on the 16-bit scale
    uint16_t key_g = 0;
    uint16_t key_b = 0;
    uint32_t alpha = 0;     // an alpha channel is needed
    uint32_t numcolors = 0; // distinct RGBA colours counted (stops at the mode's limit)
    uint8_t palette[1024] = {}; // first 256 distinct colours, RGBA, in order of appearance
    uint32_t bits = 1;      // bits per sample that suffice: 1, 2, 4, 8 or 16
};
void mirtpng_color_stats_init(MirtPNGColorProfile* profile);
unsigned mirtpng_color_stats(MirtPNGColorProfile* profile, const unsigned char* in, unsigned w, unsigned h,
                             const MirtPNGColorMode* mode_in);
// The colour type and bit depth (and palette or key) to write for an image in
// mode_in: a palette in order of first appearance, or the smallest direct mode.
// mode_out's old palette is released. 83 when memory runs out. color_types
// limits the choice as MirtPNGEncoderSettings.color_types does.
[[nodiscard]] unsigned mirtpng_auto_choose_color(MirtPNGColorMode* mode_out, const unsigned char* image, unsigned w,
                                                 unsigned h, const MirtPNGColorMode* mode_in,
                                                 uint32_t color_types = 0);

// ---------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------
// Reads the signature and IHDR only; the result is also left in state->error.
[[nodiscard]] unsigned mirtpng_inspect(unsigned* w, unsigned* h, MirtPNGState* state, const unsigned char* in,
                                       size_t insize);
// Whole decode into the file's own colour mode (rows unpadded, 16-bit samples
// big-endian). The result number is left in state->error; *out is null on
// failure, otherwise a malloc'd buffer of mirtpng_get_raw_size bytes.
void mirtpng_decode_generic(unsigned char** out, unsigned* w, unsigned* h, MirtPNGState* state,
                            const unsigned char* in, size_t insize);
// Inflates one zlib stream and appends the result to *out (malloc'd, may start
// null). w and h are those of the image; they only size the growth steps.
[[nodiscard]] unsigned mirtpng_zlib_decompress(unsigned char** out, size_t* outsize, const unsigned char* in,
                                               size_t insize, const MirtPNGDecompressSettings* settings, unsigned w,
                                               unsigned h);

// Adam7 pass geometry for an image of w x h at bpp bits per pixel: pass sizes,
// and the start of every pass in the filtered stream, in the padded passes and
// in the unpadded passes (entry 7 is the total).
extern const unsigned MIRTPNG_ADAM7_IX[7];
extern const unsigned MIRTPNG_ADAM7_IY[7];
extern const unsigned MIRTPNG_ADAM7_DX[7];
extern const unsigned MIRTPNG_ADAM7_DY[7];
void mirtpng_adam7_pass_values(unsigned passw[7], unsigned passh[7], uint64_t filter_passstart[8],
                               uint64_t padded_passstart[8], uint64_t passstart[8], unsigned w, unsigned h,
                               unsigned bpp);
// Reverses the filters of h scanlines of 1 + ceil(w * bpp / 8) bytes into rows
// of ceil(w * bpp / 8) bytes. 36 for a filter type above 4.
[[nodiscard]] unsigned mirtpng_unfilter(unsigned char* out, const unsigned char* in, unsigned w, unsigned h,
                                        unsigned bpp);
// Reverses one filtered scanline; precon is the row above (unfiltered) or null.
[[nodiscard]] unsigned mirtpng_unfilter_scanline(unsigned char* recon, const unsigned char* scanline,
                                                 const unsigned char* precon, size_t bytewidth, unsigned filter_type,
                                                 size_t length);
// Copies h rows of olinebits bits out of rows of ilinebits bits (padded to whole bytes).
void mirtpng_remove_padding_bits(unsigned char* out, const unsigned char* in, size_t olinebits, size_t ilinebits,
                                 unsigned h);
// Unfilters, deinterlaces and unpads the inflated data in into out (which
// holds mirtpng_get_raw_size bytes, zero-filled). in is overwritten; for a
// non-interlaced image out may be in itself.
[[nodiscard]] unsigned mirtpng_postprocess_scanlines(unsigned char* out, unsigned char* in, unsigned w, unsigned h,
                                                     const MirtPNGInfo* info_png);

// Decodes to a malloc'd buffer in info_raw's mode.
[[nodiscard]] unsigned mirtpng_decode(unsigned char** out, unsigned* w, unsigned* h, MirtPNGState* state,
                                      const unsigned char* in, size_t insize);
// Decodes with a temporary state to the given colour type and bit depth.
[[nodiscard]] unsigned mirtpng_decode_memory(unsigned char** out, unsigned* w, unsigned* h, const unsigned char* in,
                                             size_t insize, MirtPNGColorType colortype, unsigned bitdepth);
// Reads a whole file into a malloc'd buffer. 78 when it cannot be opened, sized or read.
[[nodiscard]] unsigned mirtpng_load_file(unsigned char** out, size_t* outsize, const char* filename);
// The codec reports failures by number only: the text of every number is "".
const char* mirtpng_error_text(unsigned code);

namespace mirtpng {
// Appends the pixels converted to state.info_raw to out; out is unchanged on error.
[[nodiscard]] unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h, State& state,
                              const std::vector<unsigned char>& in);
[[nodiscard]] unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h, State& state,
                              const unsigned char* in, size_t insize);
// With a temporary state, to the given colour type and bit depth.
[[nodiscard]] unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h,
                              const std::vector<unsigned char>& in, MirtPNGColorType colortype = LCT_RGBA,
                              unsigned bitdepth = 8);
// Reads a whole file; the buffer is empty when the file cannot be opened or sized.
void load_file(std::vector<unsigned char>& buffer, const std::string& filename);
} // namespace mirtpng

// ===========================================================================
// Encoder (palette ordering, filter strategies, encode) — separate block below.
// ===========================================================================

// Reorders the n RGBA entries of palette in place by order.method. pixels is
// the w x h 8-bit RGBA image being encoded (read by the adjacency methods
// only; may be null for the others). The result is always a permutation.
void mirtpng_order_palette(uint8_t* palette, size_t n, const uint8_t* pixels, unsigned w, unsigned h,
                           MirtPNGPaletteOrder order);

// Writes the n palette entries in adjacency-ring order to out_palette.
// mode: 0 left and upper neighbours, 1 upper only, 2 left only. Pixels whose
// colour is not in the palette are ignored.
void mirtpng_order_palette_by_adjacency(const uint8_t* pixels, const uint8_t* palette, unsigned n,
                                        uint8_t* out_palette, unsigned w, unsigned h, unsigned mode);

// Filters h rows of linebytes bytes (rows padded to whole bytes, mode the
// colour mode being written) into h scanlines of 1 + linebytes bytes, each
// filter type chosen by settings->filter_strategy. predict_sub_paeth lets the
// Sub and Paeth candidates recolour fully transparent pixels too.
// 31: no pixel size; 83: out of memory; 88: unknown strategy, or a
// predefined filter list that is missing or names a type above 4.
[[nodiscard]] unsigned mirtpng_filter(uint8_t* out, const uint8_t* in, unsigned w, unsigned h,
                                      const MirtPNGColorMode* mode, const MirtPNGEncoderSettings* settings,
                                      bool predict_sub_paeth);

// One scanline with filter type 0..4; prev is the unfiltered row above, or
// null for the first row of an image or pass.
void mirtpng_filter_scanline(uint8_t* out, const uint8_t* row, const uint8_t* prev, size_t linebytes,
                             size_t bytewidth, unsigned type);

// 8-bit RGBA rows only: gives every pixel with alpha 0 the colour that filter
// type (1..4) predicts for it, in place, left to right.
void mirtpng_predict_transparent(uint8_t* row, const uint8_t* prev, size_t length, unsigned type,
                                 bool predict_sub_paeth);

// Copies h rows of ilinebits bits into rows of olinebits bits (whole bytes),
// the extra bits zero.
void mirtpng_add_padding_bits(uint8_t* out, const uint8_t* in, size_t olinebits, size_t ilinebits, unsigned h);

// Pads, interlaces (Adam7 when info->interlace_method is 1) and filters the
// pixels, already in info->color, into a malloc'd buffer of scanlines.
[[nodiscard]] unsigned mirtpng_prepare_scanlines(uint8_t** out, size_t* outsize, const uint8_t* in, unsigned w,
                                                 unsigned h, const MirtPNGInfo* info,
                                                 const MirtPNGEncoderSettings* settings, bool predict_sub_paeth);

// Appends data as stored DEFLATE blocks of at most 65,535 bytes.
[[nodiscard]] unsigned mirtpng_deflate_stored(MirtPNGBuffer* out, const uint8_t* data, size_t size);
// The same for a plain malloc'd buffer (may start null with *outsize 0): the
// blocks are appended, *out and *outsize follow. On error they still describe
// a valid buffer that the caller frees.
[[nodiscard]] unsigned mirtpng_deflate_stored(unsigned char** out, size_t* outsize, const unsigned char* data,
                                              size_t size);

// Encodes w x h pixels in state->info_raw into a whole PNG file: a malloc'd
// buffer the caller frees. The result is also left in state->error. On any
// error *out is null and *outsize 0.
[[nodiscard]] unsigned mirtpng_encode(unsigned char** out, size_t* outsize, const unsigned char* image, unsigned w,
                                      unsigned h, MirtPNGState* state, MirtPNGPaletteOrder order);

namespace mirtpng {
// Appends the encoded PNG to out. 84 (state untouched) when in holds fewer
// bytes than w x h pixels in state.info_raw; on any error out is unchanged.
[[nodiscard]] unsigned encode(std::vector<unsigned char>& out, const std::vector<unsigned char>& in, unsigned w,
                              unsigned h, State& state, MirtPNGPaletteOrder order = MirtPNGPaletteOrder());
// The same without the size check: in must hold w x h pixels.
[[nodiscard]] unsigned encode(std::vector<unsigned char>& out, const unsigned char* in, unsigned w, unsigned h,
                              State& state, MirtPNGPaletteOrder order = MirtPNGPaletteOrder());
// Replaces the file with the buffer through the platform's safe replace;
// false when it could not be written (the file is then unchanged).
[[nodiscard]] bool save_file(const std::vector<unsigned char>& buffer, const std::string& filename);
// Replaces the file with the 8-byte PNG signature followed by the bytes
// [begin, end) (a chunk stream), through the same safe replace.
[[nodiscard]] bool save_file_with_signature(const unsigned char* begin, const unsigned char* end,
                                            const std::string& filename);
}  // namespace mirtpng
