// The JPEG library must be mozjpeg (static, with its extension parameters),
// never the system libjpeg whose headers are also on the machine.
#include <cstdio>
// The library's headers have no C++ linkage guards of their own.
extern "C" {
#include <jpeglib.h>
#include <transupp.h>
}
#include <gtest/gtest.h>

TEST(JpegLibrary, CompressProfileParameterIsAvailable)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    ASSERT_TRUE(jpeg_c_int_param_supported(&cinfo, JINT_COMPRESS_PROFILE));
    jpeg_c_set_int_param(&cinfo, JINT_COMPRESS_PROFILE, JCP_FASTEST);
    EXPECT_EQ(jpeg_c_get_int_param(&cinfo, JINT_COMPRESS_PROFILE), (int)JCP_FASTEST);
    jpeg_c_set_int_param(&cinfo, JINT_COMPRESS_PROFILE, JCP_MAX_COMPRESSION);
    EXPECT_EQ(jpeg_c_get_int_param(&cinfo, JINT_COMPRESS_PROFILE), (int)JCP_MAX_COMPRESSION);
    jpeg_destroy_compress(&cinfo);
}

TEST(JpegLibrary, LosslessTransformsAreLinked)
{
    jpeg_transform_info info{};
    info.transform = JXFORM_ROT_90;
    info.perfect = TRUE;
    EXPECT_EQ(info.transform, JXFORM_ROT_90);
    // jtransform_request_workspace is in transupp: taking its address forces the link.
    auto fn = &jtransform_request_workspace;
    EXPECT_NE(fn, nullptr);
}
