#pragma once
// Output assembly: the result checked, given back the input's kept chunks,
// and written (or previewed).

#include <cstdint>
#include <string>
#include <vector>

struct file_flags;
class rgba_reference;

// What the output step checks a result against and what the views show.
struct png_output_sources {
    // Pixels (ff's width x height, RGBA) that a lossless result must decode
    // to, alpha and the colour of every visible pixel; null for lossy results.
    const rgba_reference* lossless_reference = nullptr;
    // The decoded input, shown by "-preview-original" (taken by the call).
    std::vector<uint8_t>* original = nullptr;
    uint32_t original_width = 0;
    uint32_t original_height = 0;
    // No option changed the picture (no resize, gray conversion, flattening,
    // sharpening or sRGB conversion): the input's own image data show it.
    bool input_pixels_kept = false;
};

// Decodes a result with a fresh codec state: true when it gives ff's width x
// height and, with a reference, the reference's visible pixels. The decoded
// RGBA pixels go to *decoded when it is given.
bool check_png_result(const std::vector<uint8_t>& png, const rgba_reference* lossless_reference,
                      const file_flags* ff, std::vector<uint8_t>* decoded);
// Puts the input's kept chunks (by keep_icc, keep_exif, strip_level and
// to_srgb) into the encoder's bare stream in output. eXIf goes before the
// image data. bKGD, sBIT and hIST are kept only when the colour type, bit
// depth and palette are unchanged. False when either chunk walk breaks off
// or a kept chunk's CRC does not match (then *damaged is set when given);
// output is then unchanged.
[[nodiscard]] bool assemble_png_chunks(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                                       const file_flags* ff, bool* damaged = nullptr);
// The input's chunks that say how the picture is shown (iCCP, sRGB, gAMA,
// cHRM, and eXIf for the orientation) that a rewrite keeps, by the same rules
// as assemble_png_chunks for a result of colour type output_color_type: whole
// chunks in input order, appended to out; all belong before the image data.
// False when the chunk walk breaks off, or when one of them has a CRC that
// does not match.
[[nodiscard]] bool collect_display_chunks(const std::vector<uint8_t>& input, uint8_t output_color_type,
                                          const file_flags* ff, std::vector<uint8_t>* out);
// The input's own image data (its critical chunks, tRNS, and an animation's
// acTL, fcTL and fdAT, in their order) with only the ancillary chunks a
// rewrite keeps: a still picture's at their places, as assemble_png_chunks
// puts them; an animation's that say how it is shown (iCCP, sRGB, gAMA, cHRM,
// eXIf) right after IHDR. False, out empty, when a walk breaks off before
// IEND or one of those chunks has a CRC that does not match.
[[nodiscard]] bool input_with_kept_chunks(const std::vector<uint8_t>& input, bool animated, const file_flags* ff,
                                          std::vector<uint8_t>* out);
// The road's last step: assembly, then the preview files, or the checked
// result replaces path through the safe replace when it is smaller than the
// input and longer than 37 bytes. With sources.input_pixels_kept the input's
// own image data with the kept chunks stand as a candidate beside the result.
// A broken walk, a failed check or a failed write sets status 1; a kept chunk
// whose CRC does not match leaves the file with status 2. Returns the status.
uint8_t assemble_png_output(const std::string& path, const std::vector<uint8_t>& input,
                            std::vector<uint8_t>& output, const png_output_sources& sources, file_flags* ff);
