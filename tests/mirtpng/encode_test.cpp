// Encoder round trips judged by libpng, and the structure of what is written.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "mirtpng.h"
#include "png_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// libpng as the oracle: every image decoded to 16-bit RGBA.

struct Rgba16 {
  uint16_t r, g, b, a;
  bool operator==(const Rgba16& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// Asks libpng for 16-bit RGBA and unpacks each 8-byte pixel as four big-endian samples; a 23 x 13
// image must come back as exactly 299 pixels, or 2392 bytes. It returns false if libpng refuses
// the file or reports other dimensions.
bool decode(const Bytes& png, unsigned w, unsigned h, std::vector<Rgba16>* out) {
  Bytes raw;
  unsigned dw = 0, dh = 0;
  if (!oracle::read_rgba(png, 16, raw, dw, dh)) return false;
  // A size mismatch counts as failure rather than reading short, so the unpacking loop below never
  // runs past raw.
  if (dw != w || dh != h || raw.size() != size_t{w} * h * 8) return false;
  out->resize(size_t{w} * h);
  for (size_t i = 0; i < out->size(); ++i) {
    const uint8_t* p = raw.data() + 8 * i;
    (*out)[i] = Rgba16{uint16_t(p[0] << 8 | p[1]), uint16_t(p[2] << 8 | p[3]), uint16_t(p[4] << 8 | p[5]),
                       uint16_t(p[6] << 8 | p[7])};
  }
  return true;
}

// Compares pixel by pixel; the colour of a fully transparent pixel is free.
::testing::AssertionResult same_picture(const std::vector<Rgba16>& got, const std::vector<Rgba16>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "pixel count";
  for (size_t i = 0; i < got.size(); ++i) {
    // Where the expected alpha is 0, only the alpha is compared, because the encoder may store any
    // colour for a clear pixel. Otherwise all four samples must match exactly.
    const bool ok = want[i].a == 0 ? got[i].a == 0 : got[i] == want[i];
    if (!ok)
      return ::testing::AssertionFailure() << "pixel " << i << ": got " << got[i].r << "," << got[i].g << ","
                                           << got[i].b << "," << got[i].a << " want " << want[i].r << ","
                                           << want[i].g << "," << want[i].b << "," << want[i].a;
  }
  return ::testing::AssertionSuccess();
}

// Turns 8-bit RGBA into the oracle's 16-bit form. Multiplying by 257 repeats the byte, so 0x80
// becomes 0x8080 (32896) and 255 becomes 65535, which is how libpng widens samples.
std::vector<Rgba16> widen(const Bytes& rgba8) {
  std::vector<Rgba16> out(rgba8.size() / 4);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = Rgba16{uint16_t(rgba8[4 * i] * 257), uint16_t(rgba8[4 * i + 1] * 257), uint16_t(rgba8[4 * i + 2] * 257),
                    uint16_t(rgba8[4 * i + 3] * 257)};
  return out;
}

// ---------------------------------------------------------------------------
// Structure of a written file.

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// One parsed chunk: its four-letter type and its data, without the length and CRC fields.
struct Chunk {
  std::string type;
  Bytes data;
};

::testing::AssertionResult parse_chunks(const Bytes& png, std::vector<Chunk>* chunks) {
  // The fixed eight-byte PNG signature that every file must start with.
  static const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (png.size() < 8 || std::memcmp(png.data(), sig, 8) != 0) return ::testing::AssertionFailure() << "signature";
  size_t pos = 8;
  while (pos < png.size()) {
    // Each chunk takes 12 bytes besides its data: a 4-byte length, a 4-byte type and a 4-byte CRC.
    if (png.size() - pos < 12) return ::testing::AssertionFailure() << "truncated chunk at " << pos;
    const uint32_t len = be32(&png[pos]);
    // Written as a subtraction so that a huge declared length cannot overflow pos + 12 + len.
    if (png.size() - pos - 12 < len) return ::testing::AssertionFailure() << "chunk beyond end at " << pos;
    // The CRC covers the type and the data, which is len + 4 bytes starting after the length
    // field.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, &png[pos + 4], len + 4));
    if (crc != be32(&png[pos + 8 + len])) return ::testing::AssertionFailure() << "bad CRC at " << pos;
    chunks->push_back(Chunk{std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                            Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + len)});
    pos += 12 + size_t{len};
    // IEND must end the file. Bytes after it fail here; chunks that follow other chunks are caught
    // later by the order check in well_formed.
    if (chunks->back().type == "IEND" && pos != png.size())
      return ::testing::AssertionFailure() << "bytes after IEND";
  }
  return ::testing::AssertionSuccess();
}

// Signature, IHDR, PLTE/tRNS/bKGD in order, exactly one IDAT holding a zlib
// stream with header 78 DA and a right Adler-32, IEND last.
::testing::AssertionResult well_formed(const Bytes& png) {
  // Beyond the chunk-level checks, this fixes the whole chunk sequence and checks the single IDAT
  // payload as a zlib stream.
  std::vector<Chunk> chunks;
  auto parsed = parse_chunks(png, &chunks);
  if (!parsed) return parsed;
  std::string order;
  for (const Chunk& c : chunks) order += c.type + " ";
  // Each whole sequence is listed with a trailing space, matching how order is built. This also
  // ensures exactly one IDAT is present.
  const std::vector<std::string> allowed = {"IHDR IDAT IEND ",           "IHDR PLTE IDAT IEND ",
                                            "IHDR PLTE tRNS IDAT IEND ", "IHDR tRNS IDAT IEND ",
                                            "IHDR PLTE tRNS bKGD IDAT IEND ", "IHDR bKGD IDAT IEND ",
                                            "IHDR tRNS bKGD IDAT IEND ", "IHDR PLTE bKGD IDAT IEND "};
  if (std::find(allowed.begin(), allowed.end(), order) == allowed.end())
    return ::testing::AssertionFailure() << "chunk order " << order;
  // The order check has already guaranteed one IDAT, so idat is set before it is dereferenced.
  const Bytes* idat = nullptr;
  for (const Chunk& c : chunks)
    if (c.type == "IDAT") idat = &c.data;
  // Six bytes is the smallest possible payload: the two header bytes plus the four-byte Adler-32
  // trailer.
  if (idat->size() < 6 || (*idat)[0] != 0x78 || (*idat)[1] != 0xDA)
    return ::testing::AssertionFailure() << "zlib header";
  // Inflate the raw data and check the trailing Adler-32 independently.
  z_stream z{};
  // A negative window size makes zlib read raw DEFLATE. The header and trailer are skipped by hand
  // so that each is checked separately from the compressed data.
  if (inflateInit2(&z, -15) != Z_OK) return ::testing::AssertionFailure() << "inflateInit";
  Bytes raw(1 << 16);
  Bytes all;
  z.next_in = const_cast<uint8_t*>(idat->data() + 2);
  // Leaves out the two header bytes and the four trailer bytes.
  z.avail_in = static_cast<uInt>(idat->size() - 6);
  int rc;
  // Inflates through a 64 KiB window and appends each filled part to all, until inflate stops
  // returning Z_OK.
  do {
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size());
    rc = inflate(&z, Z_NO_FLUSH);
    all.insert(all.end(), raw.data(), raw.data() + (raw.size() - z.avail_out));
  } while (rc == Z_OK);
  // The stream must reach its end and consume every input byte. Data left over would mean the
  // DEFLATE stream ends before the trailer.
  const bool ended = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!ended) return ::testing::AssertionFailure() << "DEFLATE data do not end exactly before the Adler-32";
  // Adler-32 starts from 1; the trailer holds it big-endian.
  const uint32_t adler = static_cast<uint32_t>(adler32(1, all.data(), static_cast<uInt>(all.size())));
  if (adler != be32(idat->data() + idat->size() - 4)) return ::testing::AssertionFailure() << "Adler-32";
  return ::testing::AssertionSuccess();
}

// Parses a file that is expected to be valid. A parse failure is recorded as a non-fatal test
// failure and the chunks read so far are returned.
std::vector<Chunk> chunks_of(const Bytes& png) {
  std::vector<Chunk> c;
  EXPECT_TRUE(parse_chunks(png, &c));
  return c;
}

// Returns the first chunk of that type, or nullptr if there is none.
const Chunk* find_chunk(const std::vector<Chunk>& chunks, const char* type) {
  for (const Chunk& c : chunks)
    if (c.type == type) return &c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// A compressor of the test's own: stored blocks of 7 bytes, so the callback
// path is judged independently of the codec's stored-block writer.

unsigned small_stored_blocks(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirtPNGCompressSettings*) {
  // One block per 7 input bytes, rounded up, with at least one block so that empty input still
  // yields a final empty block. For 15 bytes that is 3 blocks of 7, 7 and 1, so 15 + 5 * 3 = 30
  // output bytes.
  const size_t blocks = insize == 0 ? 1 : (insize + 6) / 7;
  *out = static_cast<unsigned char*>(std::malloc(insize + 5 * blocks));
  // On allocation failure this returns 83 and sets no size.
  if (!*out) return 83;
  size_t o = 0;
  for (size_t b = 0, pos = 0; b < blocks; ++b) {
    // Every block but the last is full; the last takes what remains.
    const size_t len = std::min<size_t>(7, insize - pos);
    (*out)[o++] = b + 1 == blocks;
    (*out)[o++] = static_cast<uint8_t>(len);
    (*out)[o++] = 0;
    (*out)[o++] = static_cast<uint8_t>(~len);
    (*out)[o++] = 0xFF;
    // The block header is BFINAL in the low bit with type 00 (stored), then LEN and NLEN, both
    // little-endian. Because LEN is at most 7, its high byte is 0 and NLEN's high byte is 0xFF.
    std::memcpy(*out + o, in + pos, len);
    o += len;
    pos += len;
  }
  *outsize = o;
  return 0;
}

// Fails on every call. ErrorsLeaveNoOutput expects the encoder to return this same 4242 unchanged.
unsigned failing_deflate(unsigned char**, size_t*, const unsigned char*, size_t, const MirtPNGCompressSettings*) {
  return 4242;
}

// ---------------------------------------------------------------------------
// Test images (8-bit RGBA).

struct Image {
  // Name used to find the image and to label failures.
  const char* name;
  unsigned w, h;
  Bytes rgba;
};

// Fills a w x h image from a pixel function that returns 0xRRGGBBAA. The bytes are stored in R, G,
// B, A order. Seeding the generator makes each image identical on every run.
Image make_image(const char* name, unsigned w, unsigned h, uint32_t seed,
                 uint32_t (*pixel)(unsigned x, unsigned y, std::mt19937& rng)) {
  std::mt19937 rng(seed);
  Image img{name, w, h, Bytes(4 * size_t{w} * h)};
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      const uint32_t v = pixel(x, y, rng);
      uint8_t* p = &img.rgba[4 * (size_t{y} * w + x)];
      p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
    }
  return img;
}

std::vector<Image> test_images() {
  std::vector<Image> v;
  // Noise in red and an alpha that varies per pixel give a truecolour image with full alpha.
  // ChosenModes expects colour type 6 at depth 8.
  v.push_back(make_image("translucent photo", 23, 13, 1, [](unsigned x, unsigned y, std::mt19937& r) -> uint32_t {
    return uint32_t((x * 11 + (r() & 7)) << 24 | (y * 19) << 16 | ((x ^ y) * 7) << 8 | ((x * y * 5 + 3) & 0xFF));
  }));
  // Every pixel is opaque and red and green carry noise, so the expected choice is RGB without
  // tRNS.
  v.push_back(make_image("opaque photo", 23, 13, 2, [](unsigned x, unsigned y, std::mt19937& r) -> uint32_t {
    return uint32_t((x * 11) << 24 | (y * 19 + (r() & 3)) << 16 | ((x + y) * 7) << 8 | 0xFF);
  }));
  // Every pixel with (x + y) % 5 == 0 is the one clear colour 0x10203000, and all others are
  // opaque. ChosenModes expects RGB with a 6-byte colour-key tRNS.
  v.push_back(make_image("one transparent colour", 23, 13, 3, [](unsigned x, unsigned y, std::mt19937&) -> uint32_t {
    return (x + y) % 5 == 0 ? 0x10203000u : uint32_t((x * 11) << 24 | (y * 19) << 16 | (x * y) << 8 | 0xFF);
  }));
  // Red, green and blue are equal. The alpha is forced odd, so it is never 0 and every pixel's
  // colour is compared.
  v.push_back(make_image("grey with alpha", 23, 13, 4, [](unsigned x, unsigned y, std::mt19937& r) -> uint32_t {
    const uint32_t g = (x * 9 + y) & 0xFF;
    return g << 24 | g << 16 | g << 8 | ((r() & 0xFF) | 1);
  }));
  // Only opaque red and opaque blue occur, so a 1-bit palette is expected.
  v.push_back(make_image("two colours", 11, 9, 5, [](unsigned x, unsigned y, std::mt19937&) -> uint32_t {
    return (x * y) % 3 ? 0xFF0000FFu : 0x0000FFFFu;
  }));
  // Three colours, one fully clear and one with alpha 0x44. A 2-bit palette with two tRNS bytes is
  // expected.
  v.push_back(make_image("three colours, one clear", 7, 5, 6, [](unsigned x, unsigned y, std::mt19937&) -> uint32_t {
    const uint32_t c[3] = {0x11223344u, 0x55667700u, 0xFFFFFFFFu};
    return c[(x + 2 * y) % 3];
  }));
  // Red takes the ten values 0, 25, ..., 225, with green 0x80, blue 0 and full alpha. Ten entries
  // need a 4-bit palette.
  v.push_back(make_image("ten colours", 13, 7, 7, [](unsigned x, unsigned y, std::mt19937&) -> uint32_t {
    return uint32_t(((x + y * 3) % 10) * 25) << 24 | 0x8000FF;
  }));
  v.push_back(make_image("many colours, translucent", 31, 9, 8, [](unsigned x, unsigned y, std::mt19937& r) -> uint32_t {
    const uint32_t k = (x * 7 + y * 3 + (r() % 5 == 0)) % 100;
    return k << 25 | (k * 3) << 16 | (255 - k) << 8 | (k < 30 ? k * 8 : 255);
  }));
  // Sixteen-pixel steps of 17 and 51 modulo 256 produce opaque grey levels only.
  v.push_back(make_image("grey levels", 17, 5, 9, [](unsigned x, unsigned y, std::mt19937&) -> uint32_t {
    const uint32_t g = (x * 17 + y * 51) % 256;
    return g << 24 | g << 16 | g << 8 | 0xFF;
  }));
  // Entry 0 clear; entry 1's colour lowered by one equals entry 2, also clear.
  v.push_back(make_image("clear first entry", 5, 3, 13, [](unsigned x, unsigned y, std::mt19937&) -> uint32_t {
    const uint32_t c[4] = {0x09090900u, 0x060606FFu, 0x05050500u, 0x808080FFu};
    return c[(x + y * 5) % 4];
  }));
  // The smallest possible image, with one translucent pixel.
  v.push_back(make_image("single pixel", 1, 1, 10, [](unsigned, unsigned, std::mt19937&) -> uint32_t { return 0x80402010u; }));
  // Red runs 0x00, 0x30, ..., 0xC0 across five pixels, with alpha 0xC0 throughout.
  v.push_back(make_image("one row", 5, 1, 11, [](unsigned x, unsigned, std::mt19937&) -> uint32_t { return x * 0x30201000u | 0xC0; }));
  // Odd rows are clear white. Even rows are opaque, with red y * 0x1F.
  v.push_back(make_image("one column", 1, 9, 12, [](unsigned, unsigned y, std::mt19937&) -> uint32_t {
    return y % 2 ? 0xFFFFFF00u : (y * 0x1F000000u) | 0xFF;
  }));
  return v;
}

struct Compressor {
  // Label used in trace messages.
  const char* name;
  // DEFLATE block type requested. With a callback, the test expects the callback to be used rather
  // than an error.
  unsigned btype;
  MirtPNGDeflateCallback callback;
};
// The first entry uses the codec's own stored blocks. The second routes compression through
// small_stored_blocks.
const Compressor kCompressors[] = {{"stored", 0, nullptr}, {"callback", 2, small_stored_blocks}};

// Encodes with the given filter strategy, interlace method, compressor and palette order. It
// expects success and a state error equal to the returned code.
Bytes encode_ok(const Image& img, unsigned strategy, unsigned interlace, const Compressor& c,
                MirtPNGPaletteOrder order = MirtPNGPaletteOrder(), const uint8_t* predefined = nullptr) {
  mirtpng::State state;
  state.encoder.filter_strategy = strategy;
  state.encoder.predefined_filters = predefined;
  state.encoder.zlibsettings.btype = c.btype;
  state.encoder.zlibsettings.custom_deflate = c.callback;
  state.info_png.interlace_method = interlace;
  Bytes out;
  const unsigned error = mirtpng::encode(out, img.rgba, img.w, img.h, state, order);
  EXPECT_EQ(error, 0u) << img.name;
  EXPECT_EQ(state.error, error);
  return out;
}

// ---------------------------------------------------------------------------

TEST(Encode, RoundTripEveryFilterStrategy) {
  // Predefined filter types cycle through 0, 3, 1, 4, 2: all five PNG filter types. The 64 entries
  // are more than any test image's 13 rows.
  static uint8_t predefined[64];
  for (size_t i = 0; i < sizeof predefined; ++i) predefined[i] = static_cast<uint8_t>((i * 3) % 5);
  for (const Image& img : test_images())
    for (unsigned interlace : {0u, 1u})
      for (const Compressor& c : kCompressors)
        for (unsigned strategy = 0; strategy <= 13; ++strategy) {
          SCOPED_TRACE(::testing::Message() << img.name << ", interlace " << interlace << ", " << c.name
                                            << ", strategy " << strategy);
          const Bytes png = encode_ok(img, strategy, interlace, c, MirtPNGPaletteOrder(), predefined);
          ASSERT_TRUE(well_formed(png));
          std::vector<Rgba16> got;
          ASSERT_TRUE(decode(png, img.w, img.h, &got));
          EXPECT_TRUE(same_picture(got, widen(img.rgba)));
        }
}

// Runs palette order methods 0 to 14 under several settings, checking each file's structure and
// its pixels through libpng.
TEST(Encode, RoundTripEveryPaletteOrder) {
  for (const Image& img : test_images())
    for (unsigned interlace : {0u, 1u})
      for (unsigned method = 0; method <= 14; ++method)
        for (uint32_t tuning = 0; tuning < 8; tuning += 3)
          for (unsigned strategy : {LFS_NONE, LFS_ENTROPY, LFS_INCREMENTAL_RLE}) {
            MirtPNGPaletteOrder order;
            order.method = method;
            order.index_keys = tuning & 1;
            order.descending = (tuning >> 1) & 1;
            order.variant = tuning >> 1;
            // Alternates between the two compressors with method and strategy, so each path meets
            // every order.
            const Compressor& c = kCompressors[(method + strategy) % 2];
            SCOPED_TRACE(::testing::Message() << img.name << ", interlace " << interlace << ", order " << method
                                              << "/" << tuning << ", strategy " << strategy);
            const Bytes png = encode_ok(img, strategy, interlace, c, order);
            ASSERT_TRUE(well_formed(png));
            std::vector<Rgba16> got;
            ASSERT_TRUE(decode(png, img.w, img.h, &got));
            EXPECT_TRUE(same_picture(got, widen(img.rgba)));
          }
}

// The colour type chosen for each test image: the choice is the colour
// conversion's, but the chunks written for it are the encoder's.
TEST(Encode, ChosenModesAndTheirChunks) {
  // Expected header values and extra chunks for one named image under automatic colour conversion.
  struct Case {
    const char* image;
    unsigned colortype, bitdepth;
    bool plte;
    int trns_size;  // -1: no tRNS
  };
  const Case cases[] = {
      {"translucent photo", 6, 8, false, -1}, {"opaque photo", 2, 8, false, -1},
      {"one transparent colour", 2, 8, false, 6}, {"grey with alpha", 4, 8, false, -1},
      {"two colours", 3, 1, true, -1}, {"three colours, one clear", 3, 2, true, 2},
      {"ten colours", 3, 4, true, -1},
  };
  const auto images = test_images();
  for (const Case& c : cases) {
    const Image* img = nullptr;
    for (const Image& i : images)
      if (std::string(i.name) == c.image) img = &i;
    ASSERT_NE(img, nullptr);
    // Encoded with the entropy strategy, no interlace and stored blocks.
    const auto chunks = chunks_of(encode_ok(*img, LFS_ENTROPY, 0, kCompressors[0]));
    ASSERT_FALSE(chunks.empty());
    // chunks[0] is IHDR. After the 4-byte width and 4-byte height, data byte 8 is the bit depth
    // and byte 9 the colour type.
    EXPECT_EQ(chunks[0].data[9], c.colortype) << c.image;
    EXPECT_EQ(chunks[0].data[8], c.bitdepth) << c.image;
    EXPECT_EQ(find_chunk(chunks, "PLTE") != nullptr, c.plte) << c.image;
    const Chunk* trns = find_chunk(chunks, "tRNS");
    EXPECT_EQ(trns ? static_cast<int>(trns->data.size()) : -1, c.trns_size) << c.image;
  }
}

// Raw modes written as given (no automatic choice): sub-byte packing, 16-bit
// samples, palettes and colour keys, all through Adam7 too.
TEST(Encode, RoundTripModesWrittenAsGiven) {
  // One raw format written exactly as given, and whether a colour key is set for it.
  struct Mode {
    MirtPNGColorType type;
    unsigned depth;
    bool key;
  };
  const Mode modes[] = {{LCT_GREY, 1, false},      {LCT_GREY, 2, false},    {LCT_GREY, 4, true},
                        {LCT_GREY, 8, true},       {LCT_GREY, 16, false},   {LCT_RGB, 8, true},
                        {LCT_RGB, 16, true},       {LCT_PALETTE, 1, false}, {LCT_PALETTE, 2, false},
                        {LCT_PALETTE, 4, false},   {LCT_PALETTE, 8, false}, {LCT_GREY_ALPHA, 8, false},
                        {LCT_GREY_ALPHA, 16, false}, {LCT_RGBA, 8, false},  {LCT_RGBA, 16, false}};
  // A single generator shared by every combination, so sample values differ between combinations
  // but repeat between runs.
  std::mt19937 rng(99);
  for (const Mode& m : modes)
    for (unsigned w : {1u, 5u, 13u})
      for (unsigned interlace : {0u, 1u})
        for (unsigned strategy : {LFS_NONE, LFS_SUB, LFS_UP, LFS_AVERAGE, LFS_PAETH, LFS_MINSUM, LFS_ENTROPY,
                                  LFS_TRIAL_RLE, LFS_INCREMENTAL_FILTERED}) {
          const unsigned h = 9;
          // Samples per pixel; a palette pixel is one index.
          const unsigned channels = m.type == LCT_GREY ? 1 : m.type == LCT_RGB ? 3 : m.type == LCT_PALETTE ? 1
                                    : m.type == LCT_GREY_ALPHA ? 2 : 4;
          const unsigned bpp = channels * m.depth;
          // Palettes are capped at 6 entries: depth 1 gives 2, depth 2 gives 4, and depths 4 and 8
          // give 6.
          const unsigned palette_size = m.type == LCT_PALETTE ? std::min(1u << m.depth, 6u) : 0;
          mirtpng::State state;
          // Automatic conversion is off, so the PNG keeps the raw mode given below.
          state.encoder.auto_convert = 0;
          state.encoder.filter_strategy = strategy;
          state.encoder.zlibsettings.btype = 0;
          state.info_png.interlace_method = interlace;
          MirtPNGColorMode mode;
          mode.colortype = m.type;
          mode.bitdepth = m.depth;
          // Entry 1 is clear and entry 2 half transparent, so palette alpha passes through tRNS as
          // well.
          for (unsigned i = 0; i < palette_size; ++i)
            ASSERT_EQ(mirtpng_palette_add(&mode, uint8_t(i * 40), uint8_t(255 - i * 30), uint8_t(i * 7),
                                          uint8_t(i == 1 ? 0 : i == 2 ? 128 : 255)),
                      0u);
          // Samples packed MSB first, rows unpadded; palette indices in range.
          Bytes raw((size_t{w} * h * bpp + 7) / 8);
          // The expected picture, built from the same samples as raw.
          std::vector<Rgba16> want(size_t{w} * h);
          // The largest sample value. For depth 4, sample 5 maps to 5 * 65535 / 15 = 21845, the
          // value libpng reports when scaling to 16 bits.
          const unsigned maxv = m.depth == 16 ? 65535 : (1u << m.depth) - 1;
          auto sample_to16 = [&](unsigned v) { return uint16_t(uint32_t{v} * 65535 / maxv); };
          size_t bit = 0;
          // Appends one sample MSB first at the running bit position. raw starts zeroed, so only
          // set bits are ORed in.
          auto put = [&](unsigned v) {
            for (int b = int(m.depth) - 1; b >= 0; --b, ++bit)
              if ((v >> b) & 1) raw[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
          };
          // The key is 0x1234 for 16 bits, otherwise a third of the range: 5 at depth 4 and 85 at
          // depth 8.
          const unsigned key = m.key ? (m.depth == 16 ? 0x1234 : maxv / 3) : 0;
          if (m.key) mode.key_defined = 1, mode.key_r = mode.key_g = mode.key_b = key;
          for (size_t i = 0; i < want.size(); ++i) {
            unsigned s[4];
            // Every fourth pixel of a keyed mode has the key in all channels, so transparent
            // pixels always occur.
            for (unsigned c = 0; c < channels; ++c) s[c] = (i % 4 == 0 && m.key) ? key : rng() % (maxv + 1);
            // Keeps each index below the palette size.
            if (m.type == LCT_PALETTE) s[0] %= palette_size;
            for (unsigned c = 0; c < channels; ++c) put(s[c]);
            Rgba16& p = want[i];
            switch (m.type) {
              case LCT_GREY: p = {sample_to16(s[0]), sample_to16(s[0]), sample_to16(s[0]), 65535}; break;
              case LCT_RGB: p = {sample_to16(s[0]), sample_to16(s[1]), sample_to16(s[2]), 65535}; break;
              case LCT_PALETTE: {
                // Reads the entry from the local mode's palette. This must happen before that mode
                // is cleaned up below.
                const uint8_t* e = mode.palette + 4 * s[0];
                p = {uint16_t(e[0] * 257), uint16_t(e[1] * 257), uint16_t(e[2] * 257), uint16_t(e[3] * 257)};
                break;
              }
              case LCT_GREY_ALPHA: p = {sample_to16(s[0]), sample_to16(s[0]), sample_to16(s[0]), sample_to16(s[1])}; break;
              default: p = {sample_to16(s[0]), sample_to16(s[1]), sample_to16(s[2]), sample_to16(s[3])}; break;
            }
            // Any pixel equal to the key becomes transparent, including random ones. Grey compares
            // one sample and RGB all three.
            const bool keyed = m.key && (m.type == LCT_GREY ? s[0] == key : s[0] == key && s[1] == key && s[2] == key);
            if (keyed) p.a = 0;
          }
          // The same mode is copied to the raw and PNG colour modes. Because they are identical,
          // no conversion takes place.
          ASSERT_EQ(mirtpng_color_mode_copy(&state.info_raw, &mode), 0u);
          ASSERT_EQ(mirtpng_color_mode_copy(&state.info_png.color, &mode), 0u);
          mirtpng_color_mode_cleanup(&mode);
          SCOPED_TRACE(::testing::Message() << "type " << m.type << "/" << m.depth << " w " << w << " interlace "
                                            << interlace << " strategy " << strategy);
          Bytes png;
          ASSERT_EQ(mirtpng::encode(png, raw, w, h, state), 0u);
          ASSERT_TRUE(well_formed(png));
          std::vector<Rgba16> got;
          ASSERT_TRUE(decode(png, w, h, &got));
          EXPECT_TRUE(same_picture(got, want));
        }
}

TEST(Encode, StoredBlocksOfALargeImage) {
  // 10 rows of 1 + 6999 bytes: 70,000 filtered bytes.
  mirtpng::State state;
  state.encoder.auto_convert = 0;
  state.encoder.filter_strategy = LFS_NONE;
  state.encoder.zlibsettings.btype = 0;
  state.info_raw.colortype = LCT_GREY;
  state.info_png.color.colortype = LCT_GREY;
  Bytes img(6999 * 10);
  // Bytes stored in rows of 6999 grey pixels, each row preceded by its filter byte.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 31);
  Bytes png;
  ASSERT_EQ(mirtpng::encode(png, img, 6999, 10, state), 0u);
  ASSERT_TRUE(well_formed(png));
  const auto chunks = chunks_of(png);
  const Chunk* idat = find_chunk(chunks, "IDAT");
  ASSERT_NE(idat, nullptr);
  const Bytes& z = idat->data;
  // A stored block holds at most 65535 bytes, so the 70000 bytes split into 65535 and 4465, each
  // with a 5-byte header, between the 2-byte zlib header and the 4-byte Adler-32.
  ASSERT_EQ(z.size(), 2 + 5 + 65535 + 5 + 4465 + 4);
  // First block: BFINAL 0, stored type, LEN 65535 and NLEN 0.
  EXPECT_EQ(z[2], 0);
  EXPECT_EQ(z[3] | z[4] << 8, 65535);
  EXPECT_EQ(z[5] | z[6] << 8, 0);
  const size_t second = 2 + 5 + 65535;
  // Second and last block: BFINAL 1, LEN 4465 and NLEN 0xFFFF - 4465 = 61070.
  EXPECT_EQ(z[second], 1);
  EXPECT_EQ(z[second + 1] | z[second + 2] << 8, 4465);
  EXPECT_EQ((z[second + 3] | z[second + 4] << 8), 0xFFFF - 4465);
}

TEST(Encode, ErrorsLeaveNoOutput) {
  // Each case sets up an invalid state or size and expects the given code from both the C++ and C
  // entry points.
  const Image img = test_images()[4];  // two colours, 11 x 9
  struct Case {
    const char* name;
    void (*setup)(mirtpng::State&);
    unsigned w, h;
    unsigned want;
  };
  // The expected codes are taken as the encoder defines them.
  const Case cases[] = {
      {"btype 3", [](mirtpng::State& s) { s.encoder.zlibsettings.btype = 3; }, 11, 9, 61},
      {"no compressor", [](mirtpng::State& s) { s.encoder.zlibsettings.btype = 2; }, 11, 9, 61},
      {"failing compressor",
       [](mirtpng::State& s) {
         s.encoder.zlibsettings.btype = 1;
         s.encoder.zlibsettings.custom_deflate = failing_deflate;
       },
       11, 9, 4242},
      {"interlace 2", [](mirtpng::State& s) { s.info_png.interlace_method = 2; }, 11, 9, 71},
      {"strategy 14", [](mirtpng::State& s) { s.encoder.filter_strategy = 14; }, 11, 9, 88},
      {"empty palette",
       [](mirtpng::State& s) {
         s.encoder.auto_convert = 0;
         s.info_png.color.colortype = LCT_PALETTE;
       },
       11, 9, 68},
      {"forced palette without entries", [](mirtpng::State& s) { s.encoder.force_palette = 1; }, 11, 9, 68},
      {"palette with 16 bits",
       [](mirtpng::State& s) {
         s.encoder.auto_convert = 0;
         s.info_png.color.colortype = LCT_PALETTE;
         (void)mirtpng_palette_add(&s.info_png.color, 1, 2, 3, 4);
         s.info_png.color.bitdepth = 16;
       },
       11, 9, 37},
      {"raw colour type 1", [](mirtpng::State& s) { s.info_raw.colortype = static_cast<MirtPNGColorType>(1); }, 11,
       9, 31},
      {"zero width", [](mirtpng::State&) {}, 0, 9, 93},
  };
  // Each case starts from a fresh state with stored blocks, then applies its own setting.
  for (const Case& c : cases) {
    mirtpng::State state;
    state.encoder.zlibsettings.btype = 0;
    c.setup(state);
    // Filled beforehand so the test can show that a failed encode leaves the vector untouched.
    Bytes out = {1, 2, 3};
    EXPECT_EQ(mirtpng::encode(out, img.rgba, c.w, c.h, state), c.want) << c.name;
    EXPECT_EQ(state.error, c.want) << c.name;
    EXPECT_EQ(out, (Bytes{1, 2, 3})) << c.name;
    // Non-null sentinels; the C entry point must reset both to nullptr and 0 on failure.
    unsigned char* raw = reinterpret_cast<unsigned char*>(1);
    size_t raw_size = 1;
    EXPECT_EQ(mirtpng_encode(&raw, &raw_size, img.rgba.data(), c.w, c.h, &state, MirtPNGPaletteOrder()), c.want);
    EXPECT_EQ(raw, nullptr) << c.name;
    EXPECT_EQ(raw_size, 0u) << c.name;
  }
  // One byte short: 84, nothing written, the state's error untouched.
  mirtpng::State state;
  state.error = 7;
  Bytes out;
  const Bytes short_input(img.rgba.begin(), img.rgba.end() - 1);
  EXPECT_EQ(mirtpng::encode(out, short_input, img.w, img.h, state), 84u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(state.error, 7u);
}

TEST(Encode, TransparencyAndBackgroundChunks) {
  // 100 pixels of two colours: a 1-bit palette; tRNS only when one is clear,
  // holding the alpha bytes up to the last translucent entry.
  struct Case {
    // Packed 0xRRGGBBAA. Every third pixel takes first and the rest take second.
    uint32_t first, second;
    int trns_size;
  };
  // Both opaque gives no tRNS. A clear first colour gives 1 alpha byte and a clear second colour
  // gives 2, which places the clear colour at entry 0 and entry 1 respectively.
  const Case cases[] = {{0xFF0000FF, 0x00FF00FF, -1}, {0xFF000000, 0x00FF00FF, 1}, {0xFF0000FF, 0x00FF0000, 2}};
  for (const Case& c : cases) {
    Image img{"two", 10, 10, Bytes(400)};
    for (size_t i = 0; i < 100; ++i) {
      const uint32_t v = i % 3 ? c.second : c.first;
      img.rgba[4 * i] = v >> 24, img.rgba[4 * i + 1] = v >> 16, img.rgba[4 * i + 2] = v >> 8, img.rgba[4 * i + 3] = v;
    }
    // Block type 1 with the callback, so the callback path is used here too.
    Compressor cb{"callback", 1, small_stored_blocks};
    const Bytes png = encode_ok(img, LFS_ENTROPY, 0, cb);
    const auto chunks = chunks_of(png);
    // IHDR bit depth 1 and colour type 3, a palette.
    EXPECT_EQ(chunks[0].data[8], 1);
    EXPECT_EQ(chunks[0].data[9], 3);
    const Chunk* trns = find_chunk(chunks, "tRNS");
    EXPECT_EQ(trns ? static_cast<int>(trns->data.size()) : -1, c.trns_size);
  }

  // Grey with a key and a background; RGB with a forced palette writes PLTE
  // before tRNS.
  mirtpng::State grey;
  // Sixteen-bit grey written as given, with key 0x1234 in both modes.
  grey.encoder.auto_convert = 0;
  grey.encoder.zlibsettings.btype = 0;
  for (MirtPNGColorMode* m : {&grey.info_raw, &grey.info_png.color}) {
    m->colortype = LCT_GREY;
    m->bitdepth = 16;
    m->key_defined = 1;
    m->key_r = 0x1234;
  }
  grey.info_png.background_defined = 1;
  grey.info_png.background_r = 0xABCD;
  // Big-endian samples 0x1234, 0x0001, 0xFFFF and 0x1234: pixels 0 and 3 match the key.
  Bytes pixels = {0x12, 0x34, 0x00, 0x01, 0xFF, 0xFF, 0x12, 0x34};
  Bytes png;
  ASSERT_EQ(mirtpng::encode(png, pixels, 2, 2, grey), 0u);
  ASSERT_TRUE(well_formed(png));
  auto chunks = chunks_of(png);
  ASSERT_NE(find_chunk(chunks, "tRNS"), nullptr);
  // A grey tRNS holds the 2-byte key and a grey bKGD holds the 2-byte level, both big-endian.
  EXPECT_EQ(find_chunk(chunks, "tRNS")->data, (Bytes{0x12, 0x34}));
  ASSERT_NE(find_chunk(chunks, "bKGD"), nullptr);
  EXPECT_EQ(find_chunk(chunks, "bKGD")->data, (Bytes{0xAB, 0xCD}));
  std::vector<Rgba16> got;
  ASSERT_TRUE(decode(png, 2, 2, &got));
  EXPECT_EQ(got[0].a, 0);
  // Sample 1 is already 16-bit, so it comes back as 1 in every channel, fully opaque.
  EXPECT_EQ(got[1], (Rgba16{1, 1, 1, 65535}));

  mirtpng::State rgb;
  // A forced palette with RGB data: a PLTE is written alongside an RGB image.
  rgb.encoder.force_palette = 1;
  rgb.encoder.zlibsettings.btype = 0;
  for (MirtPNGColorMode* m : {&rgb.info_raw, &rgb.info_png.color}) {
    m->colortype = LCT_RGB;
    m->key_defined = 1;
    m->key_r = 1, m->key_g = 2, m->key_b = 3;
  }
  ASSERT_EQ(mirtpng_palette_add(&rgb.info_png.color, 1, 2, 3, 255), 0u);
  ASSERT_EQ(mirtpng_palette_add(&rgb.info_png.color, 9, 9, 9, 255), 0u);
  Bytes rgb_pixels = {1, 2, 3, 9, 9, 9};
  png.clear();
  ASSERT_EQ(mirtpng::encode(png, rgb_pixels, 2, 1, rgb), 0u);
  ASSERT_TRUE(well_formed(png));
  chunks = chunks_of(png);
  // IHDR, PLTE, tRNS, IDAT and IEND: PLTE comes before tRNS.
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[1].type, "PLTE");
  EXPECT_EQ(chunks[2].type, "tRNS");
  // An RGB tRNS holds the key as three 16-bit big-endian values: 1, 2 and 3.
  EXPECT_EQ(chunks[2].data, (Bytes{0, 1, 0, 2, 0, 3}));
  // The encoded colour type stays RGB, so the palette accompanies the RGB data rather than
  // replacing it.
  EXPECT_EQ(rgb.info_encoded.colortype, LCT_RGB);
}

TEST(Encode, SaveFileReplacesSafely) {
  // The process id in the directory name keeps concurrent test runs apart.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("mirtpng_save_" + std::to_string(static_cast<unsigned long>(::getpid())));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out.png").string();
  const Bytes first = {1, 2, 3, 4}, second(5000, 0x5A);
  EXPECT_TRUE(mirtpng::save_file(first, path));
  // The second, longer write must replace the first entirely; afterwards the file holds exactly
  // the 5000 bytes.
  EXPECT_TRUE(mirtpng::save_file(second, path));
  std::ifstream in(path, std::ios::binary);
  const Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, second);
  // A path whose parent directory does not exist must report failure.
  EXPECT_FALSE(mirtpng::save_file(first, (dir / "missing" / "out.png").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace

// The plain-buffer stored wrapper appends a raw DEFLATE stream that zlib's
// inflate reads back exactly, after whatever the buffer already held.
TEST(Encode, StoredWrapperAppendsAnInflatableStream) {
  struct Case {
    size_t size, prefix, blocks;
  } cases[] = {{0, 0, 1}, {1, 0, 1}, {65535, 0, 1}, {65536, 3, 2}, {70000, 0, 2}, {200000, 7, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes after " << c.prefix);
    Bytes data(c.size);
    std::mt19937 rng(static_cast<uint32_t>(c.size));
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    unsigned char* out = nullptr;
    size_t outsize = 0;
    // A non-empty prefix is given in a malloc'd buffer, and the result is released with free. The
    // stream must follow the prefix, which must stay unchanged.
    if (c.prefix) {
      out = static_cast<unsigned char*>(std::malloc(c.prefix));
      ASSERT_NE(out, nullptr);
      std::memset(out, 0xAB, c.prefix);
      outsize = c.prefix;
    }
    ASSERT_EQ(mirtpng_deflate_stored(&out, &outsize, data.data(), data.size()), 0u);
    const Bytes got(out, out + outsize);
    std::free(out);
    // Each block adds exactly its 5-byte header to the data.
    ASSERT_EQ(got.size(), c.prefix + c.size + 5 * c.blocks);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + c.prefix), Bytes(c.prefix, 0xAB));

    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    // The 16 spare bytes leave room for output beyond the input size, so the buffer size cannot
    // stop inflate early.
    Bytes back(c.size + 16);
    z.next_in = const_cast<uint8_t*>(got.data() + c.prefix);
    z.avail_in = static_cast<uInt>(got.size() - c.prefix);
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    // One Z_FINISH call must reach the stream end with no input left over and give back the
    // original data.
    const int rc = inflate(&z, Z_FINISH);
    back.resize(back.size() - z.avail_out);
    const uInt left = z.avail_in;
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(back, data);
  }
}

// A chunk stream written behind the signature is a PNG that libpng reads; the
// write replaces an existing file and fails cleanly where it cannot be made.
TEST(Encode, SignatureAndChunkStreamSavedAsAFile) {
  // The first test image, translucent photo, encoded with stored blocks.
  const Image img = test_images()[0];
  mirtpng::State state;
  state.encoder.zlibsettings.btype = 0;
  Bytes png;
  ASSERT_EQ(mirtpng::encode(png, img.rgba, img.w, img.h, state), 0u);
  ASSERT_GT(png.size(), 8u);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("mirtpng_signed_" + std::to_string(static_cast<unsigned long>(::getpid())));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out.png").string();
  // Writes 100 unrelated bytes first, so the next call must replace an existing file.
  ASSERT_TRUE(mirtpng::save_file(Bytes(100, 1), path));
  // Passes the chunk stream without the 8-byte signature; the function adds the signature when
  // writing the file.
  ASSERT_TRUE(mirtpng::save_file_with_signature(png.data() + 8, png.data() + png.size(), path));
  std::ifstream in(path, std::ios::binary);
  const Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Rgba16> got;
  // libpng reading the written file back proves the signature and chunks together form a valid
  // PNG.
  ASSERT_TRUE(decode(back, img.w, img.h, &got));
  EXPECT_TRUE(same_picture(got, widen(img.rgba)));
  EXPECT_FALSE(mirtpng::save_file_with_signature(png.data() + 8, png.data() + png.size(),
                                                 (dir / "missing" / "out.png").string()));
  std::filesystem::remove_all(dir);
}
