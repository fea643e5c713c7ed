/*
 * Checks convert_png_to_srgb against lcms2 called directly. Each test writes a small PNG with
 * libpng into a per-process temporary folder, optionally carrying an ICC profile built with lcms2,
 * and compares the function's pixels with those of an lcms2 transform to sRGB. RGB pictures must
 * match exactly, gray pictures must stay gray and land close to lcms2, and a file without a
 * profile, an unreadable file or a missing one must return false and leave pixels and keep_icc
 * alone. A last test checks how the installed lcms2 memory handler reports refused allocations.
 */
#include <gtest/gtest.h>
#include <lcms2.h>
#include <lcms2_plugin.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../platform/allocation_faults.h"
#include "pixel_fixture.h"
#include "memory_failures.h"
#include "png_optimizer.h"
#include "srgb.h"

namespace {

using fixture::Image;
namespace fs = std::filesystem;

// Two calls: the first, with a null buffer, only reports the serialized length; the second writes
// that many bytes. The profile is closed here, so the caller must not use it afterwards.
std::vector<uint8_t> save_profile(cmsHPROFILE profile)
{
    cmsUInt32Number length = 0;
    cmsSaveProfileToMem(profile, nullptr, &length);
    std::vector<uint8_t> bytes(length);
    cmsSaveProfileToMem(profile, bytes.data(), &length);
    cmsCloseProfile(profile);
    return bytes;
}

// A wide-gamut RGB profile (Adobe-like primaries, gamma 2.2).
std::vector<uint8_t> wide_rgb_profile()
{
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    // One curve serves all three channels; it is freed right after the profile is built, before
    // the profile is saved.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return save_profile(p);
}

std::vector<uint8_t> gray_profile()
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return save_profile(p);
}

// Writes a 2 x 2 PNG of the colour type with an optional iCCP chunk; only
// plain data live across the setjmp.
bool write_png(const char* path, int color_type, const uint8_t* icc, size_t icc_size)
{
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here on any error after this point; the structs are destroyed and the file
    // closed, so a failed write returns false instead of leaking.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, 2, 2, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // With a null icc no iCCP chunk is written, which gives the profile-less case.
    if (icc) png_set_iCCP(png, info, "test", 0, icc, static_cast<png_uint_32>(icc_size));
    png_write_info(png, info);
    // Eight bytes cover a 2-pixel row of any colour type used here (6 bytes for RGB, 2 for gray);
    // the same row is written for both rows.
    png_byte row[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    png_write_row(png, row);
    png_write_row(png, row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

class SrgbTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the folder name keeps parallel test processes apart; TearDown removes
        // the whole folder.
        dir_ = fs::temp_directory_path() / ("quarn_srgb_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

Image colourful(uint32_t n)
{
    // One row of n RGBA pixels; the same n rebuilds the same pixels, which the tests use as the
    // untouched reference.
    Image img = fixture::noise(n, 1, 4, 21, true);
    return img;
}

TEST_F(SrgbTest, RgbProfileMatchesLcmsCalledDirectly)
{
    const std::vector<uint8_t> icc = wide_rgb_profile();
    const std::string file = path("wide.png");
    ASSERT_TRUE(write_png(file.c_str(), PNG_COLOR_TYPE_RGB, icc.data(), icc.size()));

    Image img = colourful(500);
    Image want = img;
    cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    // Perceptual intent with 8-bit RGBA in and out, transformed in place, so the alpha bytes in
    // want stay as they were.
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGBA_8, out, TYPE_RGBA_8, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(t, nullptr);
    cmsDoTransform(t, want.data(), want.data(), 500);
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(out);

    file_flags ff = fixture::flags_for(500, 1);
    ff.is_gray = 0;
    ff.keep_icc = 1;
    // keep_icc was set to 1, and a successful conversion must clear it.
    EXPECT_TRUE(convert_png_to_srgb(file, img, &ff));
    EXPECT_EQ(img, want);
    EXPECT_EQ(ff.keep_icc, 0);
    // The conversion must actually have changed the pixels, so the equality above is not trivial.
    EXPECT_NE(img, colourful(500));
}

TEST_F(SrgbTest, GrayImagesAreConvertedAndStayGray)
{
    struct Case {
        const char* name;
        int color_type;
        std::vector<uint8_t> icc;
    };
    const Case cases[] = {
        {"gray PNG, gray profile", PNG_COLOR_TYPE_GRAY, gray_profile()},
        {"RGB PNG of gray pixels, RGB profile", PNG_COLOR_TYPE_RGB, wide_rgb_profile()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("gray.png");
        ASSERT_TRUE(write_png(file.c_str(), c.color_type, c.icc.data(), c.icc.size()));
        // A ramp of all 256 gray levels, with alpha running the other way (level 0 has alpha 255),
        // so lost or swapped channels show.
        Image img(256 * 4);
        for (int v = 0; v < 256; ++v) {
            img[4 * v] = img[4 * v + 1] = img[4 * v + 2] = static_cast<uint8_t>(v);
            img[4 * v + 3] = static_cast<uint8_t>(255 - v);
        }
        // lcms2 directly: the gray levels converted to sRGB colour.
        std::vector<uint8_t> levels(256), rgb(256 * 3);
        for (int v = 0; v < 256; ++v) levels[v] = static_cast<uint8_t>(v);
        cmsHPROFILE in = cmsOpenProfileFromMem(c.icc.data(), static_cast<cmsUInt32Number>(c.icc.size()));
        cmsHPROFILE out = cmsCreate_sRGBProfile();
        const bool gray_in = c.color_type == PNG_COLOR_TYPE_GRAY;
        // A gray PNG feeds the single-channel levels to lcms2; an RGB PNG feeds the ramp itself
        // read as RGBA. Both give 3-byte RGB, whose green channel is the reference.
        cmsHTRANSFORM t = cmsCreateTransform(in, gray_in ? TYPE_GRAY_8 : TYPE_RGBA_8, out, TYPE_RGB_8,
                                             INTENT_PERCEPTUAL, 0);
        ASSERT_NE(t, nullptr);
        cmsDoTransform(t, gray_in ? levels.data() : img.data(), rgb.data(), 256);
        cmsDeleteTransform(t);
        cmsCloseProfile(in);
        cmsCloseProfile(out);

        file_flags ff = fixture::flags_for(256, 1);
        ff.is_gray = 1;
        EXPECT_TRUE(convert_png_to_srgb(file, img, &ff));
        EXPECT_EQ(ff.keep_icc, 0);
        int worst = 0, changed = 0;
        for (int v = 0; v < 256; ++v) {
            const uint8_t* p = &img[4 * v];
            ASSERT_EQ(p[0], p[1]);
            ASSERT_EQ(p[1], p[2]);
            EXPECT_EQ(p[3], 255 - v);
            // Each level must stay within 2 of lcms2's green, and more than 50 of the 256 levels
            // must change, proving a conversion ran.
            worst = std::max(worst, std::abs(int(p[1]) - int(rgb[3 * v + 1])));
            changed += p[0] != v;
        }
        EXPECT_LE(worst, 2);
        EXPECT_GT(changed, 50);
    }
}

TEST_F(SrgbTest, NoProfileOrNoFileLeavesEverythingAndSaysSo)
{
    const std::string plain = path("plain.png");
    ASSERT_TRUE(write_png(plain.c_str(), PNG_COLOR_TYPE_RGB, nullptr, 0));
    const std::string broken = path("broken.png");
    {
        std::ofstream f(broken, std::ios::binary);
        // A file that is not a readable PNG; only its rejection matters.
        const char bytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR garbage that is not a header";
        f.write(bytes, sizeof bytes);
    }
    // The three failing inputs: a valid PNG without iCCP, an unreadable file and a path that does
    // not exist.
    for (const std::string& file : {plain, broken, path("missing.png")}) {
        Image img = colourful(4);
        file_flags ff = fixture::flags_for(4, 1);
        ff.keep_icc = 1;
        EXPECT_FALSE(convert_png_to_srgb(file, img, &ff)) << file;
        EXPECT_EQ(img, colourful(4)) << file;
        EXPECT_EQ(ff.keep_icc, 1);
    }
}

// Once installed, lcms2 takes its memory where a shortage is noted, for the
// profiles and transforms of PNG and JPEG alike; a block beyond lcms2's own
// bound is refused as before, without counting as a shortage.
TEST(LcmsMemory, ShortageIsNotedAndTheBoundStays)
{
    // While allocation_faults::refused is set, creating a profile must fail and the watch must see
    // a shortage noted.
    install_lcms_memory_handler();
    {
        const memory_failure_watch watch;
        allocation_faults::refused = true;
        cmsHPROFILE p = cmsCreate_sRGBProfile();
        allocation_faults::refused = false;
        EXPECT_EQ(p, nullptr);
        if (p) cmsCloseProfile(p);
        EXPECT_TRUE(watch.noted());
    }
    const memory_failure_watch watch;
    // 2^31 bytes requested straight through lcms2's allocator must come back null.
    void* huge = _cmsMalloc(nullptr, cmsUInt32Number(1) << 31);
    EXPECT_EQ(huge, nullptr);
    _cmsFree(nullptr, huge);
    // A normal request afterwards still succeeds, and neither it nor the oversized refusal may
    // count as a shortage.
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    EXPECT_NE(p, nullptr);
    cmsCloseProfile(p);
    EXPECT_FALSE(watch.noted());
}

}  // namespace
