#pragma once
// Steps shared by the encodings of this folder (internal header).
#include <cstdint>
#include <functional>
#include <vector>

#include "mirtpng.h"
#include "record.h"

// Empties out and encodes image (w x h in state.info_raw) into it with order;
// the automatic colour choice keeps to profile_color_types(ff).
// Returns the codec result (83 when memory runs out; out is then empty) and
// stores it, clamped to a byte, in ff->status.
unsigned encode_image(std::vector<uint8_t>& out, const std::vector<uint8_t>& image, uint32_t w, uint32_t h,
                      mirtpng::State& state, const MirtPNGPaletteOrder& order, file_flags* ff);
// The expected 8-bit RGBA bytes [offset, offset + n) of a check, or null
// when they cannot be had. Asked for in runs of whole 32 KiB blocks.
using rgba_source = std::function<const uint8_t*(uint64_t offset, uint64_t n)>;
// True when png decodes (fresh codec state) to width x height pixels and,
// with expected given, to those pixels: every byte, or with
// ignore_transparent_rgb the alpha and the colour wherever alpha is not 0.
bool png_decodes_to(const std::vector<uint8_t>& png, const rgba_source* expected, uint32_t width,
                    uint32_t height, bool ignore_transparent_rgb);
// True when two 8-bit RGBA buffers of bytes bytes have the same alpha
// everywhere and the same colour wherever alpha is not 0.
bool same_visible_pixels(const uint8_t* a, const uint8_t* b, uint64_t bytes);
// Every byte the same, or with ignore_transparent_rgb as same_visible_pixels.
bool same_pixels(const uint8_t* a, const uint8_t* b, uint64_t bytes, bool ignore_transparent_rgb);
// The codec result as a status byte: 0, the error number, or 1 above 255.
uint8_t status_byte(unsigned codec_result);

// The status of an encode that is the road's result: 0 only when out holds a
// whole PNG; otherwise out is emptied and the status is the codec error or 1.
// Also stored in ff->status.
uint8_t finish_encode(std::vector<uint8_t>& out, unsigned codec_result, file_flags* ff);

// The last check of an encoding's result: out must be a whole PNG that
// decodes to the visible pixels of expected (ff->width x ff->height, RGBA;
// with no_alpha every pixel's colour); otherwise out is emptied and the
// status is 1. Returns ff->status.
uint8_t verify_result(std::vector<uint8_t>& out, const std::vector<uint8_t>& expected, file_flags* ff);

// Runs an encoding body; an exception it lets out (memory running out) fails
// the file with status 83 and an empty output instead of leaving the call.
uint8_t guarded_encoding(std::vector<uint8_t>& out, file_flags* ff, const std::function<uint8_t()>& body);

// Runs each task once. With parallel set they may run at once on an OpenMP
// team of at most ff->inner_threads threads (the caller included), sized by
// the free slots of the process-wide compute budget and by what the runtime
// grants; otherwise, or without free slots, in order on the calling thread.
// Every task must write only its own results, so the outcome never depends on
// which ran where. An exception in a task is caught there: the call returns
// false and the file fails (the remaining tasks still run).
[[nodiscard]] bool run_sections(const std::vector<std::function<void()>>& tasks, bool parallel,
                                const file_flags* ff);

// True when a filtered trial first gives fully transparent pixels the colour
// of their neighbours: transparency kept, an alpha colour class, and more
// than one alpha value.
bool transparent_fill_wanted(const file_flags* ff);

// Rows [0, rows) of a 4-byte-per-pixel image of width w.
std::vector<uint8_t> top_rows(const std::vector<uint8_t>& image, uint32_t w, uint32_t rows);
