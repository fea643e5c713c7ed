// The JPEG library must be mozjpeg (static, with its extension parameters and
// the lossless transforms), never the system libjpeg whose headers are also on
// the machine: these tests use what only mozjpeg does.
#include <cstdio>
#include <cstdlib>
#include <vector>
// The library's headers have no C++ linkage guards of their own.
extern "C" {
#include <jpeglib.h>
#include <transupp.h>
}
#include <gtest/gtest.h>

namespace {

constexpr int kWidth = 48, kHeight = 32;

// A 48x32 gray picture brightening to the right and downwards: every block
// of a row or column has its own DC value.
std::vector<JSAMPLE> ramp()
{
    std::vector<JSAMPLE> px(kWidth * kHeight);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) px[y * kWidth + x] = JSAMPLE(x * 3 + y * 4 + (x * y) % 7);
    return px;
}

// Errors in these tests are test failures: the default handler's exit ends
// the test program, which ctest reports.
std::vector<unsigned char> compress(int profile)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_c_set_int_param(&c, JINT_COMPRESS_PROFILE, profile);
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> px = ramp();
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &px[c.next_scanline * kWidth];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<unsigned char> out(buf, buf + size);
    free(buf);
    return out;
}

struct Coefficients {
    int width = 0, height = 0;
    bool progressive = false;
    int blocks_wide = 0, blocks_high = 0;
    std::vector<int> dc;  // per block, row by row
};

Coefficients read(const std::vector<unsigned char>& jpeg)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    Coefficients r;
    r.width = int(d.image_width);
    r.height = int(d.image_height);
    r.progressive = d.progressive_mode != 0;
    r.blocks_wide = int(d.comp_info[0].width_in_blocks);
    r.blocks_high = int(d.comp_info[0].height_in_blocks);
    for (int y = 0; y < r.blocks_high; y++) {
        JBLOCKARRAY row = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[0], JDIMENSION(y), 1, FALSE);
        for (int x = 0; x < r.blocks_wide; x++) r.dc.push_back(row[0][x][0]);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return r;
}

}  // namespace

// The compression profile is mozjpeg's: its fastest setting writes a
// baseline file, its strongest a smaller progressive one of the same picture.
TEST(JpegLibrary, CompressProfilesChangeTheOutput)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    ASSERT_TRUE(jpeg_c_int_param_supported(&c, JINT_COMPRESS_PROFILE));
    jpeg_destroy_compress(&c);

    const std::vector<unsigned char> fastest = compress(JCP_FASTEST);
    const std::vector<unsigned char> strongest = compress(JCP_MAX_COMPRESSION);
    const Coefficients a = read(fastest), b = read(strongest);
    EXPECT_FALSE(a.progressive);
    EXPECT_TRUE(b.progressive);
    EXPECT_LT(strongest.size(), fastest.size());
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
}

// A perfect 90-degree turn through transupp moves every block: the DC values
// of the turned file are those of the original, transposed and mirrored.
TEST(JpegLibrary, LosslessTransformTurnsTheBlocks)
{
    const std::vector<unsigned char> src = compress(JCP_FASTEST);
    const Coefficients before = read(src);
    ASSERT_EQ(before.blocks_wide, kWidth / 8);

    jpeg_decompress_struct d;
    jpeg_compress_struct c;
    jpeg_error_mgr derr, cerr;
    d.err = jpeg_std_error(&derr);
    c.err = jpeg_std_error(&cerr);
    jpeg_create_decompress(&d);
    jpeg_create_compress(&c);
    jpeg_mem_src(&d, src.data(), src.size());
    jpeg_transform_info info{};
    info.transform = JXFORM_ROT_90;
    info.perfect = TRUE;
    jpeg_read_header(&d, TRUE);
    ASSERT_TRUE(jtransform_request_workspace(&d, &info));
    jvirt_barray_ptr* src_coefs = jpeg_read_coefficients(&d);
    jpeg_copy_critical_parameters(&d, &c);
    jvirt_barray_ptr* dst_coefs = jtransform_adjust_parameters(&d, &c, src_coefs, &info);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    jpeg_write_coefficients(&c, dst_coefs);
    jtransform_execute_transform(&d, &c, src_coefs, &info);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    const std::vector<unsigned char> turned(buf, buf + size);
    free(buf);

    const Coefficients after = read(turned);
    ASSERT_EQ(after.width, kHeight);
    ASSERT_EQ(after.height, kWidth);
    ASSERT_EQ(after.blocks_wide, before.blocks_high);
    ASSERT_EQ(after.blocks_high, before.blocks_wide);
    // Turned clockwise: block (x, y) of the result is block (y, H - 1 - x) of the original.
    for (int y = 0; y < after.blocks_high; y++)
        for (int x = 0; x < after.blocks_wide; x++)
            EXPECT_EQ(after.dc[y * after.blocks_wide + x],
                      before.dc[(before.blocks_high - 1 - x) * before.blocks_wide + y])
                << "block " << x << "," << y;
}
