// The trial and incremental filter strategies choose the same filters as when
// every candidate was measured on a freshly reset stream or on a full copy of
// the running stream: the table holds the CRC-32 and length of PNGs (stored
// blocks, so only the filters vary) written by that earlier implementation.
#include <gtest/gtest.h>
#include <zlib.h>

#include "encoding_fixture.h"
#include "mirtpng.h"

using namespace encoding_fixture;

// Each case builds a picture, encodes it with the given filter_strategy and predict_transparent,
// and checks the output length and the zlib CRC-32 of the whole file against the table.
TEST(TrialFilters, SameFiltersAsMeasuringOnAResetStreamOrAFullCopy)
{
    // picture picks the generator, w and h its size, strategy and predict go to the encoder, crc
    // and size are the expected file.
    struct Case {
        const char* picture;
        uint32_t w, h;
        unsigned strategy;
        int predict;
        unsigned long crc;
        size_t size;
    };
    // Each length follows from the size alone: for photo 61×47, 47 rows of 1 + 61·4 bytes give
    // 11515, plus 11 bytes of zlib and stored-block framing and 57 of signature, IHDR, IDAT and
    // IEND, give 11583. At 200×150 the 120150 data bytes need two stored blocks, hence 120223.
    // Rows whose predict 0 and 1 share a CRC mean that setting changed no byte there.
    const Case cases[] = {
        {"photo", 61, 47, 10, 0, 0x532d9b7fu, 11583},
        {"photo", 61, 47, 10, 1, 0x532d9b7fu, 11583},
        {"photo", 61, 47, 11, 0, 0x8c961f0bu, 11583},
        {"photo", 61, 47, 11, 1, 0x8c961f0bu, 11583},
        {"photo", 61, 47, 12, 0, 0x20638475u, 11583},
        {"photo", 61, 47, 12, 1, 0x20638475u, 11583},
        {"icon", 40, 40, 10, 0, 0x0f4d5549u, 6508},
        {"icon", 40, 40, 10, 1, 0xffae0e79u, 6508},
        {"icon", 40, 40, 11, 0, 0x11715ba8u, 6508},
        {"icon", 40, 40, 11, 1, 0xffae0e79u, 6508},
        {"icon", 40, 40, 12, 0, 0x8fba9affu, 6508},
        {"icon", 40, 40, 12, 1, 0xffae0e79u, 6508},
        {"sprite strip", 4, 3000, 10, 0, 0x51b2f43bu, 51068},
        {"sprite strip", 4, 3000, 10, 1, 0xf0ee47e6u, 51068},
        {"sprite strip", 4, 3000, 11, 0, 0x003d7352u, 51068},
        {"sprite strip", 4, 3000, 11, 1, 0x6cada08du, 51068},
        {"sprite strip", 4, 3000, 12, 0, 0x98417cf0u, 51068},
        {"sprite strip", 4, 3000, 12, 1, 0xf15a29bfu, 51068},
        {"gray", 33, 70, 10, 0, 0xaf7122beu, 9378},
        {"gray", 33, 70, 10, 1, 0xaf7122beu, 9378},
        {"gray", 33, 70, 11, 0, 0x45f8c7f0u, 9378},
        {"gray", 33, 70, 11, 1, 0x45f8c7f0u, 9378},
        {"gray", 33, 70, 12, 0, 0xbba561f0u, 9378},
        {"gray", 33, 70, 12, 1, 0xbba561f0u, 9378},
        {"poster", 120, 90, 10, 0, 0x7d1386c5u, 43358},
        {"poster", 120, 90, 10, 1, 0x7d1386c5u, 43358},
        {"poster", 120, 90, 11, 0, 0x7d1386c5u, 43358},
        {"poster", 120, 90, 11, 1, 0x7d1386c5u, 43358},
        {"poster", 120, 90, 12, 0, 0x7d1386c5u, 43358},
        {"poster", 120, 90, 12, 1, 0x7d1386c5u, 43358},
        {"photo", 200, 150, 10, 0, 0xc2998786u, 120223},
        {"photo", 200, 150, 10, 1, 0xc2998786u, 120223},
        {"photo", 200, 150, 11, 0, 0x6ceef3f6u, 120223},
        {"photo", 200, 150, 11, 1, 0x6ceef3f6u, 120223},
        {"photo", 200, 150, 12, 0, 0x1d39f180u, 120223},
        {"photo", 200, 150, 12, 1, 0x1d39f180u, 120223},
        {"icon", 300, 100, 10, 0, 0xb75ecbfbu, 120173},
        {"icon", 300, 100, 10, 1, 0x09cfdb21u, 120173},
        {"icon", 300, 100, 11, 0, 0xccdc916eu, 120173},
        {"icon", 300, 100, 11, 1, 0x88fe5d95u, 120173},
        {"icon", 300, 100, 12, 0, 0x3129a323u, 120173},
        {"icon", 300, 100, 12, 1, 0xdeece235u, 120173},
        {"photo", 61, 47, 5, 0, 0x2af9ee81u, 11583},
        {"photo", 61, 47, 5, 1, 0x2af9ee81u, 11583},
        {"photo", 61, 47, 9, 0, 0xf0a2e0a1u, 11583},
        {"photo", 61, 47, 9, 1, 0xf0a2e0a1u, 11583},
        {"photo", 61, 47, 13, 0, 0xf0a2e0a1u, 11583},
        {"photo", 61, 47, 13, 1, 0xf0a2e0a1u, 11583},
        {"icon", 40, 40, 5, 0, 0xffbd61abu, 6508},
        {"icon", 40, 40, 5, 1, 0xdab7e013u, 6508},
        {"icon", 40, 40, 9, 0, 0x1c8144d9u, 6508},
        {"icon", 40, 40, 9, 1, 0x4580438fu, 6508},
        {"icon", 40, 40, 13, 0, 0xb96073c5u, 6508},
        {"icon", 40, 40, 13, 1, 0xb01d0a8eu, 6508},
        {"sprite strip", 4, 3000, 5, 0, 0x3a9482dbu, 51068},
        {"sprite strip", 4, 3000, 5, 1, 0xce7d8154u, 51068},
        {"sprite strip", 4, 3000, 9, 0, 0x8395e89au, 51068},
        {"sprite strip", 4, 3000, 9, 1, 0xf52f1409u, 51068},
        {"sprite strip", 4, 3000, 13, 0, 0x8395e89au, 51068},
        {"sprite strip", 4, 3000, 13, 1, 0xf52f1409u, 51068},
        {"gray", 33, 70, 5, 0, 0xced147b8u, 9378},
        {"gray", 33, 70, 5, 1, 0xced147b8u, 9378},
        {"gray", 33, 70, 9, 0, 0xced147b8u, 9378},
        {"gray", 33, 70, 9, 1, 0xced147b8u, 9378},
        {"gray", 33, 70, 13, 0, 0x960d76e1u, 9378},
        {"gray", 33, 70, 13, 1, 0x960d76e1u, 9378},
        {"poster", 120, 90, 5, 0, 0x624dfff5u, 43358},
        {"poster", 120, 90, 5, 1, 0x624dfff5u, 43358},
        {"poster", 120, 90, 9, 0, 0x408ceae9u, 43358},
        {"poster", 120, 90, 9, 1, 0x408ceae9u, 43358},
        {"poster", 120, 90, 13, 0, 0x4c1b5dbbu, 43358},
        {"poster", 120, 90, 13, 1, 0x4c1b5dbbu, 43358},
        {"photo", 200, 150, 5, 0, 0x86176571u, 120223},
        {"photo", 200, 150, 5, 1, 0x86176571u, 120223},
        {"photo", 200, 150, 9, 0, 0x6274088fu, 120223},
        {"photo", 200, 150, 9, 1, 0x6274088fu, 120223},
        {"photo", 200, 150, 13, 0, 0x6274088fu, 120223},
        {"photo", 200, 150, 13, 1, 0x6274088fu, 120223},
        {"icon", 300, 100, 5, 0, 0x827d1cfeu, 120173},
        {"icon", 300, 100, 5, 1, 0x8ec464d7u, 120173},
        {"icon", 300, 100, 9, 0, 0x61252388u, 120173},
        {"icon", 300, 100, 9, 1, 0xa64440e5u, 120173},
        {"icon", 300, 100, 13, 0, 0x867d000cu, 120173},
        {"icon", 300, 100, 13, 1, 0x2f1fe98fu, 120173},
    };
    for (const Case& c : cases) {
        const std::string name = c.picture;
        // Any name not matched falls through to poster.
        const Picture p = name == "photo"          ? photo(c.w, c.h)
                          : name == "icon"         ? icon(c.w, c.h)
                          : name == "sprite strip" ? sprite_strip(c.w, c.h)
                          : name == "gray"         ? gray_ramp(c.w, c.h)
                                                   : poster(c.w, c.h);
        mirtpng::State s;
        s.encoder.filter_strategy = c.strategy;
        // Stored blocks keep the filtered rows uncompressed, and with auto_convert off the colour
        // type is fixed, so only the filter choices vary the bytes.
        s.encoder.zlibsettings.btype = 0;
        s.encoder.auto_convert = 0;
        s.encoder.predict_transparent = c.predict;
        std::vector<unsigned char> out;
        // A nonzero return is an encoder error; the case stops there.
        ASSERT_EQ(mirtpng::encode(out, p.rgba, p.w, p.h, s), 0u);
        EXPECT_EQ(out.size(), c.size) << name << " " << c.strategy;
        // crc32 starts from 0 over the whole file; the message names all four inputs of the
        // failing case.
        EXPECT_EQ(crc32(0, out.data(), static_cast<uInt>(out.size())), c.crc)
            << name << " " << c.w << "x" << c.h << " strategy " << c.strategy << " predict " << c.predict;
    }
}
