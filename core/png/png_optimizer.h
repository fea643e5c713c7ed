#pragma once
// PNG optimiser: the road of one still PNG file, and the start that animated
// files share with it before they take their own road.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory_budget.h"
#include "memory_estimate.h"
#include "mirtpng.h"
#include "record.h"

// The start that every PNG file takes, still or animated: the record as the
// file's processing started, the whole file, the codec state its chunk
// inspection filled, and the file's share of memory, held to the road's end.
struct png_road_start {
    file_flags given{};
    std::vector<uint8_t> input;
    mirtpng::State state;
    std::optional<memory_reservation> memory;
};

// Loads the file at path, inspects its chunks into *ff (is_apng tells an
// animation) and reserves the memory its road needs, waiting until that is
// free. False when the file stops here, with its status in ff->status.
[[nodiscard]] bool start_png_road(const std::string& path, png_road_start* start, file_flags* ff);

// The rest of the road of a still PNG file after its start; returns its
// status byte (also left in ff->status).
uint8_t optimize_still_png(const std::string& path, png_road_start& start, file_flags* ff);

// Makes every lcms2 profile and transform of the process (PNG and JPEG alike)
// take its memory through the noting allocator. Called once at start-up,
// before any thread uses lcms2.
void install_lcms_memory_handler();
