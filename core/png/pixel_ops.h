#pragma once
// Grayscale, sharpening, alpha flattening, black/white snapping and the
// smoothing blur, in place on 8-bit pictures whose sizes come from *ff
// (RGBA unless a function says otherwise). A function never reads or writes
// past the vector: a buffer shorter than the record says is treated as
// holding only the whole pixels it has.

#include <cstddef>
#include <cstdint>
#include <vector>

struct file_flags;

// Converts every coloured pixel to gray (gray_mode 1 weighted, other modes
// gamma-weighted; a gray_mode of 0 becomes 1) in four parallel sections and
// clears keep_icc. Allocates nothing.
void convert_to_gray(std::vector<uint8_t>& image, file_flags* ff);
// One section's work: pixels [first, end) of bytes_per_pixel bytes each.
void convert_range_to_gray(uint8_t* pixels, unsigned bytes_per_pixel, size_t first, size_t end, uint8_t gray_mode);
// Plus-shaped sharpening of strength ff->sharpen, in place. packed_rgb: 3
// bytes per pixel (JPEG road), else RGBA.
void sharpen_pixels(std::vector<uint8_t>& pixels, const file_flags* ff, bool packed_rgb);
// Composites every pixel that is not opaque onto white; alpha becomes 255.
void flatten_alpha(std::vector<uint8_t>& image, const file_flags* ff);
// Nearly black pixels become black and nearly white ones white.
void snap_black_white(std::vector<uint8_t>& image, const file_flags* ff);
// Recursive (infinite-impulse-response) Gaussian blur of an 8-bit image of
// width x height pixels with channels interleaved samples each, every channel
// on its own; edges continue their edge value. Returns the blurred samples
// as floats (same layout), or nothing for an empty image or a sigma below 0.5,
// where the recursion's coefficients stop being a low-pass filter. Throws
// std::bad_alloc.
std::vector<float> gaussian_blur_recursive(const uint8_t* pixels, uint32_t width, uint32_t height,
                                           unsigned channels, double sigma);
// A smoother form of the reduced-precision pass, in place on RGBA: pixels with
// alpha below 3 become transparent black, transparent pixels take the colours
// of their row neighbours, R, G and B values from 1 to 254 are smoothed by the
// recursive blur at sigma 0.5, and alpha values from 1 to 254 move onto a grid
// of step 3 around the mean of the left and upper neighbours' (new) alphas.
// Throws std::bad_alloc.
void posterize_rgba_smooth(std::vector<uint8_t>& image, const file_flags* ff);
