#include "driver.h"
#include "mirtpng.h"
#include "png_optimizer.h"

uint8_t encode_lossless(std::vector<uint8_t>& output, std::vector<uint8_t>&, file_flags* ff)
{
    output.clear();
    return ff->status = 1;
}
uint8_t encode_lossless_fast(std::vector<uint8_t>& output, std::vector<uint8_t>&, mirtpng::State&, file_flags* ff)
{
    output.clear();
    return ff->status = 1;
}
void posterize_rgba(std::vector<uint8_t>&, const file_flags*) {}
uint8_t encode_posterized(std::vector<uint8_t>& output, std::vector<uint8_t>&, file_flags* ff)
{
    output.clear();
    return ff->status = 1;
}
uint8_t encode_palette(std::vector<uint8_t>& output, std::vector<uint8_t>&, file_flags* ff)
{
    output.clear();
    return ff->status = 1;
}
uint8_t encode_palette_png(std::vector<uint8_t>& output, std::vector<uint8_t>&, bool, file_flags* ff)
{
    output.clear();
    return ff->status = 1;
}
