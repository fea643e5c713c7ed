// Conversion of a PNG's pixels from its embedded ICC profile to sRGB. The
// profile is read again from the file with libpng; the colours go through
// lcms2. Any failure leaves the pixels as they were and is reported.
#include <lcms2.h>
#include <lcms2_plugin.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "libpng_structs.h"
#include "memory_failures.h"
#include "png_optimizer.h"
#include "record.h"
#include "srgb.h"

namespace {

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct profile_closer {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
struct transform_deleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
struct curve_deleter {
    void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};
using profile_ptr = std::unique_ptr<void, profile_closer>;
using transform_ptr = std::unique_ptr<void, transform_deleter>;

// Reads the file's iCCP profile into a malloc'd buffer (null when there is
// none or libpng fails). libpng reports errors by longjmp: only plain data
// live across the setjmp.
unsigned char* read_icc_profile(FILE* file, size_t* size)
{
    *size = 0;
    png_structp png = create_libpng_reader();
    if (!png) return nullptr;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    png_init_io(png, file);
    // Only the profile is wanted: every other ancillary chunk is skipped
    // unread, so text chunks are never inflated.
    static const png_byte iccp[5] = {'i', 'C', 'C', 'P', 0};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, iccp, 1);
    // The profile comes before the image data: the header chunks suffice.
    png_read_info(png, info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    unsigned char* copy = nullptr;
    if ((png_get_iCCP(png, info, &name, &compression, &profile, &length) & PNG_INFO_iCCP) && profile && length) {
        copy = static_cast<unsigned char*>(noting_malloc(length));
        if (copy) {
            std::memcpy(copy, profile, length);
            *size = length;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return copy;
}

// Gray with the sRGB tone curve, for gray images: they stay gray.
profile_ptr srgb_gray_profile()
{
    const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    std::unique_ptr<cmsToneCurve, curve_deleter> curve(cmsBuildParametricToneCurve(nullptr, 4, params));
    if (!curve) return nullptr;
    return profile_ptr(cmsCreateGrayProfile(cmsD50_xyY(), curve.get()));
}

// Converts n RGBA pixels in place. Returns false when no transform could be made.
bool convert_pixels(cmsHPROFILE source, uint8_t* px, size_t n, bool gray)
{
    const cmsColorSpaceSignature space = cmsGetColorSpace(source);
    if (!gray) {
        if (space != cmsSigRgbData) return false;
        profile_ptr srgb(cmsCreate_sRGBProfile());
        if (!srgb) return false;
        transform_ptr t(cmsCreateTransform(source, TYPE_RGBA_8, srgb.get(), TYPE_RGBA_8, INTENT_PERCEPTUAL, 0));
        if (!t) return false;
        // Alpha is left where it is: the transform does not touch extra channels.
        cmsDoTransform(t.get(), px, px, static_cast<cmsUInt32Number>(n));
        return true;
    }
    if (space != cmsSigRgbData && space != cmsSigGrayData) return false;
    profile_ptr target = srgb_gray_profile();
    if (!target) return false;
    const bool gray_source = space == cmsSigGrayData;
    transform_ptr t(cmsCreateTransform(source, gray_source ? TYPE_GRAY_8 : TYPE_RGBA_8, target.get(), TYPE_GRAY_8,
                                       INTENT_PERCEPTUAL, 0));
    if (!t) return false;
    // Pixel sizes differ between the sides: the gray values go to their own buffer.
    std::vector<uint8_t> out(n);
    if (gray_source) {
        std::vector<uint8_t> in(n);
        for (size_t i = 0; i < n; ++i) in[i] = px[4 * i];
        cmsDoTransform(t.get(), in.data(), out.data(), static_cast<cmsUInt32Number>(n));
    } else {
        cmsDoTransform(t.get(), px, out.data(), static_cast<cmsUInt32Number>(n));
    }
    for (size_t i = 0; i < n; ++i) px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = out[i];
    return true;
}

// lcms2's own allocator refuses a block of none or of more than this: that
// is a bound on what a profile may ask for, not a shortage.
constexpr cmsUInt32Number lcms_max_block = cmsUInt32Number(512) << 20;

void* lcms_malloc(cmsContext, cmsUInt32Number bytes)
{
    return noting_malloc_within(bytes, lcms_max_block);
}

void* lcms_realloc(cmsContext, void* p, cmsUInt32Number bytes)
{
    return noting_realloc_within(p, bytes, lcms_max_block);
}

void lcms_free(cmsContext, void* p) { std::free(p); }

}  // namespace

void install_lcms_memory_handler()
{
    // lcms2 keeps the plugin's address: it lives as long as the process.
    static cmsPluginMemHandler handler = {
        {cmsPluginMagicNumber, LCMS_VERSION, cmsPluginMemHandlerSig, nullptr},
        lcms_malloc, lcms_free, lcms_realloc, nullptr, nullptr, nullptr};
    (void)cmsPlugin(&handler);
}

bool convert_png_to_srgb(const std::string& path, std::vector<uint8_t>& pixels, file_flags* ff)
{
    const size_t n = std::min<size_t>(ff->pixel_count, pixels.size() / 4);
    if (n == 0 || n > 0xFFFFFFFFu) return false;
    std::unique_ptr<FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    size_t size = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> icc(read_icc_profile(file.get(), &size), &std::free);
    file.reset();
    if (!icc) return false;
    profile_ptr source(cmsOpenProfileFromMem(icc.get(), static_cast<cmsUInt32Number>(size)));
    if (!source) return false;
    try {
        if (!convert_pixels(source.get(), pixels.data(), n, ff->is_gray != 0)) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The converted image no longer needs the profile.
    ff->keep_icc = 0;
    return true;
}
