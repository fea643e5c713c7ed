/*
 * Builds, takes apart and rebuilds PNG byte streams for the tests, and makes deterministic test
 * pictures. split walks the chunks after the 8-byte signature by their length fields; types,
 * with_chunks and stored_idat all go through it, so one chunk that overruns the file leaves them
 * with no chunks at all. Inserted chunks are made with oracle::serialize and stripped of its first
 * 8 bytes. stored_idat inflates all IDAT data and writes it back as stored blocks. flags_for runs
 * the driver's option parsing and PNG conflict check to get the per-file record.
 */
#include "png_file_fixture.h"

#include <lcms2.h>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace pngfx {

namespace {

uint32_t read32(const unsigned char* p)
{
    // Big-endian, the byte order of PNG length fields.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

Bytes whole_chunk(const oracle::Chunk& c)
{
    Bytes one = oracle::serialize({c});
    // Drops the first 8 bytes of the serialized result, the same room split skips, so only length,
    // type, data and CRC remain.
    return Bytes(one.begin() + 8, one.end());
}

uint32_t next_random(uint32_t& x)
{
    // Xorshift with shifts 13, 17 and 5; a state of 0 would stay 0, so callers seed it nonzero
    // (photo_rgb uses 12345).
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

}  // namespace

std::vector<chunk> split(const Bytes& png)
{
    std::vector<chunk> out;
    size_t pos = 8;
    // 12 bytes are length, type and CRC; a tail shorter than that ends the walk without error.
    while (pos + 12 <= png.size()) {
        // Summed in 64 bits so a length near 2^32 cannot wrap: 0xFFFFFFF8 + 12 would be 4 in 32
        // bits.
        const uint64_t whole = 12 + uint64_t{read32(&png[pos])};
        // Any overrun discards every chunk already found.
        if (whole > png.size() - pos) return {};
        out.push_back({std::string(png.begin() + long(pos) + 4, png.begin() + long(pos) + 8),
                       Bytes(png.begin() + long(pos), png.begin() + long(pos + whole))});
        pos += whole;
    }
    return out;
}

std::vector<std::string> types(const Bytes& png)
{
    std::vector<std::string> out;
    for (const chunk& c : split(png)) out.push_back(c.type);
    return out;
}

Bytes exif_tiff(bool big_endian, uint16_t orientation)
{
    Bytes b;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            // Example: big-endian, 2 bytes, v = 42 gives shifts 8 then 0, so bytes 0x00 0x2A.
            const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
            b.push_back(uint8_t(v >> shift));
        }
    };
    b = big_endian ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
    put(42, 2);
    put(8, 4);  // IFD0 right behind the header
    // Two entries of 12 bytes each: header 8 plus count 2 puts the second entry at 22 and its
    // value field at 30.
    put(2, 2);
    put(0x010F, 2);  // Make: ASCII, 4 bytes held in the entry
    put(2, 2);
    put(4, 4);
    b.insert(b.end(), {'a', 'b', 'c', 0});
    put(0x0112, 2);  // Orientation: one SHORT
    put(3, 2);
    put(1, 4);
    put(orientation, 2);
    // Pads the SHORT to the 4-byte value field.
    put(0, 2);
    put(0, 4);  // no next IFD
    return b;
}

Bytes with_chunks(const Bytes& png, const std::vector<oracle::Chunk>& at0, const std::vector<oracle::Chunk>& at1,
                  const std::vector<oracle::Chunk>& at2)
{
    Bytes out(png.begin(), png.begin() + 8);
    bool idat_seen = false;
    for (const chunk& c : split(png)) {
        // Only the first IDAT gets at1 ahead of it; later IDATs are copied unchanged.
        if (c.type == "IDAT" && !idat_seen) {
            for (auto& x : at1) {
                Bytes b = whole_chunk(x);
                out.insert(out.end(), b.begin(), b.end());
            }
            idat_seen = true;
        }
        // Written before the copy below, so at2 lands ahead of IEND, while at0 follows IHDR
        // because it is written after the copy.
        if (c.type == "IEND")
            for (auto& x : at2) {
                Bytes b = whole_chunk(x);
                out.insert(out.end(), b.begin(), b.end());
            }
        out.insert(out.end(), c.whole.begin(), c.whole.end());
        if (c.type == "IHDR")
            for (auto& x : at0) {
                Bytes b = whole_chunk(x);
                out.insert(out.end(), b.begin(), b.end());
            }
    }
    return out;
}

Bytes stored_idat(const Bytes& png)
{
    Bytes packed;
    for (const chunk& c : split(png))
        if (c.type == "IDAT") packed.insert(packed.end(), c.whole.begin() + 8, c.whole.end() - 4);
    z_stream z{};
    inflateInit(&z);
    Bytes raw;
    unsigned char buf[16384];
    z.next_in = packed.data();
    z.avail_in = uInt(packed.size());
    int r = Z_OK;
    // Each pass drains up to 16384 bytes; the loop ends on Z_STREAM_END or on any error code,
    // keeping what came out so far.
    while (r == Z_OK) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        raw.insert(raw.end(), buf, buf + (sizeof buf - z.avail_out));
    }
    inflateEnd(&z);
    Bytes out(png.begin(), png.begin() + 8);
    bool written = false;
    for (const chunk& c : split(png)) {
        if (c.type == "IDAT") {
            // All IDATs collapse into one, at the place of the first.
            if (written) continue;
            Bytes one = oracle::serialize({{"IDAT", oracle::zlib_stored(raw)}});
            out.insert(out.end(), one.begin() + 8, one.end());
            written = true;
            continue;
        }
        out.insert(out.end(), c.whole.begin(), c.whole.end());
    }
    return out;
}

file_flags flags_for(const std::vector<std::string>& options, uint32_t size)
{
    default_flags df;
    init_default_flags(&df);
    std::vector<std::string> args = options;
    // A file name is appended so the parser has a file to attach the options to; the positions it
    // reports go unused.
    args.push_back("x.png");
    std::vector<size_t> positions;
    (void)parse_command_line(args, &df, &positions);
    file_flags ff;
    init_file_flags(&ff, df, size);
    check_option_conflicts(&ff, kind_png);
    return ff;
}

Bytes iccp_body(void* profile, const std::string& name)
{
    cmsUInt32Number n = 0;
    // The first call, with no buffer, only reports the size.
    cmsSaveProfileToMem(profile, nullptr, &n);
    Bytes icc(n);
    cmsSaveProfileToMem(profile, icc.data(), &n);
    // The handle is closed here; callers must not use it afterwards.
    cmsCloseProfile(profile);
    uLongf packed_size = compressBound(uLong(icc.size()));
    Bytes packed(packed_size);
    // compress2 shrinks packed_size to the bytes it actually wrote, which bound the copy below.
    compress2(packed.data(), &packed_size, icc.data(), uLong(icc.size()), 9);
    Bytes out(name.begin(), name.end());
    out.push_back(0);
    // After the name's terminating zero comes compression method 0.
    out.push_back(0);  // deflate
    out.insert(out.end(), packed.begin(), packed.begin() + long(packed_size));
    return out;
}

Bytes iccp_data() { return iccp_body(cmsCreate_sRGBProfile(), "sRGB profile"); }

Bytes gray_iccp_data()
{
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    Bytes out = iccp_body(cmsCreateGrayProfile(cmsD50_xyY(), gamma), "Gray profile");
    cmsFreeToneCurve(gamma);
    return out;
}

oracle::Image photo_rgb(unsigned w, unsigned h)
{
    oracle::Image img;
    img.w = w;
    img.h = h;
    img.color_type = 2;
    uint32_t x = 12345;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned i = 0; i < w; ++i) {
            const double s = std::sin(i * 0.05) * std::cos(y * 0.07);
            // Noise lies in -8..8.
            const int noise = int(next_random(x) % 17) - 8;
            img.rows.push_back(uint8_t(std::lround(120 + 90 * s + noise)));
            img.rows.push_back(uint8_t(std::lround(100 + 60 * std::cos((i + y) * 0.03)) + noise / 2));
            img.rows.push_back(uint8_t(std::lround(80 + i * 100.0 / w + y * 50.0 / h) - noise / 3));
        }
    return img;
}

oracle::Image rgba_icon(unsigned w, unsigned h)
{
    oracle::Image img;
    img.w = w;
    img.h = h;
    img.color_type = 6;
    const double cx = w / 2.0, cy = h / 2.0, r = std::min(w, h) * 0.4;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned i = 0; i < w; ++i) {
            const double d = std::hypot(i + 0.5 - cx, y + 0.5 - cy);
            // Coverage fades over one pixel around the radius: at d = r it is 0.5, giving alpha
            // lround(127.5) = 128.
            const double cover = std::max(0.0, std::min(1.0, r - d + 0.5));
            const bool ring = d > r * 0.7;
            img.rows.push_back(ring ? 40 : 230);
            img.rows.push_back(ring ? 90 : uint8_t(120 + y));
            img.rows.push_back(ring ? 200 : 60);
            img.rows.push_back(uint8_t(std::lround(cover * 255)));
        }
    return img;
}

oracle::Image gray_levels(unsigned w, unsigned h, unsigned levels)
{
    oracle::Image img;
    img.w = w;
    img.h = h;
    img.color_type = 0;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned i = 0; i < w; ++i) img.rows.push_back(uint8_t((i * levels / w) * 255 / (levels - 1)));
    return img;
}

oracle::Image three_colors(unsigned w, unsigned h)
{
    static const uint8_t colors[3][3] = {{200, 30, 30}, {30, 160, 40}, {20, 40, 210}};
    oracle::Image img;
    img.w = w;
    img.h = h;
    img.color_type = 2;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned i = 0; i < w; ++i) {
            // Diagonal bands 7 pixels wide and 5 rows tall cycle through the three colours.
            const uint8_t* c = colors[(i / 7 + y / 5) % 3];
            img.rows.insert(img.rows.end(), c, c + 3);
        }
    return img;
}

bool decode_rgba(const Bytes& png, Bytes& rgba, unsigned& w, unsigned& h)
{
    return oracle::read_rgba(png, 8, rgba, w, h);
}

bool same_visible_pixels(const Bytes& a, const Bytes& b)
{
    // Buffers of different size, or not whole RGBA pixels, never match.
    if (a.size() != b.size() || a.size() % 4 != 0) return false;
    for (size_t i = 0; i < a.size(); i += 4) {
        if (a[i + 3] != b[i + 3]) return false;
        if (a[i + 3] != 0 && (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2])) return false;
    }
    return true;
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as empty bytes.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes)
{
    // The temporary stream is flushed and closed at the end of this statement.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

}  // namespace pngfx
