#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "jpeg_fixture.h"
#include "jpeg_trap.h"
#include "scan_symbols.h"

namespace {

using jpeg_fixture::EncodeOptions;

using jpeg_fixture::zigzag;

unsigned bit_length(long v)
{
    unsigned bits = 0;
    for (unsigned long a = static_cast<unsigned long>(v < 0 ? -v : v); a != 0; a >>= 1) ++bits;
    return bits;
}

// The symbols a sequential scan with one predictor a component codes for the
// coefficients the library read, blocks taken MCU by MCU (pictures whose
// size is a whole number of MCUs).
symbol_counts oracle_counts(const jpeg_fixture::Decoded& d)
{
    symbol_counts n;
    std::memset(&n, 0, sizeof n);
    const size_t count = d.components.size();
    int hmax = 1, vmax = 1;
    for (const auto& c : d.components) {
        hmax = std::max(hmax, c.h_samp);
        vmax = std::max(vmax, c.v_samp);
    }
    // A scan of one component takes its blocks one at a time.
    const bool single = count == 1;
    const int mcus_across = single ? d.components[0].width_in_blocks : d.width / (8 * hmax);
    const int mcus_down = single ? d.components[0].height_in_blocks : d.height / (8 * vmax);
    std::vector<int> previous(count, 0);
    for (int my = 0; my < mcus_down; ++my) {
        for (int mx = 0; mx < mcus_across; ++mx) {
            for (size_t ci = 0; ci < count; ++ci) {
                const auto& c = d.components[ci];
                const int h = single ? 1 : c.h_samp, v = single ? 1 : c.v_samp;
                const int table = ci == 0 ? 0 : 1;
                for (int by = my * v; by < (my + 1) * v; ++by) {
                    for (int bx = mx * h; bx < (mx + 1) * h; ++bx) {
                        const int16_t* block = &c.coefficients[(size_t(by) * c.width_in_blocks + bx) * 64];
                        const unsigned dc = std::min(bit_length(long{block[0]} - previous[ci]), 15u);
                        previous[ci] = block[0];
                        ++n.dc[table][dc];
                        n.extra_bits += dc;
                        int run = 0;
                        for (int k = 1; k < 64; ++k) {
                            const int16_t a = block[zigzag[k]];
                            if (a == 0) {
                                ++run;
                                continue;
                            }
                            for (; run >= 16; run -= 16) ++n.ac[table][0xF0];
                            const unsigned bits = bit_length(a);
                            ++n.ac[table][(run << 4) | bits];
                            n.extra_bits += bits;
                            run = 0;
                        }
                        if (run > 0) ++n.ac[table][0];
                    }
                }
            }
        }
    }
    return n;
}

// A baseline gray picture of flat blocks whose every DC difference is
// +2047: one code of one bit in each table (size 11 for DC, end of block for
// AC), so each block is 0, eleven ones, 0. The DC value a decoder sums
// leaves 16 bits at the 17th block, and 32 bits at the 1 049 089th.
std::string rising_dc_stream(int width, int height)
{
    std::string s = "\xFF\xD8";
    s += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
    s += std::string("\xFF\xC0\x00\x0B\x08", 5);
    s += char(height >> 8);
    s += char(height & 0xFF);
    s += char(width >> 8);
    s += char(width & 0xFF);
    s += std::string("\x01\x01\x11\x00", 4);
    const std::string one_code_of_one_bit = std::string("\x01", 1) + std::string(15, '\0');
    s += std::string("\xFF\xC4\x00\x14\x00", 5) + one_code_of_one_bit + "\x0B";
    s += std::string("\xFF\xC4\x00\x14\x10", 5) + one_code_of_one_bit + std::string(1, '\0');
    s += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    const uint64_t blocks = uint64_t((width + 7) / 8) * uint64_t((height + 7) / 8);
    uint32_t pending = 0;
    int bits = 0;
    auto put_byte = [&s](uint8_t b) {
        s += char(b);
        if (b == 0xFF) s += '\0';
    };
    for (uint64_t b = 0; b < blocks; ++b) {
        pending = (pending << 13) | 0x0FFE;
        for (bits += 13; bits >= 8; bits -= 8) put_byte(uint8_t(pending >> (bits - 8)));
        pending &= (1u << bits) - 1;
    }
    if (bits > 0) put_byte(uint8_t((pending << (8 - bits)) | ((1u << (8 - bits)) - 1)));
    s += "\xFF\xD9";
    return s;
}

void expect_same_counts(const symbol_counts& got, const symbol_counts& want)
{
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 16; ++i) EXPECT_EQ(got.dc[t][i], want.dc[t][i]) << "DC table " << t << " size " << i;
        for (int i = 0; i < 256; ++i) EXPECT_EQ(got.ac[t][i], want.ac[t][i]) << "AC table " << t << " symbol " << i;
    }
    EXPECT_EQ(got.extra_bits, want.extra_bits);
}

// The library's own sequential scan with optimised tables of a stream's
// coefficients (what effort 1 writes), and the least the symbols give for it.
struct scan_sizes {
    bool ok = false;
    uint64_t written = 0;  // its DHT segment, scan header and coded data
    uint64_t least = 0;
};

struct transcode_objects {
    jpeg_error_trap trap;
    jpeg_decompress_struct source;
    jpeg_compress_struct target;
    unsigned char* out;
    unsigned long out_size;
    sequential_scan_tally tally;
};

// Plain data only across setjmp.
bool write_sequential(transcode_objects* t, const std::string& jpeg, scan_sizes* sizes)
{
    t->source.err = prepare_jpeg_error_trap(&t->trap);
    t->target.err = &t->trap.manager;
    if (setjmp(t->trap.recovery_point)) return false;
    jpeg_create_decompress(&t->source);
    jpeg_create_compress(&t->target);
    jpeg_mem_src(&t->source, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&t->source, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&t->source);
    jpeg_copy_critical_parameters(&t->source, &t->target);
    t->target.optimize_coding = TRUE;
    t->target.num_scans = 0;
    t->target.scan_info = nullptr;
    jpeg_mem_dest(&t->target, &t->out, &t->out_size);
    jpeg_write_coefficients(&t->target, coefficients);
    jpeg_finish_compress(&t->target);
    sizes->least = sequential_scan_least_bytes(&t->target, &t->source, coefficients, &t->tally);
    return true;
}

scan_sizes sequential_scan_sizes(const std::string& jpeg)
{
    scan_sizes sizes;
    std::unique_ptr<transcode_objects> t(new transcode_objects);
    std::memset(t.get(), 0, sizeof(transcode_objects));
    sizes.ok = write_sequential(t.get(), jpeg, &sizes);
    jpeg_destroy_compress(&t->target);
    jpeg_destroy_decompress(&t->source);
    // Everything from the first DHT segment to the end of the coded data.
    for (size_t at = 2; sizes.ok && at + 4 <= t->out_size && t->out[at] == 0xFF;) {
        const size_t length = 2 + (size_t(t->out[at + 2]) << 8 | t->out[at + 3]);
        if (t->out[at + 1] == 0xC4) {
            sizes.written = t->out_size - at - 2;  // less the end marker
            break;
        }
        at += length;
    }
    std::free(t->out);
    return sizes;
}

}  // namespace

// The symbols read straight from the scan are those of the coefficients the
// library decodes: a DC value held as the library holds it (16 bits), the
// prediction carried across restart markers as a transcode without them does.
TEST(SequentialSymbols, CountsAreThoseOfTheLibrarysCoefficients)
{
    EncodeOptions subsampled;  // 4:2:0, standard tables
    subsampled.width = 96;
    subsampled.height = 64;
    EncodeOptions restarts;  // 4:4:4, a restart marker after every MCU
    restarts.subsample = false;
    restarts.restart_mcus = 1;
    EncodeOptions gray;  // optimised tables
    gray.components = 1;
    gray.optimize = true;
    gray.width = 72;
    struct Case {
        const char* name;
        std::string jpeg;
    };
    const Case cases[] = {
        {"4:2:0", jpeg_fixture::encode(subsampled)},
        {"4:4:4 with restart markers", jpeg_fixture::encode(restarts)},
        {"gray, optimised tables", jpeg_fixture::encode(gray)},
        {"gray 8192x8200, every DC difference +2047", rising_dc_stream(8192, 8200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const jpeg_fixture::Decoded d = jpeg_fixture::read(c.jpeg);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.warnings, 0);
        symbol_counts n;
        ASSERT_TRUE(count_sequential_symbols(reinterpret_cast<const uint8_t*>(c.jpeg.data()), c.jpeg.size(), &n));
        expect_same_counts(n, oracle_counts(d));
    }
}

// The least given for effort 1's scan is never above what the library
// writes, and below it only by the zero bytes stuffed after 0xFF: pictures
// whose edges cut their last MCUs (padding blocks), every sampling, gray and
// CMYK, a progressive source.
TEST(SequentialScanLeast, IsTheLibrarysScanLessItsStuffing)
{
    const auto with = [](int w, int h, int components, bool subsample, bool progressive) {
        EncodeOptions o;
        o.width = w;
        o.height = h;
        o.components = components;
        o.subsample = subsample;
        o.progressive = progressive;
        o.quality = 92;
        return o;
    };
    struct Case {
        const char* name;
        EncodeOptions o;
    };
    const Case cases[] = {
        {"4:2:0, whole MCUs", with(96, 64, 3, true, false)},
        {"4:2:0, edges inside the last MCUs", with(61, 37, 3, true, false)},
        {"4:4:4", with(61, 37, 3, false, false)},
        {"gray", with(61, 37, 1, false, false)},
        {"CMYK", with(45, 29, 4, false, false)},
        {"progressive 4:2:0 source", with(203, 117, 3, true, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpeg = jpeg_fixture::encode(c.o);
        ASSERT_FALSE(jpeg.empty());
        const scan_sizes sizes = sequential_scan_sizes(jpeg);
        ASSERT_TRUE(sizes.ok);
        ASSERT_GT(sizes.written, 0u);
        EXPECT_LE(sizes.least, sizes.written);
        EXPECT_GE(sizes.least * 1000, sizes.written * 990) << sizes.least << " of " << sizes.written;
    }
}
