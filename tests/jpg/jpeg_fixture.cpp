/*
 * Builds JPEG test files with libjpeg, including its compression-profile parameters, and reads
 * them back so results can be checked outside the code under test. encode and encode_pixels place
 * a Compressor in the caller's frame and hand it to encode_raw; read and decode do the same with a
 * Decompressor and read_raw or decode_raw. Each raw function installs a Trap whose error_exit
 * longjmps back to its setjmp, destroys the library object and returns false, so library errors
 * become a failed result. read also walks the bytes to count scans and collect DHT payloads, and
 * temp_dir registers folders that a static object deletes at exit.
 */
#include "jpeg_fixture.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

extern "C" {
#include <jpeglib.h>
}

namespace jpeg_fixture {
namespace {

// mgr must stay the first member: trap_exit casts the library's err pointer, which points at mgr,
// back to the enclosing Trap.
struct Trap {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void trap_exit(j_common_ptr c)
{
    // This never returns to the library. The jump lands in the setjmp of the raw function that
    // owns this Trap, which then destroys the object and reports failure.
    longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1);
}

// Silences warnings in the oracle; they are counted, not printed.
void quiet_message(j_common_ptr, int level)
{
    (void)level;
}

// Negative levels are warnings, such as corrupt or truncated entropy data, and they raise
// num_warnings, which read_raw copies into Decoded::warnings. Trace messages are dropped.
void count_message(j_common_ptr c, int level)
{
    if (level < 0) c->err->num_warnings++;
}

uint32_t lcg(uint32_t& s)
{
    // Returns the upper 24 bits, because the low bits of a generator with a power-of-two modulus
    // repeat with short periods.
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Library objects with their traps. They live in the callers' frames, so
// nothing the library changes after a setjmp is a local of the function that
// holds the setjmp.
struct Compressor {
    jpeg_compress_struct c;
    Trap trap;
};
struct Decompressor {
    jpeg_decompress_struct c;
    Trap trap;
};

// Encodes without any C++ object living in this frame.
bool encode_raw(Compressor* k, const EncodeOptions* o, const uint8_t* pixels, unsigned char** out,
                unsigned long* out_size)
{
    // The error manager must be installed before jpeg_create_compress so that a failure during
    // creation already reaches the trap.
    k->c.err = jpeg_std_error(&k->trap.mgr);
    k->trap.mgr.error_exit = trap_exit;
    k->trap.mgr.emit_message = quiet_message;
    if (setjmp(k->trap.jump)) {
        jpeg_destroy_compress(&k->c);
        return false;
    }
    jpeg_create_compress(&k->c);
    jpeg_mem_dest(&k->c, out, out_size);
    k->c.image_width = o->width;
    k->c.image_height = o->height;
    k->c.input_components = o->components;
    k->c.in_color_space = o->components == 1   ? JCS_GRAYSCALE
                          : o->components == 3 ? JCS_RGB
                          : o->components == 4 ? JCS_CMYK
                                               : JCS_UNKNOWN;
    // The profile is chosen before jpeg_set_defaults because the defaults depend on it.
    if (o->annex_k_tables) jpeg_c_set_int_param(&k->c, JINT_COMPRESS_PROFILE, JCP_FASTEST);
    jpeg_set_defaults(&k->c);
    // TRUE forces baseline, which limits every quantiser value to 255.
    jpeg_set_quality(&k->c, o->quality, TRUE);
    if (o->rgb_coding) jpeg_set_colorspace(&k->c, JCS_RGB);
    // The default YCbCr sampling is 2x2 for luma; setting luma to 1x1 makes all three components
    // match, which is 4:4:4.
    if (o->components == 3 && !o->subsample) {
        k->c.comp_info[0].h_samp_factor = 1;
        k->c.comp_info[0].v_samp_factor = 1;
    }
    k->c.optimize_coding = o->optimize ? TRUE : FALSE;
    k->c.restart_in_rows = o->restart_rows;
    if (o->restart_mcus > 0) k->c.restart_interval = static_cast<unsigned int>(o->restart_mcus);
    // Clearing the scan script after the defaults makes the file sequential, unless progressive or
    // spectral_only sets a script below.
    if (o->annex_k_tables) {
        k->c.num_scans = 0;
        k->c.scan_info = nullptr;
    }
    if (o->progressive) {
        // Scan optimisation is switched off so the library keeps the given script.
        jpeg_c_set_bool_param(&k->c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
        jpeg_simple_progression(&k->c);
    }
    // Declared outside the if so the script outlives jpeg_start_compress and every write, since
    // the library keeps only the pointer. It holds one DC scan plus one AC scan per component.
    jpeg_scan_info spectral[1 + MAX_COMPONENTS];
    // A scan holds at most MAX_COMPS_IN_SCAN components, so the shared DC scan is only possible up
    // to that count. The memset leaves Ss, Se, Ah and Al of the DC scan at 0.
    if (o->spectral_only && k->c.num_components <= MAX_COMPS_IN_SCAN) {
        jpeg_c_set_bool_param(&k->c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
        std::memset(spectral, 0, sizeof spectral);
        spectral[0].comps_in_scan = k->c.num_components;
        for (int ci = 0; ci < k->c.num_components; ++ci) {
            spectral[0].component_index[ci] = ci;
            spectral[1 + ci].comps_in_scan = 1;
            spectral[1 + ci].component_index[0] = ci;
            spectral[1 + ci].Ss = 1;
            spectral[1 + ci].Se = 63;
        }
        k->c.scan_info = spectral;
        k->c.num_scans = 1 + k->c.num_components;
    }
    // Markers come from the fixture alone.
    k->c.write_JFIF_header = FALSE;
    // Markers may be written only between jpeg_start_compress and the first scanline, so the
    // segments land right after SOI in list order.
    jpeg_start_compress(&k->c, TRUE);
    for (const Segment& s : o->segments) {
        jpeg_write_marker(&k->c, s.marker, reinterpret_cast<const JOCTET*>(s.data.data()),
                          unsigned(s.data.size()));
    }
    // pixels must hold width * height * components bytes. The library only reads the rows, and the
    // const cast exists because JSAMPROW is non-const.
    const size_t stride = size_t(o->width) * o->components;
    while (k->c.next_scanline < k->c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * k->c.next_scanline);
        jpeg_write_scanlines(&k->c, &row, 1);
    }
    jpeg_finish_compress(&k->c);
    jpeg_destroy_compress(&k->c);
    return true;
}

bool read_raw(Decompressor* k, const std::string* jpeg, Decoded* d)
{
    k->c.err = jpeg_std_error(&k->trap.mgr);
    k->trap.mgr.error_exit = trap_exit;
    // count_message is used here, unlike in encoding and pixel decoding, so truncated data shows
    // up as a warning count.
    k->trap.mgr.emit_message = count_message;
    if (setjmp(k->trap.jump)) {
        jpeg_destroy_decompress(&k->c);
        return false;
    }
    jpeg_create_decompress(&k->c);
    jpeg_mem_src(&k->c, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size());
    // Marker saving must be requested before jpeg_read_header; the 0xFFFF limit keeps each APPn
    // and COM payload whole.
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&k->c, JPEG_APP0 + m, 0xFFFF);
    jpeg_save_markers(&k->c, JPEG_COM, 0xFFFF);
    jpeg_read_header(&k->c, TRUE);
    // Reading coefficients skips dequantisation and IDCT; arrays holds one virtual block array per
    // component.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&k->c);
    d->width = k->c.image_width;
    d->height = k->c.image_height;
    d->color_space = k->c.jpeg_color_space;
    d->progressive = k->c.progressive_mode;
    for (jpeg_saved_marker_ptr m = k->c.marker_list; m; m = m->next) {
        d->segments.push_back(
            {m->marker, std::string(reinterpret_cast<const char*>(m->data), m->data_length)});
    }
    d->components.resize(k->c.num_components);
    for (int ci = 0; ci < k->c.num_components; ++ci) {
        const jpeg_component_info& info = k->c.comp_info[ci];
        Component& out = d->components[ci];
        out.id = info.component_id;
        out.h_samp = info.h_samp_factor;
        out.v_samp = info.v_samp_factor;
        out.width_in_blocks = info.width_in_blocks;
        out.height_in_blocks = info.height_in_blocks;
        out.quant.assign(info.quant_table->quantval, info.quant_table->quantval + 64);
        // For the default 64 x 48 4:2:0 picture, luma is 8 x 6 blocks, giving 3072 coefficients,
        // and each chroma component is 4 x 3 blocks, giving 768.
        out.coefficients.resize(size_t(info.width_in_blocks) * info.height_in_blocks * 64);
        for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
            // Fetches one block row at a time, read-only, and copies its width_in_blocks blocks of
            // 64 coefficients after the rows already copied.
            JBLOCKARRAY blocks = k->c.mem->access_virt_barray(
                reinterpret_cast<j_common_ptr>(&k->c), arrays[ci], row, 1, FALSE);
            std::memcpy(&out.coefficients[size_t(row) * info.width_in_blocks * 64], blocks[0],
                        size_t(info.width_in_blocks) * sizeof(JBLOCK));
        }
    }
    jpeg_finish_decompress(&k->c);
    // Read after jpeg_finish_decompress so that warnings raised while finishing the data are
    // included.
    d->warnings = k->trap.mgr.num_warnings;
    jpeg_destroy_decompress(&k->c);
    return true;
}

bool decode_raw(Decompressor* k, const std::string* jpeg, Pixels* p)
{
    k->c.err = jpeg_std_error(&k->trap.mgr);
    k->trap.mgr.error_exit = trap_exit;
    k->trap.mgr.emit_message = quiet_message;
    if (setjmp(k->trap.jump)) {
        jpeg_destroy_decompress(&k->c);
        return false;
    }
    jpeg_create_decompress(&k->c);
    jpeg_mem_src(&k->c, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size());
    jpeg_read_header(&k->c, TRUE);
    jpeg_start_decompress(&k->c);
    p->width = k->c.output_width;
    p->height = k->c.output_height;
    // Output components follow the library's default output colour space, so a gray file decodes
    // to one sample per pixel.
    p->components = k->c.output_components;
    const size_t stride = size_t(k->c.output_width) * k->c.output_components;
    p->data.resize(stride * k->c.output_height);
    while (k->c.output_scanline < k->c.output_height) {
        JSAMPROW row = p->data.data() + stride * k->c.output_scanline;
        jpeg_read_scanlines(&k->c, &row, 1);
    }
    jpeg_finish_decompress(&k->c);
    jpeg_destroy_decompress(&k->c);
    return true;
}

// Writes the low 16 bits of v in the chosen byte order. put32 splits a value into two halves
// written in that same order, so 8 little-endian gives 08 00 00 00.
void put16(std::string& s, int v, bool be)
{
    if (be) {
        s += char(v >> 8);
        s += char(v & 255);
    } else {
        s += char(v & 255);
        s += char(v >> 8);
    }
}

void put32(std::string& s, uint32_t v, bool be)
{
    if (be) {
        put16(s, int(v >> 16), true);
        put16(s, int(v & 0xFFFF), true);
    } else {
        put16(s, int(v & 0xFFFF), false);
        put16(s, int(v >> 16), false);
    }
}

}  // namespace

std::vector<uint8_t> make_pixels(int w, int h, int components, bool gray_content, int pattern)
{
    // Each pixel draws one noise value in -12..11, shared by all its channels, so gray_content
    // yields R = G = B exactly; the same pattern always gives the same picture.
    std::vector<uint8_t> px(size_t(w) * h * components);
    uint32_t seed = 12345u + uint32_t(pattern) * 7919u;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int noise = int(lcg(seed) % 24) - 12;
            // Smooth shading with edges and noise, like a small photograph.
            int base = (x * 255) / (w > 1 ? w - 1 : 1);
            // Inverts the ramp in the 9 x 7 cells where x/9 + y/7 is a multiple of 5, which gives
            // hard edges; at x = 0, y = 0 the base becomes 255.
            if (((x / 9) + (y / 7)) % 5 == 0) base = 255 - base;
            for (int c = 0; c < components; ++c) {
                int v = base + noise;
                // Adds a tint from -40 to 79 that depends on the channel and the row, before
                // clamping.
                if (!gray_content) v += (c * 60 + y * (c + 1) * 3) % 120 - 40;
                if (v < 0) v = 0;
                if (v > 255) v = 255;
                px[(size_t(y) * w + x) * components + c] = uint8_t(v);
            }
        }
    }
    return px;
}

std::string encode_pixels(const EncodeOptions& o, const std::vector<uint8_t>& pixels)
{
    // jpeg_mem_dest fills buf and size. buf is freed even when encode_raw fails, and in that case
    // an empty string is returned.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    std::string out;
    Compressor k;
    if (encode_raw(&k, &o, pixels.data(), &buf, &size)) out.assign(reinterpret_cast<char*>(buf), size);
    std::free(buf);
    return out;
}

std::string encode(const EncodeOptions& o)
{
    return encode_pixels(o, make_pixels(o.width, o.height, o.components, o.gray_content, o.pattern));
}

Decoded read(const std::string& jpeg)
{
    Decoded d;
    Decompressor k;
    // The stream walk below runs only when the library accepted the file.
    d.ok = read_raw(&k, &jpeg, &d);
    // Count the SOS markers and collect DHT payloads by walking the stream.
    size_t p = 2;
    while (d.ok && p + 4 <= jpeg.size()) {
        // Stops at EOI or at a byte that does not start a marker.
        if (uint8_t(jpeg[p]) != 0xFF) break;
        const int marker = uint8_t(jpeg[p + 1]);
        const size_t len = (size_t(uint8_t(jpeg[p + 2])) << 8) | uint8_t(jpeg[p + 3]);
        if (marker == 0xD9) break;
        if (marker == 0xC4) d.dht_tables.emplace_back(jpeg.begin() + p + 4, jpeg.begin() + p + 2 + len);
        p += 2 + len;
        if (marker == 0xDA) {
            ++d.scans;
            // Skip entropy-coded data up to the next marker that is not a
            // stuffed byte or a restart marker.
            while (p + 1 < jpeg.size()) {
                if (uint8_t(jpeg[p]) == 0xFF) {
                    const int next = uint8_t(jpeg[p + 1]);
                    // FF 00 is a stuffed data byte and FF D0..D7 are restart markers, both part of
                    // the scan; any other FF pair starts the next segment.
                    if (next != 0 && !(next >= 0xD0 && next <= 0xD7)) break;
                }
                ++p;
            }
        }
    }
    return d;
}

Pixels decode(const std::string& jpeg)
{
    Pixels p;
    Decompressor k;
    p.ok = decode_raw(&k, &jpeg, &p);
    return p;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

namespace {

// Folders made by temp_dir, removed when the test program ends.
struct TempDirs {
    std::vector<std::filesystem::path> paths;
    ~TempDirs()
    {
        // Removal errors are swallowed so the destructor does not throw at exit.
        std::error_code ignored;
        for (const auto& p : paths) std::filesystem::remove_all(p, ignored);
    }
};

TempDirs& temp_dirs()
{
    // A function-local static, destroyed at program exit after the tests have run.
    static TempDirs dirs;
    return dirs;
}

}  // namespace

std::string temp_dir(const std::string& name)
{
    namespace fs = std::filesystem;
    // The process id keeps concurrent test processes apart. A leftover folder with the same name
    // is removed first, so the folder starts empty.
    const fs::path dir = fs::temp_directory_path() /
                         ("quarn-test-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The folder is registered for deletion at exit; calling twice with the same name reuses and
    // empties the same folder.
    temp_dirs().paths.push_back(dir);
    return dir.string();
}

std::string exif_with_orientation(int orientation, bool big_endian)
{
    // The payload is 44 bytes: the 6-byte Exif header, the 8-byte TIFF header, the entry count,
    // two 12-byte entries and the zero next-IFD offset.
    std::string s("Exif\0\0", 6);
    s += big_endian ? "MM" : "II";
    put16(s, 42, big_endian);
    put32(s, 8, big_endian);  // IFD0 right after the header
    put16(s, 2, big_endian);  // two entries
    // An unrelated entry first (ImageWidth), then the orientation.
    put16(s, 0x0100, big_endian);
    put16(s, 3, big_endian);
    put32(s, 1, big_endian);
    put16(s, 640, big_endian);
    put16(s, 0, big_endian);
    put16(s, 0x0112, big_endian);
    put16(s, 3, big_endian);
    put32(s, 1, big_endian);
    put16(s, orientation, big_endian);
    put16(s, 0, big_endian);
    put32(s, 0, big_endian);  // no next IFD
    return s;
}

}  // namespace jpeg_fixture
