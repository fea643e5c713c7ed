#pragma once
// Lanczos-3 resampler: the only image scaler. One object per thread; it
// caches filters, contributor lists and buffers between calls.
#include <cstdint>
#include <memory>

class lanczos_resampler {
public:
    lanczos_resampler();
    ~lanczos_resampler();
    lanczos_resampler(const lanczos_resampler&) = delete;
    lanczos_resampler& operator=(const lanczos_resampler&) = delete;

    // Scales an interleaved 8-bit image of channels (1..4) samples per pixel.
    // A stride of 0 or less means packed rows; scales of 0 mean source size /
    // destination size; offsets move the sampling grid. Source and
    // destination may be the same buffer. Throws std::bad_alloc.
    void resample(const uint8_t* source, int source_width, int source_height, int source_stride,
                  uint8_t* destination, int destination_width, int destination_height, int destination_stride,
                  int channels, double scale_x = 0, double scale_y = 0, double offset_x = 0,
                  double offset_y = 0);

private:
    struct cache;  // kernels, contributor lists and aligned work buffers
    std::unique_ptr<cache> cache_;
};
