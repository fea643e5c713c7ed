#pragma once
// JPEG road: analyses one JPEG file, settles its per-file options and
// optimises it in place (lossless coefficient transcoding by effort level, or
// a lossy re-encode with its metadata carried over), or writes previews.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "memory_budget.h"

struct file_flags;
struct jpeg_compress_struct;

// Runs the road of one JPEG file described by *ff and returns its status byte.
uint8_t optimize_jpeg_file(const std::string& path, file_flags* ff);

// What the road's large buffers take at most, from the file's frame header
// and its size, before the analysis (which on a progressive file holds every
// coefficient): on the file's own thread (the road starts no team). A lossy
// plan holds the decode, resize and encode at the size the decoder scales to
// at first (alone), and grows to what a transcode beside it holds (most)
// before it takes one; a lossless plan holds the transcode from the start.
// Sits above the measured peaks (VmHWM, bench/memory_peaks.sh).
[[nodiscard]] memory_need jpeg_memory_need(const std::string& path, const file_flags* ff);

// Orientation, ICC presence, size, component count, grayness and, for a
// three-component file, the estimated quality (which may restrict the file to
// lossless transcoding). Returns the status: 0, or 1 when the file cannot be
// read as a JPEG the road can handle (also set in ff->status).
uint8_t analyze_jpeg(const std::string& path, file_flags* ff);

// Quality 0..100 whose luma matrix by the quality rule is nearest to the
// stream's own; 100 when the stream has none.
uint8_t estimate_jpeg_quality(const uint8_t* data, size_t size);

// Combines the run's options with the analysis into the file's plan: metadata
// kept, rotation, sRGB conversion, grayscale handling, CMYK handling and the
// default effort. May set ff->status to 2 (skipped by the metadata policy).
void normalise_jpeg_options(file_flags* ff);

// Compression parameters of a coefficient transcode at ff->jpeg_level. Call
// after jpeg_copy_critical_parameters and before jpeg_write_coefficients.
void set_jpeg_compression_profile(jpeg_compress_struct* cinfo, const file_flags* ff);

// Keeps the quality of a lossy re-encode within 70/80..99.
void clamp_jpeg_quality(file_flags* ff);

// The lowest quality a re-encode uses: 70 for a photograph, 80 otherwise.
[[nodiscard]] uint8_t jpeg_quality_floor(bool photographic);

// Decoder reduction (1, 2, 4 or 8) for the requested resize; cancels a resize
// that would not shrink the picture or lies outside 24..4096.
void choose_dct_scale(file_flags* ff);

// A buffer allocated by the JPEG library's memory destination (malloc).
struct malloc_deleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
struct jpeg_buffer {
    std::unique_ptr<unsigned char, malloc_deleter> data;
    size_t size = 0;
};

// Rewrites the coefficients of `source` into `destination` with the entropy
// coding of ff->jpeg_level, applying the Exif orientation (ff->rotate) and a
// grayscale conversion where the record asks for them, and copying the
// application segments that ff->strip_level keeps. The destination is
// replaced only when the result is smaller than ff->input_size (or
// ff->force_write is set) and decodes to exactly the coefficients written.
// Returns ff->status; sets it to 1 only for a damaged source or a failed write.
uint8_t transcode_jpeg_lossless(const std::string& source, const std::string& destination,
                                file_flags* ff);

// What the lossless road makes of a stream held in memory: true with `out`
// holding the bytes transcode_jpeg_lossless writes (the transcode, or the
// input with only the kept segments, whichever is smaller) when they are
// smaller than ff->input_size (or ff->force_write is set); false when
// nothing would be written. Sets ff->status to 1 for a damaged source.
[[nodiscard]] bool lossless_jpeg_result(const uint8_t* data, size_t size, file_flags* ff,
                                        jpeg_buffer* out);

// The same transcode of a whole JPEG stream held in memory, second pass
// included, touching no file: on success (true) `out` holds the new stream,
// whatever its size, and ff->output_size its length. At effort 2 and above
// it is never larger than the same coefficients written at effort 1. Sets
// ff->status to 1 for a damaged source.
[[nodiscard]] bool transcode_jpeg_memory(const uint8_t* data, size_t size, file_flags* ff,
                                         jpeg_buffer* out);

// Transcodes a first pass's result again from memory at ff->jpeg_level and
// writes it to `destination` when smaller than both the first pass and
// ff->input_size. Used after a grayscale conversion at high effort.
uint8_t transcode_jpeg_second_pass(jpeg_buffer first_pass, const std::string& destination,
                                   file_flags* ff);

// Decodes the file (turned upright first with ff->rotate, reduced for
// ff->resize), measures or resizes the picture, converts it to sRGB and
// sharpens it where asked, carries the metadata the strip level keeps and
// re-encodes it at ff->quality. At effort 2 and above the result is also
// transcoded losslessly in memory, the smaller kept. The file is replaced
// when the checked result is smaller than ff->input_size; with ff->preview
// the result and its view go to the work folder instead. Where no new pixels
// were asked for (no resize, sharpening, gray or sRGB conversion), a result
// above 9/10 of the file, or a target lifted to a quality the file does not
// exceed, leaves the file untouched and sets ff->png_mode to lossless: the
// caller transcodes it instead. So does a result that the lossless road
// under `lossless_plan` (the file's plan on that road, when given) makes no
// larger, tried only where the file's coding leaves a transcode within reach
// of the re-encode; the road's result then comes back in `lossless_result`
// (when given), and *lossless_plan as that road leaves it, for the caller to
// write instead of transcoding again. Before each transcode (the turn
// upright, the squeeze, the trial of the lossless road) `memory`, when given,
// grows to its most; where it cannot, the file fails. Returns ff->status: 1
// when any step failed.
uint8_t reencode_jpeg_lossy(const std::string& path, file_flags* ff, file_flags* lossless_plan = nullptr,
                            jpeg_buffer* lossless_result = nullptr, memory_reservation* memory = nullptr);

// Gray test and neighbour statistics of a decoded picture (the first three
// samples of each of ff->pixel_count pixels of ff->channels bytes): clears
// is_gray at a coloured pixel, sets stat_changed_pct, stat_flat_pct,
// stat_edge_count (red-dominant pixels followed by a green- or blue-dominant
// or much darker one) and photographic, and clears to_srgb for a gray one.
void measure_jpeg_picture(const std::vector<uint8_t>& pixels, file_flags* ff);

// Sampling mode (an sjpeg::YuvMode) of the re-encode from the statistics,
// the grayness and the source's sampling; lowers an automatic quality by 3
// for a picture with 2 to 28 edges and at most 68% flat pairs.
int choose_jpeg_sampling(file_flags* ff, uint8_t file_components);

// Writes a PNG view of the JPEG file at `path` (RGBA, stored blocks, scaled
// to the preview size or ff->resize) as "temp-view.png" in the work folder.
// Returns ff->status: 1 when it cannot be read or written, or the PNG
// codec's error number (the view is then not written).
uint8_t write_jpeg_preview(const std::string& path, file_flags* ff);
