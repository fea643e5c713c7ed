// fuzz-libs: mirtpng zdeflate
// Encodes arbitrary pixels under arbitrary encoder settings and decodes the
// result again: every encode that succeeds must give back the same picture
// (the colour of fully transparent pixels aside). Aborts on any difference.
//
// Input: byte 0 colour mode, 1 filter strategy, 2 palette order method,
// 3 order tuning, 4 flags (interlace, compressor, prediction, automatic
// choice), 5 width, 6 height, then the pixel bytes (repeated as needed).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mirtpng.h"
#include "zdeflate.h"

namespace {

// Pairs a colour type with a bit depth; the fuzzer picks one entry of kModes as data[0] %
// kModeCount, and the same pair serves as the raw mode.
struct Mode {
  MirtPNGColorType type;
  unsigned depth;
};
constexpr Mode kModes[] = {{LCT_RGBA, 8},    {LCT_RGBA, 16},       {LCT_RGB, 8},         {LCT_RGB, 16},
                           {LCT_GREY, 1},    {LCT_GREY, 2},        {LCT_GREY, 4},        {LCT_GREY, 8},
                           {LCT_GREY, 16},   {LCT_GREY_ALPHA, 8},  {LCT_GREY_ALPHA, 16}, {LCT_PALETTE, 1},
                           {LCT_PALETTE, 2}, {LCT_PALETTE, 4},     {LCT_PALETTE, 8}};
// The static_assert holds this count at 15, so a table edit can't change which input byte picks
// which mode without notice.
constexpr size_t kModeCount = sizeof(kModes) / sizeof(kModes[0]);
static_assert(kModeCount == 15, "mode table");

// Raw deflate (window -15, so no zlib header) at level 6 into one buffer sized by deflateBound, so
// a single Z_FINISH call must end the stream. On any failure it returns 83 with *out null; a
// failed malloc becomes Z_MEM_ERROR without calling deflate.
unsigned deflate_level6(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                        const MirtPNGCompressSettings*) {
  z_stream z{};
  if (deflateInit2_(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZDEFLATE_VERSION,
                    static_cast<int>(sizeof(z_stream))) != Z_OK)
    return 83;
  const uLong bound = deflateBound(&z, static_cast<uLong>(insize));
  *out = static_cast<unsigned char*>(std::malloc(bound));
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = static_cast<uInt>(insize);
  z.next_out = *out;
  z.avail_out = static_cast<uInt>(bound);
  const int rc = *out ? deflate(&z, Z_FINISH) : Z_MEM_ERROR;
  *outsize = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    std::free(*out);
    *out = nullptr;
    return 83;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes 0 to 6 are settings, so eight bytes leave at least one pixel byte and every later %
  // pixel_bytes has a nonzero divisor.
  if (size < 8) return 0;
  const Mode mode = kModes[data[0] % kModeCount];
  const unsigned strategy = data[1] % 15;  // 14 is an invalid strategy
  const uint8_t flags = data[4];
  // Each side runs from 1 to 40: data[5] = 45 gives 1 + 45 % 40 = 6.
  const unsigned w = 1 + data[5] % 40, h = 1 + data[6] % 40;
  const uint8_t* pixels = data + 7;
  const size_t pixel_bytes = size - 7;

  mirtpng::State state;
  state.info_raw.colortype = mode.type;
  state.info_raw.bitdepth = mode.depth;
  if (mode.type == LCT_PALETTE) {
    // From 1 up to 2^depth entries, each read as four wrapping bytes: depth 2 with pixels[0] = 7
    // gives 1 + 7 % 4 = 4 entries.
    const unsigned entries = 1 + pixels[0] % (1u << mode.depth);
    for (unsigned i = 0; i < entries; ++i) {
      auto at = [&](unsigned k) { return pixels[(4 * size_t{i} + k) % pixel_bytes]; };
      if (mirtpng_palette_add(&state.info_raw, at(0), at(1), at(2), at(3))) return 0;
    }
  }
  // Flag bit 3 clear leaves the PNG colour mode to the encoder. Set, it makes the PNG mode an
  // exact copy of the raw mode, palette included.
  const bool automatic = (flags & 8) == 0;
  state.encoder.auto_convert = automatic ? 1 : 0;
  if (!automatic && mirtpng_color_mode_copy(&state.info_png.color, &state.info_raw)) return 0;
  state.info_png.interlace_method = flags & 1;
  state.encoder.zlibsettings.btype = (flags & 2) ? 2 : 0;
  state.encoder.zlibsettings.custom_deflate = deflate_level6;
  state.encoder.predict_transparent = (flags & 4) ? 0 : 1;
  state.encoder.filter_strategy = strategy;
  // One filter type from 0 to 4 per row. The encoder is given only the pointer, so the vector must
  // live until encode returns.
  std::vector<uint8_t> predefined(h);
  for (unsigned y = 0; y < h; ++y) predefined[y] = pixels[y % pixel_bytes] % 5;
  state.encoder.predefined_filters = predefined.data();
  MirtPNGPaletteOrder order;
  // Method from byte 2 (0 to 15); byte 3 gives index_keys (bit 0), descending (bit 1) and variant
  // (bits 2 and 3).
  order.method = data[2] % 16;
  order.index_keys = data[3] & 1;
  order.descending = (data[3] >> 1) & 1;
  order.variant = (data[3] >> 2) & 3;

  // The image: the input bytes repeated; palette indices kept in range so
  // that the picture is defined.
  std::vector<uint8_t> image(static_cast<size_t>(mirtpng_get_raw_size(w, h, &state.info_raw)));
  for (size_t i = 0; i < image.size(); ++i) image[i] = pixels[i % pixel_bytes];
  if (mode.type == LCT_PALETTE) {
    const unsigned entries = static_cast<unsigned>(state.info_raw.palettesize);
    // Pixels are treated as one MSB-first bit stream. For depth 2, per_byte is 4 and mask 3, so
    // pixel 5 sits in byte 1 at shift 8 - 2 * 2 = 4. An index of 3 with 2 entries becomes 1.
    const unsigned per_byte = 8 / mode.depth, mask = (1u << mode.depth) - 1;
    for (size_t i = 0; i < size_t{w} * h; ++i) {
      uint8_t& byte = image[i / per_byte];
      const unsigned shift = 8 - mode.depth * (1 + static_cast<unsigned>(i % per_byte));
      const unsigned index = ((byte >> shift) & mask) % entries;
      byte = static_cast<uint8_t>((byte & ~(mask << shift)) | (index << shift));
    }
  }

  std::vector<uint8_t> png;
  const unsigned error = mirtpng::encode(png, image, w, h, state, order);
  // Strategy 14 must fail with exactly 88 and leave png empty. Any other result aborts.
  if (strategy == 14) {
    if (error != 88 || !png.empty()) std::abort();
    return 0;
  }
  // Any other setting must encode, so an error aborts with its code printed.
  if (error) {
    std::fprintf(stderr, "encode failed with %u\n", error);
    std::abort();
  }

  std::vector<uint8_t> want(size_t{4} * w * h), got;
  MirtPNGColorMode rgba8;
  // The expected picture: the raw image converted into rgba8's mode, four bytes per pixel.
  mirtpng_convert(want.data(), image.data(), &rgba8, &state.info_raw, w, h);
  unsigned dw = 0, dh = 0;
  // The PNG is decoded to 8-bit RGBA. A failure or a size other than the one encoded aborts.
  if (mirtpng::decode(got, dw, dh, png, LCT_RGBA, 8) != 0 || dw != w || dh != h || got.size() != want.size())
    std::abort();
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    const uint8_t* a = &got[4 * i];
    const uint8_t* b = &want[4 * i];
    // Where the expected alpha is 0, only a decoded alpha of 0 is required. Otherwise all four
    // bytes must match.
    if (b[3] == 0 ? a[3] != 0 : std::memcmp(a, b, 4) != 0) {
      std::fprintf(stderr, "pixel %zu differs\n", i);
      std::abort();
    }
  }
  return 0;
}
