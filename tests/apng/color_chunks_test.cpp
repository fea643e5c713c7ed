// The chunks that say how an animation is to be shown (iCCP, sRGB, gAMA, cHRM,
// and an eXIf orientation) survive the APNG road exactly as they survive the
// PNG road at the same strip level, and a kept profile fits the colour type
// written.

#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "../png/png_file_fixture.h"
#include "animations.h"
#include "driver.h"
#include "png_optimizer.h"

using namespace apngfx;

namespace {

// An RGB profile with Adobe RGB (1998) primaries and gamma 2.2: pixels shown
// through it look clearly different from the same numbers shown as sRGB.
Bytes a98_iccp()
{
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    Bytes body = pngfx::iccp_body(cmsCreateRGBProfile(&white, &primaries, curves), "a98");
    cmsFreeToneCurve(gamma);
    return body;
}

Bytes gray_iccp()
{
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 1.8);
    Bytes body = pngfx::iccp_body(cmsCreateGrayProfile(cmsD50_xyY(), gamma), "gray 1.8");
    cmsFreeToneCurve(gamma);
    return body;
}

Bytes be32s(std::initializer_list<uint32_t> values)
{
    Bytes out;
    for (uint32_t v : values)
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(uint8_t(v >> s));
    return out;
}

// sRGB with the gAMA and cHRM values that go with it.
std::vector<Chunk> srgb_set()
{
    return {{"sRGB", {0}},
            {"gAMA", be32s({45455})},
            {"cHRM", be32s({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000})}};
}

enum class Picture { colors, grays_as_rgb, gray };

// Two 32 x 32 frames (RGB, or gray for Picture::gray); the grays use 200
// levels, enough that the frames could be written as gray.
Anim two_frames(Picture picture)
{
    Anim a;
    a.width = a.height = 32;
    a.color_type = picture == Picture::gray ? 0 : 2;
    a.num_plays = 0;
    for (int k = 0; k < 2; ++k) {
        Frame f;
        f.w = f.h = 32;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const uint8_t level = uint8_t(20 + (x * 32 + y + k * 7) % 200);
                if (picture == Picture::gray) {
                    f.raw.push_back(level);
                } else if (picture == Picture::grays_as_rgb) {
                    f.raw.insert(f.raw.end(), {level, level, level});
                } else {
                    f.raw.insert(f.raw.end(), {uint8_t(x * 8), uint8_t(y * 8), uint8_t((x + y) * 4 + k * 50)});
                }
            }
        a.frames.push_back(f);
    }
    return a;
}

// The same file with the chunks right after IHDR.
Bytes with_chunks_after_ihdr(const Bytes& file, const std::vector<Chunk>& extra)
{
    std::vector<Chunk> chunks = split_chunks(file);
    chunks.insert(chunks.begin() + 1, extra.begin(), extra.end());
    return join_chunks(chunks);
}

// Frame 0 as a still PNG with the same chunks and stored image data.
Bytes still_counterpart(const Anim& a, const std::vector<Chunk>& extra)
{
    oracle::Image img;
    img.w = a.width;
    img.h = a.height;
    img.color_type = a.color_type;
    img.rows = a.frames[0].raw;
    std::vector<oracle::Chunk> at0;
    for (const Chunk& c : extra)
        at0.push_back({c.type, c.data});
    return pngfx::with_chunks(pngfx::stored_idat(oracle::write_png(img)), at0, {}, {});
}

struct Shown {
    bool read = false;
    int color_type = -1;
    bool iccp = false;
    uint32_t profile_length = 0;
    uint32_t profile_crc = 0;
    bool srgb = false, gama = false, chrm = false;
};

struct memory_reader {
    const uint8_t* data;
    size_t size, pos;
};

void read_from_memory(png_structp png, png_bytep out, size_t n)
{
    auto* r = static_cast<memory_reader*>(png_get_io_ptr(png));
    if (n > r->size - r->pos)
        png_error(png, "short");
    memcpy(out, r->data + r->pos, n);
    r->pos += n;
}

void no_warning(png_structp, png_const_charp) {}
[[noreturn]] void jump_back(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// What libpng takes from the file's header chunks: a profile that does not
// fit the colour type is not taken.
Shown shown_by_libpng(const Bytes& file)
{
    Shown s;
    memory_reader reader{file.data(), file.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_back, no_warning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Shown{};
    }
    png_set_read_fn(png, &reader, read_from_memory);
    png_read_info(png, info);
    s.color_type = png_get_color_type(png, info);
    png_charp name = nullptr;
    int method = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &method, &profile, &length) != 0) {
        s.iccp = true;
        s.profile_length = length;
        s.profile_crc = uint32_t(crc32(0, profile, length));
    }
    s.srgb = png_get_valid(png, info, PNG_INFO_sRGB) != 0;
    s.gama = png_get_valid(png, info, PNG_INFO_gAMA) != 0;
    s.chrm = png_get_valid(png, info, PNG_INFO_cHRM) != 0;
    s.read = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return s;
}

std::string color_chunk_types(const Bytes& file)
{
    std::string out;
    for (const Chunk& c : split_chunks(file))
        if (c.type == "iCCP" || c.type == "sRGB" || c.type == "gAMA" || c.type == "cHRM" || c.type == "eXIf")
            out += c.type + " ";
    return out;
}

// Runs the PNG road (and through it the APNG road) on the file under the
// options; returns what it left at the path.
Bytes optimise(const Bytes& input, const std::vector<std::string>& options, uint8_t* status)
{
    TempDir dir, work;
    setenv("LOCALAPPDATA", work.path.c_str(), 1);
    const std::string path = dir / "picture.png";
    write_file(path, input);
    file_flags ff = pngfx::flags_for(options, uint32_t(input.size()));
    *status = optimize_png_file(path, &ff);
    unsetenv("LOCALAPPDATA");
    return read_file(path);
}

}  // namespace

TEST(ApngColorChunks, KeptAsThePngRoadKeepsThemAndFitTheColourType)
{
    const Bytes a98 = a98_iccp();
    const std::vector<Chunk> profile = {{"iCCP", a98}};
    const std::vector<Chunk> gray_profile = {{"iCCP", gray_iccp()}};
    struct Case {
        const char* name;
        Picture picture;
        std::vector<Chunk> chunks;
        std::vector<std::string> options;
        const char* kept;  // colour chunks of the result, in file order
    };
    const Case cases[] = {
        {"a98 default", Picture::colors, profile, {}, "iCCP "},
        {"a98 lossless", Picture::colors, profile, {"-lossless"}, "iCCP "},
        {"a98 nostrip", Picture::colors, profile, {"-nostrip"}, "iCCP "},
        {"a98 strip", Picture::colors, profile, {"-strip"}, ""},
        {"a98 srgb", Picture::colors, profile, {"-srgb", "-lossless"}, ""},
        {"a98 on grays default", Picture::grays_as_rgb, profile, {}, "iCCP "},
        {"a98 on grays lossless", Picture::grays_as_rgb, profile, {"-lossless"}, "iCCP "},
        {"gray profile lossless", Picture::gray, gray_profile, {"-lossless"}, "iCCP "},
        {"gray profile default", Picture::gray, gray_profile, {}, "iCCP "},
        {"sRGB set default", Picture::colors, srgb_set(), {}, ""},
        {"sRGB set lossless", Picture::colors, srgb_set(), {"-lossless"}, ""},
        {"sRGB set nostrip", Picture::colors, srgb_set(), {"-nostrip", "-lossless"}, "sRGB gAMA cHRM "},
        {"sRGB set strip", Picture::colors, srgb_set(), {"-strip"}, ""},
        {"turned default", Picture::colors, {{"eXIf", pngfx::exif_tiff(true, 6)}}, {}, "eXIf "},
        {"turned lossless", Picture::colors, {{"eXIf", pngfx::exif_tiff(true, 6)}}, {"-lossless"}, "eXIf "},
        {"turned strip", Picture::colors, {{"eXIf", pngfx::exif_tiff(true, 6)}}, {"-strip"}, ""},
        {"upright default", Picture::colors, {{"eXIf", pngfx::exif_tiff(true, 1)}}, {}, ""},
        {"a98 turned default", Picture::colors, {{"iCCP", a98}, {"eXIf", pngfx::exif_tiff(true, 8)}}, {}, "iCCP eXIf "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Anim anim = two_frames(c.picture);
        const Bytes input = with_chunks_after_ihdr(build_apng(anim), c.chunks);
        uint8_t status = 255;
        const Bytes output = optimise(input, c.options, &status);
        ASSERT_EQ(status, 0);
        ASSERT_LT(output.size(), input.size());
        EXPECT_EQ(validate_apng(output), "");
        EXPECT_EQ(color_chunk_types(output), c.kept);

        // The PNG road on frame 0 as a still picture keeps the same chunks.
        const Bytes still = still_counterpart(anim, c.chunks);
        uint8_t still_status = 255;
        const Bytes still_output = optimise(still, c.options, &still_status);
        ASSERT_EQ(still_status, 0);
        ASSERT_LT(still_output.size(), still.size());
        EXPECT_EQ(color_chunk_types(output), color_chunk_types(still_output));

        const Shown in = shown_by_libpng(input), out = shown_by_libpng(output);
        ASSERT_TRUE(out.read);
        const bool profile_kept = std::string(c.kept).find("iCCP") != std::string::npos;
        // libpng takes the profile only where it fits the colour type.
        EXPECT_EQ(out.iccp, profile_kept) << "colour type " << out.color_type;
        if (profile_kept) {
            EXPECT_EQ(out.profile_length, in.profile_length);
            EXPECT_EQ(out.profile_crc, in.profile_crc);
        }
        if (std::string(c.kept).find("sRGB") != std::string::npos) {
            EXPECT_TRUE(out.srgb && out.gama && out.chrm);
        }
        if (c.options.size() == 1 && c.options[0] == "-lossless") {
            EXPECT_EQ(compare_playback(render(input), render(output)), "");
        }
    }
}

// An animation the road cannot encode smaller (its own effort-0 result, run
// again at the highest effort) still loses the chunks a strip level drops:
// its own frames with only the kept chunks are a candidate too.
TEST(ApngColorChunks, DroppedWhenNoSmallerEncodingIsFound)
{
    Anim noise;
    noise.width = 40;
    noise.height = 30;
    noise.color_type = 2;
    uint32_t seed = 1;
    for (int k = 0; k < 3; ++k) {
        Frame f;
        f.w = 40;
        f.h = 30;
        for (int i = 0; i < 40 * 30 * 3; ++i) f.raw.push_back(uint8_t(pngfx::lcg_next(seed)));
        noise.frames.push_back(f);
    }
    uint8_t status = 255;
    const Bytes best = optimise(build_apng(noise), {"-lossless", "-png-s0", "-strip"}, &status);
    ASSERT_EQ(status, 0);
    std::vector<Chunk> chunks = srgb_set();
    chunks.push_back({"eXIf", pngfx::exif_tiff(true, 8)});
    const Bytes input = with_chunks_after_ihdr(best, chunks);
    struct Case {
        std::vector<std::string> options;
        const char* kept;
    };
    const Case cases[] = {
        {{"-lossless", "-strip"}, ""},
        {{"-lossless"}, "eXIf "},
        {{"-lossless", "-nostrip"}, "sRGB gAMA cHRM eXIf "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        const Bytes output = optimise(input, c.options, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(color_chunk_types(output), c.kept);
        EXPECT_LE(output.size(), input.size());
        EXPECT_EQ(compare_playback(render(input), render(output)), "");
    }
}
