// bench-libs: PNG::PNG
// Counts the pixels in which two PNG files differ visibly, decoded by libpng
// to 8-bit RGBA: in alpha, or in colour where alpha is not 0. Prints the count, or "size" when the pictures differ in size and
// "bad" when either does not decode. Usage: bench_changed_pixels a.png b.png
#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool decode(const char* path, std::vector<unsigned char>& rgba, png_uint_32& w, png_uint_32& h)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) return false;
    image.format = PNG_FORMAT_RGBA;
    rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    w = image.width;
    h = image.height;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s a.png b.png\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> a, b;
    png_uint_32 wa = 0, ha = 0, wb = 0, hb = 0;
    if (!decode(argv[1], a, wa, ha) || !decode(argv[2], b, wb, hb)) {
        std::puts("bad");
        return 0;
    }
    if (wa != wb || ha != hb) {
        std::puts("size");
        return 0;
    }
    unsigned long long changed = 0;
    for (size_t i = 0; i < a.size(); i += 4)
        changed += a[i + 3] != b[i + 3] || (a[i + 3] != 0 && std::memcmp(&a[i], &b[i], 3) != 0);
    std::printf("%llu\n", changed);
    return 0;
}
