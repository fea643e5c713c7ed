#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jpeg_fixture.h"
#include "jpeg_trap.h"
#include "optimal_huffman.h"
#include "scan_symbols.h"

namespace {

using jpeg_fixture::EncodeOptions;

using jpeg_fixture::zigzag;

// Replaces the coefficients of a gray picture's blocks by AC symbols (run
// in the high nibble, size in the low), placed in order and as many to a
// block as fit; DC values are 0. False when the blocks cannot hold them.
bool place_symbols(jpeg_decompress_struct* c, jvirt_barray_ptr array, const uint8_t* symbols, size_t count)
{
    const jpeg_component_info& info = c->comp_info[0];
    size_t next = 0;
    for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
        JBLOCKARRAY b = c->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(c), array, row, 1, TRUE);
        for (JDIMENSION x = 0; x < info.width_in_blocks; ++x) {
            std::memset(b[0][x], 0, sizeof(JBLOCK));
            for (int k = 1; next < count && k + (symbols[next] >> 4) <= 63; ++next) {
                k += symbols[next] >> 4;
                b[0][x][zigzag[k++]] = static_cast<JCOEF>(1 << ((symbols[next] & 15) - 1));
            }
        }
    }
    return next == count;
}

struct rewrite_objects {
    jpeg_error_trap trap;
    jpeg_decompress_struct source;
    jpeg_compress_struct target;
    unsigned char* out;
    unsigned long out_size;
};

// The stream's coefficients (a gray one's replaced by `symbols` when there
// are any) written by the library in one sequential scan with optimised
// tables. Plain data only across setjmp.
bool write_optimised(rewrite_objects* t, const std::string* jpeg, const uint8_t* symbols, size_t count)
{
    t->source.err = prepare_jpeg_error_trap(&t->trap);
    t->target.err = &t->trap.manager;
    if (setjmp(t->trap.recovery_point)) return false;
    jpeg_create_decompress(&t->source);
    jpeg_create_compress(&t->target);
    jpeg_mem_src(&t->source, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size());
    jpeg_read_header(&t->source, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&t->source);
    if (count > 0 && !place_symbols(&t->source, coefficients[0], symbols, count)) return false;
    jpeg_copy_critical_parameters(&t->source, &t->target);
    t->target.optimize_coding = TRUE;
    t->target.num_scans = 0;
    t->target.scan_info = nullptr;
    jpeg_mem_dest(&t->target, &t->out, &t->out_size);
    jpeg_write_coefficients(&t->target, coefficients);
    jpeg_finish_compress(&t->target);
    return true;
}

std::string optimised(const std::string& jpeg, const std::vector<uint8_t>& symbols)
{
    std::unique_ptr<rewrite_objects> t(new rewrite_objects);
    std::memset(t.get(), 0, sizeof(rewrite_objects));
    const bool ok = write_optimised(t.get(), &jpeg, symbols.data(), symbols.size());
    jpeg_destroy_compress(&t->target);
    jpeg_destroy_decompress(&t->source);
    std::string out = ok ? std::string(reinterpret_cast<const char*>(t->out), t->out_size) : std::string();
    std::free(t->out);
    return out;
}

// `times` of each symbol, one after the other.
std::vector<uint8_t> repeated(const std::vector<uint8_t>& symbols, const std::vector<size_t>& times)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i < symbols.size(); ++i) v.insert(v.end(), times[i], symbols[i]);
    return v;
}

// AC symbols of runs 1 and 0 and sizes 1 to 10.
std::vector<uint8_t> twenty_symbols()
{
    std::vector<uint8_t> s;
    for (int run = 1; run >= 0; --run) {
        for (int size = 1; size <= 10; ++size) s.push_back(static_cast<uint8_t>(run << 4 | size));
    }
    return s;
}

}  // namespace

// Our table for the symbols of a scan is the one the library writes when it
// optimises that scan's tables: count sets whose codes fit in 16 bits, that
// need shortening (Fibonacci counts), whose order rests on ties, and that
// hold one symbol.
TEST(OptimalHuffman, TablesAreThoseTheLibraryWrites)
{
    EncodeOptions colour;
    colour.width = 203;
    colour.height = 117;
    colour.quality = 92;
    EncodeOptions gray;  // 1024 blocks to hold placed symbols
    gray.components = 1;
    gray.width = 256;
    gray.height = 256;
    const std::vector<uint8_t> twenty = twenty_symbols();
    // 1, 2, 3, 5, ...: each joined pair goes under the next count, 21 bits deep.
    std::vector<size_t> fibonacci = {1, 2};
    while (fibonacci.size() < twenty.size()) fibonacci.push_back(fibonacci.end()[-1] + fibonacci.end()[-2]);
    struct Case {
        const char* name;
        EncodeOptions source;
        std::vector<uint8_t> symbols;  // none: the picture's own coefficients
        bool shortened;                // the AC code is longer than 16 bits before shortening
    };
    const Case cases[] = {
        {"4:2:0 photograph-like picture", colour, {}, false},
        {"Fibonacci counts", gray, repeated(twenty, fibonacci), true},
        {"equal counts", gray, repeated(twenty, std::vector<size_t>(twenty.size(), 7)), false},
        {"a DC table of one symbol", gray, std::vector<uint8_t>(1, 0x01), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpeg = optimised(jpeg_fixture::encode(c.source), c.symbols);
        ASSERT_FALSE(jpeg.empty());
        symbol_counts n;
        ASSERT_TRUE(count_sequential_symbols(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), &n));
        const jpeg_fixture::Decoded d = jpeg_fixture::read(jpeg);
        ASSERT_FALSE(d.dht_tables.empty());
        int tables = 0;
        int longest = 0;
        for (const std::vector<uint8_t>& payload : d.dht_tables) {
            for (size_t at = 0; at < payload.size(); ++tables) {
                const int table_class = payload[at] >> 4, id = payload[at] & 15;
                ASSERT_LE(table_class, 1);
                ASSERT_LE(id, 1);
                uint64_t counts[256] = {};
                if (table_class == 0) {
                    std::memcpy(counts, n.dc[id], sizeof n.dc[id]);
                } else {
                    std::memcpy(counts, n.ac[id], sizeof n.ac[id]);
                }
                huffman_code code;
                build_optimal_huffman_code(counts, &code);
                std::vector<uint8_t> ours(1, payload[at]);
                ours.insert(ours.end(), code.bits + 1, code.bits + 17);
                ours.insert(ours.end(), code.symbols, code.symbols + code.count);
                ASSERT_LE(at + ours.size(), payload.size());
                EXPECT_EQ(ours, std::vector<uint8_t>(payload.begin() + at, payload.begin() + at + ours.size()))
                    << "class " << table_class << " table " << id;
                for (int length = 1; length <= 16; ++length) {
                    if (code.bits[length] != 0 && length > longest) longest = length;
                }
                at += ours.size();
            }
        }
        EXPECT_EQ(tables, c.source.components == 1 ? 2 : 4);
        if (c.shortened) {
            EXPECT_EQ(longest, 16);
        }
    }
}
