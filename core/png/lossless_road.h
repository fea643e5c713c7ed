#pragma once
// Working set of the lossless trials, shared by the main road and its
// palette-class stage (internal header).
#include <array>
#include <cstdint>
#include <vector>

#include "encode_steps.h"

// Where a stage of the road continues.
enum class lossless_next : uint8_t {
    extra_trial,   // extra trial and row filters, then the final encode
    final_encode,
    done,          // the output is the result; status already set
    failed,
};

struct lossless_road {
    lossless_road(std::vector<uint8_t>& out, std::vector<uint8_t>& img, file_flags* f)
        : output(out), image(img), ff(f) {}

    std::vector<uint8_t>& output;
    std::vector<uint8_t>& image;
    file_flags* ff;

    mirtpng::State s1;  // every sequential trial and the final encode
    mirtpng::State s2;  // trial A of the parallel form
    std::vector<uint8_t> t1, t2, t3;
    std::vector<uint8_t> row_filters;  // predefined filters of s1, one per row
    MirtPNGPaletteOrder order;         // R: the record of the final encode
    bool photographic_road = false;

    // Encodes the image into out with s1 and order (or the given record).
    uint32_t encode(std::vector<uint8_t>& out);
    uint32_t encode(std::vector<uint8_t>& out, const MirtPNGPaletteOrder& with);
    // Switches s1 to the filters of png when it holds one per row.
    void use_row_filters_of(const std::vector<uint8_t>& png);
};

// The palette-class stage: forced colour types and palette-order trials.
// second_won_on_entry is the road's second_trial_won when the stage starts.
lossless_next run_palette_class_trials(lossless_road& road, bool second_won_on_entry);

// The palette-class stage's last step: from the sizes of the palette-order
// trials P1..P4 (png_no_size for one that did not run or failed) and their
// records, the order (and, where no trial stands, the filter) of the final
// encode. Reads and writes best_trial_size, trial_size_b, trial_size_ratio
// and second_trial_won. small: at most 65,536 pixels.
void choose_palette_order(const std::array<uint32_t, 4>& sizes, const std::array<MirtPNGPaletteOrder, 4>& records,
                          bool e_won, uint32_t translucent, bool small, MirtPNGPaletteOrder& order,
                          mirtpng::State& s1, file_flags* ff);

// Gives dst the encoder settings and colour modes of src.
[[nodiscard]] unsigned configure_like(mirtpng::State& dst, const mirtpng::State& src);
