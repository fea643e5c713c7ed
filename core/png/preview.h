#pragma once
// Preview files of the PNG road.

#include <cstdint>
#include <vector>

struct file_flags;
struct png_output_sources;

// "-preview": the checked result as temp-result-png.png; a view image (the
// result's decode, or the decoded input with "-preview-original"; scaled down
// when taller than 1024 or wider than 1536) as temp-view.png, both in
// local_app_data_dir(). Status 1 when the folder is missing or a file cannot
// be written.
void write_png_previews(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                        const png_output_sources& sources, file_flags* ff);
