// The encoder: colour mode choice, palette order, scanline preparation with
// Adam7, the zlib-framed single IDAT and the chunk order of a written PNG.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <zlib.h>

#include "mirtpng.h"
#include "memory_failures.h"

namespace {

constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// Largest chunk data length a PNG may hold.
constexpr uint64_t kMaxChunkLength = 0x7FFFFFFF;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Owns a copy of an information record for the length of one encode.
struct InfoCopy {
  MirtPNGInfo info;
  ~InfoCopy() { mirtpng_info_cleanup(&info); }
};

struct Buffer {
  MirtPNGBuffer b;
  ~Buffer() { mirtpng_buffer_cleanup(&b); }
};

bool is_adjacency(uint32_t method) {
  return method == LPO_ADJACENCY || method == LPO_ADJACENCY_ABOVE || method == LPO_ADJACENCY_LEFT;
}

// Adjacency orders read the image, and every fully transparent pixel should
// map to one entry: entry 0, when it is the transparent one, takes a colour
// next to entry 1's and every transparent pixel takes that colour too. When
// that colour is already another entry's, entry 0 keeps its own, so the
// palette never holds the same value twice. rgba is the encoder's own copy.
void prepare_for_adjacency(MirtPNGColorMode* mode, uint8_t* rgba, size_t pixels) {
  uint8_t* pal = mode->palette;
  const size_t n = static_cast<size_t>(mode->palettesize);
  if (n < 2 || pal[3] != 0) return;
  uint8_t rgb[3];
  for (int c = 0; c < 3; ++c) rgb[c] = pal[4 + c] == 0 ? 0 : static_cast<uint8_t>(pal[4 + c] - 1);
  bool taken = false;
  for (size_t i = 1; i < n; ++i)
    if (pal[4 * i] == rgb[0] && pal[4 * i + 1] == rgb[1] && pal[4 * i + 2] == rgb[2] && pal[4 * i + 3] == 0)
      taken = true;
  if (!taken) std::memcpy(pal, rgb, 3);
  for (size_t i = 0; i < pixels; ++i)
    if (rgba[4 * i + 3] == 0) std::memcpy(rgba + 4 * i, pal, 3);
}

// Copies the bits of one pixel from in (pixel index i) to out (pixel index j),
// both packed most significant bit first.
void copy_bits(uint8_t* out, size_t j, const uint8_t* in, size_t i, unsigned bpp) {
  for (unsigned b = 0; b < bpp; ++b) {
    const size_t ib = i * bpp + b, ob = j * bpp + b;
    const unsigned bit = (in[ib >> 3] >> (7 - (ib & 7))) & 1u;
    if (bit) out[ob >> 3] |= static_cast<uint8_t>(1u << (7 - (ob & 7)));
  }
}

uint64_t scanlines_size(unsigned w, unsigned h, unsigned bpp) {
  return uint64_t{h} * (1 + (uint64_t{w} * bpp + 7) / 8);
}

}  // namespace

void mirtpng_add_padding_bits(uint8_t* out, const uint8_t* in, size_t olinebits, size_t ilinebits, unsigned h) {
  const size_t obytes = (olinebits + 7) / 8;
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = out + y * obytes;
    std::memset(row, 0, obytes);
    for (size_t x = 0; x < ilinebits; ++x) {
      const size_t ib = y * ilinebits + x;
      if ((in[ib >> 3] >> (7 - (ib & 7))) & 1u) row[x >> 3] |= static_cast<uint8_t>(1u << (7 - (x & 7)));
    }
  }
}

unsigned mirtpng_prepare_scanlines(uint8_t** out, size_t* outsize, const uint8_t* in, unsigned w, unsigned h,
                                   const MirtPNGInfo* info, const MirtPNGEncoderSettings* settings,
                                   bool predict_sub_paeth) {
  *out = nullptr;
  *outsize = 0;
  const unsigned bpp = mirtpng_get_bpp(&info->color);
  if (bpp == 0) return 31;
  uint8_t* data = nullptr;  // freed here on every failure, an exception included
  try {
    if (info->interlace_method == 0) {
      const uint64_t size = scanlines_size(w, h, bpp);
      if (size > UINT32_MAX) return 77;
      data = static_cast<uint8_t*>(noting_malloc(size ? size : 1));
      if (!data) return 83;
      unsigned error;
      const uint64_t linebits = uint64_t{w} * bpp;
      if (bpp < 8 && linebits % 8 != 0) {
        std::vector<uint8_t> padded(static_cast<size_t>(uint64_t{h} * ((linebits + 7) / 8)));
        mirtpng_add_padding_bits(padded.data(), in, static_cast<size_t>(linebits + 7) / 8 * 8,
                                 static_cast<size_t>(linebits), h);
        error = mirtpng_filter(data, padded.data(), w, h, &info->color, settings, predict_sub_paeth);
      } else {
        error = mirtpng_filter(data, in, w, h, &info->color, settings, predict_sub_paeth);
      }
      if (error) {
        std::free(data);
        return error;
      }
      *out = data;
      *outsize = static_cast<size_t>(size);
      return 0;
    }

    unsigned passw[7], passh[7];
    uint64_t filter_passstart[8], padded_passstart[8], passstart[8];
    mirtpng_adam7_pass_values(passw, passh, filter_passstart, padded_passstart, passstart, w, h, bpp);
    const uint64_t total = filter_passstart[7];
    if (total > UINT32_MAX) return 77;
    data = static_cast<uint8_t*>(noting_malloc(total ? total : 1));
    if (!data) return 83;
    std::vector<uint8_t> pass;
    for (int p = 0; p < 7; ++p) {
      if (passw[p] == 0) continue;
      const size_t linebytes = static_cast<size_t>((uint64_t{passw[p]} * bpp + 7) / 8);
      pass.assign(linebytes * passh[p], 0);
      const unsigned ix = MIRTPNG_ADAM7_IX[p], iy = MIRTPNG_ADAM7_IY[p];
      const unsigned dx = MIRTPNG_ADAM7_DX[p], dy = MIRTPNG_ADAM7_DY[p];
      const size_t bytes = bpp / 8;
      for (size_t y = 0; y < passh[p]; ++y) {
        for (size_t x = 0; x < passw[p]; ++x) {
          const size_t src = (iy + y * dy) * size_t{w} + ix + x * dx;
          if (bpp >= 8) {
            std::memcpy(pass.data() + y * linebytes + x * bytes, in + src * bytes, bytes);
          } else {
            // Each pass row starts on a byte boundary.
            copy_bits(pass.data() + y * linebytes, x, in, src, bpp);
          }
        }
      }
      const unsigned error = mirtpng_filter(data + filter_passstart[p], pass.data(), passw[p], passh[p],
                                            &info->color, settings, predict_sub_paeth);
      if (error) {
        std::free(data);
        return error;
      }
    }
    *out = data;
    *outsize = static_cast<size_t>(total);
    return 0;
  } catch (const std::bad_alloc&) {
    std::free(data);
    return 83;
  }
}

unsigned mirtpng_deflate_stored(MirtPNGBuffer* out, const uint8_t* data, size_t size) {
  // An empty input still needs one (empty, final) block to be a stream.
  const size_t blocks = size == 0 ? 1 : (size + 65534) / 65535;
  const size_t needed = out->size + size + 5 * blocks;
  if (needed < out->size) return 77;
  if (needed > out->allocsize) {
    uint8_t* grown = static_cast<uint8_t*>(noting_realloc(out->data, needed));
    if (!grown) return 83;
    out->data = grown;
    out->allocsize = needed;
  }
  size_t pos = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t len = std::min<size_t>(65535, size - pos);
    uint8_t* p = out->data + out->size;
    p[0] = b + 1 == blocks ? 1 : 0;
    p[1] = static_cast<uint8_t>(len);
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(~len);
    p[4] = static_cast<uint8_t>(~len >> 8);
    if (len) std::memcpy(p + 5, data + pos, len);
    out->size += 5 + len;
    pos += len;
  }
  return 0;
}

unsigned mirtpng_deflate_stored(unsigned char** out, size_t* outsize, const unsigned char* data, size_t size) {
  // The buffer is exactly full, so the first append reallocates it (or leaves it as it was on failure).
  MirtPNGBuffer buffer{*out, *outsize, *outsize};
  const unsigned error = mirtpng_deflate_stored(&buffer, data, size);
  *out = buffer.data;
  *outsize = buffer.size;
  return error;
}

namespace {

// The whole zlib stream: fixed header, raw DEFLATE data, Adler-32.
unsigned zlib_stream(MirtPNGBuffer* out, const uint8_t* data, size_t size, MirtPNGCompressSettings* settings) {
  const uint8_t header[2] = {0x78, 0xDA};
  for (uint8_t c : header)
    if (unsigned e = mirtpng_buffer_push_back(out, c)) return e;
  if (settings->btype == 0) {
    if (unsigned e = mirtpng_deflate_stored(out, data, size)) return e;
  } else {
    unsigned char* deflated = nullptr;
    size_t deflated_size = 0;
    if (unsigned e = settings->custom_deflate(&deflated, &deflated_size, data, size, settings)) return e;
    // A compressor that claims success must hand back its data.
    if (!deflated || deflated_size == 0) {
      std::free(deflated);
      return 83;
    }
    const size_t needed = out->size + deflated_size;
    if (needed < out->size) {
      std::free(deflated);
      return 77;
    }
    if (needed > out->allocsize) {
      uint8_t* grown = static_cast<uint8_t*>(noting_realloc(out->data, needed));
      if (!grown) {
        std::free(deflated);
        return 83;
      }
      out->data = grown;
      out->allocsize = needed;
    }
    if (deflated_size) std::memcpy(out->data + out->size, deflated, deflated_size);
    out->size = needed;
    std::free(deflated);
  }
  // zlib's adler32 takes 32-bit lengths; feed it in pieces.
  uLong adler = adler32(0L, Z_NULL, 0);
  for (size_t pos = 0; pos < size;) {
    const size_t n = std::min<size_t>(size - pos, 1u << 30);
    adler = adler32(adler, data + pos, static_cast<uInt>(n));
    pos += n;
  }
  for (int i = 3; i >= 0; --i)
    if (unsigned e = mirtpng_buffer_push_back(out, static_cast<uint8_t>(adler >> (8 * i)))) return e;
  return 0;
}

unsigned write_chunks(MirtPNGBuffer* out, const MirtPNGInfo& info, unsigned w, unsigned h,
                      const uint8_t* filtered, size_t filtered_size, MirtPNGState* state) {
  const MirtPNGColorMode& color = info.color;
  const bool force_palette = state->encoder.force_palette != 0;
  for (uint8_t c : kSignature)
    if (unsigned e = mirtpng_buffer_push_back(out, c)) return e;

  uint8_t ihdr[13];
  put32(ihdr, w);
  put32(ihdr + 4, h);
  ihdr[8] = static_cast<uint8_t>(color.bitdepth);
  ihdr[9] = static_cast<uint8_t>(color.colortype);
  ihdr[10] = 0;
  ihdr[11] = 0;
  ihdr[12] = static_cast<uint8_t>(info.interlace_method);
  if (unsigned e = mirtpng_chunk_create(out, 13, "IHDR", ihdr)) return e;
  if (info.unknown_chunks_data[0])
    if (unsigned e = mirtpng_append_chunks(out, info.unknown_chunks_data[0], info.unknown_chunks_size[0])) return e;

  uint8_t bkgd[6];
  put16(bkgd, info.background_r);
  put16(bkgd + 2, info.background_g);
  put16(bkgd + 4, info.background_b);
  switch (color.colortype) {
    case LCT_PALETTE: {
      if (unsigned e = mirtpng_add_plte_chunk(out, &color)) return e;
      if (mirtpng_has_palette_alpha(&color))
        if (unsigned e = mirtpng_add_trns_chunk(out, &color)) return e;
      if (info.background_defined) {
        const uint8_t index = static_cast<uint8_t>(info.background_r);
        if (unsigned e = mirtpng_chunk_create(out, 1, "bKGD", &index)) return e;
      }
      break;
    }
    case LCT_GREY:
    case LCT_GREY_ALPHA:
      if (color.colortype == LCT_GREY && color.key_defined)
        if (unsigned e = mirtpng_add_trns_chunk(out, &color)) return e;
      if (info.background_defined)
        if (unsigned e = mirtpng_chunk_create(out, 2, "bKGD", bkgd)) return e;
      break;
    default:  // RGB and RGBA
      if (force_palette)
        if (unsigned e = mirtpng_add_plte_chunk(out, &color)) return e;
      if (color.colortype == LCT_RGB && color.key_defined)
        if (unsigned e = mirtpng_add_trns_chunk(out, &color)) return e;
      if (info.background_defined)
        if (unsigned e = mirtpng_chunk_create(out, 6, "bKGD", bkgd)) return e;
      break;
  }
  if (info.unknown_chunks_data[1])
    if (unsigned e = mirtpng_append_chunks(out, info.unknown_chunks_data[1], info.unknown_chunks_size[1])) return e;

  Buffer idat;
  if (unsigned e = zlib_stream(&idat.b, filtered, filtered_size, &state->encoder.zlibsettings)) return e;
  // One IDAT holds the whole stream, so it must fit one chunk.
  if (idat.b.size > kMaxChunkLength) return 77;
  if (unsigned e = mirtpng_chunk_create(out, idat.b.size, "IDAT", idat.b.data)) return e;

  if (info.unknown_chunks_data[2])
    if (unsigned e = mirtpng_append_chunks(out, info.unknown_chunks_data[2], info.unknown_chunks_size[2])) return e;
  return mirtpng_chunk_create(out, 0, "IEND", nullptr);
}

unsigned encode_into(MirtPNGBuffer* out, const uint8_t* image, unsigned w, unsigned h, MirtPNGState* state,
                     MirtPNGPaletteOrder order) {
  // A PNG has no empty images and no dimension above 2^31 - 1.
  if (w == 0 || h == 0) return 93;
  if (w > kMaxChunkLength || h > kMaxChunkLength) return 92;
  // The caller's mode is checked first: nothing may read pixels in a mode
  // that has no defined layout.
  if (unsigned e = mirtpng_check_color_type(state->info_raw.colortype, state->info_raw.bitdepth)) return e;

  const MirtPNGEncoderSettings& settings = state->encoder;
  InfoCopy copy;
  if (unsigned e = mirtpng_info_copy(&copy.info, &state->info_png)) return e;
  MirtPNGColorMode& mode = copy.info.color;
  if ((mode.colortype == LCT_PALETTE || settings.force_palette) && (mode.palettesize == 0 || mode.palettesize > 256))
    return 68;
  if (settings.zlibsettings.btype > 2) return 61;
  // Compressed blocks need a compressor; there is none to fall back on.
  if (settings.zlibsettings.btype != 0 && !settings.zlibsettings.custom_deflate) return 61;
  if (copy.info.interlace_method > 1) return 71;

  const bool choose = settings.auto_convert && !settings.force_palette;
  if (choose)
    if (unsigned e = mirtpng_auto_choose_color(&mode, image, w, h, &state->info_raw, settings.color_types)) return e;
  if (unsigned e = mirtpng_check_color_type(mode.colortype, mode.bitdepth)) return e;

  // The adjacency orders need the image as RGBA, in a copy of the encoder's
  // own, from which the index data are then built.
  std::vector<uint8_t> rgba;
  const size_t pixels = size_t{w} * h;
  const bool order_palette = (choose || settings.force_palette) && mode.colortype == LCT_PALETTE;
  if (order_palette && order.method != LPO_KEEP) {
    if (mode.palettesize > 256) return 68;
    if (is_adjacency(order.method)) {
      MirtPNGColorMode rgba8;
      rgba.resize(4 * pixels);
      mirtpng_convert(rgba.data(), image, &rgba8, &state->info_raw, w, h);
      // Only where the colours under transparent pixels are free to change.
      if (settings.predict_transparent) prepare_for_adjacency(&mode, rgba.data(), pixels);
    }
    mirtpng_order_palette(mode.palette, static_cast<size_t>(mode.palettesize), rgba.empty() ? image : rgba.data(), w,
                          h, order);
  }
  if (choose || settings.force_palette)
    if (unsigned e = mirtpng_color_mode_copy(&state->info_encoded, &mode)) return e;

  const bool predict_sub_paeth = state->info_encoded.colortype == LCT_GREY_ALPHA;

  const uint8_t* pixels_to_write = image;
  std::vector<uint8_t> converted;
  if (!rgba.empty()) {
    MirtPNGColorMode rgba8;
    converted.resize(static_cast<size_t>(mirtpng_get_raw_size(w, h, &mode)));
    mirtpng_convert(converted.data(), rgba.data(), &mode, &rgba8, w, h);
    pixels_to_write = converted.data();
  } else if (!mirtpng_color_mode_equal(&state->info_raw, &mode)) {
    converted.resize(static_cast<size_t>(mirtpng_get_raw_size(w, h, &mode)));
    mirtpng_convert(converted.data(), image, &mode, &state->info_raw, w, h);
    pixels_to_write = converted.data();
  }

  uint8_t* filtered = nullptr;
  size_t filtered_size = 0;
  if (unsigned e = mirtpng_prepare_scanlines(&filtered, &filtered_size, pixels_to_write, w, h, &copy.info, &settings,
                                             predict_sub_paeth))
    return e;
  const unsigned error = write_chunks(out, copy.info, w, h, filtered, filtered_size, state);
  std::free(filtered);
  return error;
}

}  // namespace

unsigned mirtpng_encode(unsigned char** out, size_t* outsize, const unsigned char* image, unsigned w, unsigned h,
                        MirtPNGState* state, MirtPNGPaletteOrder order) {
  *out = nullptr;
  *outsize = 0;
  state->error = 0;
  MirtPNGBuffer buffer;
  unsigned error;
  try {
    error = encode_into(&buffer, image, w, h, state, order);
  } catch (const std::bad_alloc&) {
    error = 83;
  }
  if (error) {
    // A failed encode hands back nothing: no partial stream can be mistaken
    // for a result.
    mirtpng_buffer_cleanup(&buffer);
  } else {
    *out = buffer.data;
    *outsize = buffer.size;
  }
  state->error = error;
  return error;
}

namespace mirtpng {

unsigned encode(std::vector<unsigned char>& out, const unsigned char* in, unsigned w, unsigned h, State& state,
                MirtPNGPaletteOrder order) {
  unsigned char* buffer = nullptr;
  size_t size = 0;
  const unsigned error = mirtpng_encode(&buffer, &size, in, w, h, &state, order);
  if (!error) {
    try {
      out.insert(out.end(), buffer, buffer + size);
    } catch (const std::bad_alloc&) {
      std::free(buffer);
      state.error = 83;
      return 83;
    }
  }
  std::free(buffer);
  return error;
}

unsigned encode(std::vector<unsigned char>& out, const std::vector<unsigned char>& in, unsigned w, unsigned h,
                State& state, MirtPNGPaletteOrder order) {
  if (state.info_raw.colortype <= 6 && in.size() < mirtpng_get_raw_size(w, h, &state.info_raw)) return 84;
  return encode(out, in.data(), w, h, state, order);
}

}  // namespace mirtpng
