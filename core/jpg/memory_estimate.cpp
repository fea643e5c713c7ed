// The JPEG road's memory estimate, from the frame header before anything is
// decoded. Each step of the road is counted by what it holds at once, and the
// road's need is the largest step: the lossy road's decode, resize and encode
// on the file's own reservation, the transcodes (the lossless road, the
// lossless rival of a re-encode, the turn upright, the squeeze of a
// re-encode) where the reservation grows for them. Fitted above the peaks
// (VmHWM, with the allocator's retention bounded as under a memory limit) of
// bench/memory_peaks.sh and of wallpapers and photographs up to 5640x3172 in
// every sampling, baseline and progressive, and of noise saved at quality 99
// (the most a picture codes).
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "jpeg_limits.h"
#include "jpeg_segments.h"
#include "jpg.h"
#include "record.h"
#include "resize.h"
#include "whole_file.h"

namespace {

constexpr uint64_t mib = uint64_t{1} << 20;
// The library's work memory, rows, saved segments and the road's records.
constexpr uint64_t road_fixed = 8 * mib;
// The resampler's kernels and blocks of rows.
constexpr uint64_t resampler_fixed = 16 * mib;
// A coefficient is a 16-bit number.
constexpr uint64_t coefficient_bytes = 2;
// The encoder's records of each block, its run-level store (which doubles as
// it fills) and its output, by stored sample of the picture it encodes: a
// quarter above noise saved at quality 99 and encoded again at 99.
constexpr uint64_t encoder_tenths_per_sample = 25;
// The records alone: 8 bytes a block.
constexpr uint64_t block_record_bytes_per_64_samples = 8;
// A picture encoded again at no more than its own quality (no new pixels)
// codes no more coefficients than its file holds: the run levels and the
// output stay within a few times the file (twice it for noise at 99).
constexpr uint64_t requantised_bytes_per_file_byte = 4;

// What the frame header and the scans say of the memory a picture takes.
struct jpeg_frame_facts {
    uint32_t width = 0, height = 0;
    unsigned components = 0;
    unsigned samples_per_64 = 0;  // stored samples per 64 pixels: 192 at 4:4:4, 96 at 4:2:0, 64 for gray
    bool buffered = false;        // progressive, or more than one scan: the decoder keeps every coefficient
};

jpeg_frame_facts frame_facts(const std::string& path)
{
    jpeg_frame_facts frame;
    std::vector<uint8_t> bytes;
    if (!read_whole_file(path, &bytes)) return frame;
    unsigned scans = 0;
    walk_jpeg_segments(bytes.data(), bytes.size(), [&](const jpeg_marker_segment& m) {
        if (m.marker == 0xDA) return ++scans < 2;
        // Start-of-frame markers: C0..CF less DHT (C4), JPG (C8) and DAC (CC).
        const bool sof = m.marker >= 0xC0 && m.marker <= 0xCF && m.marker != 0xC4 && m.marker != 0xC8 &&
                         m.marker != 0xCC;
        if (!sof || frame.components != 0) return true;
        if (m.length < 10 || m.at + 10 > bytes.size()) return false;
        const uint8_t* f = bytes.data() + m.at;
        const unsigned count = f[9];
        if (count == 0 || m.length < 10 + 3 * size_t{count} || m.at + 10 + 3 * size_t{count} > bytes.size())
            return false;
        unsigned hmax = 1, vmax = 1;
        for (unsigned c = 0; c < count; c++) {
            hmax = std::max(hmax, unsigned{f[11 + 3 * c]} >> 4);
            vmax = std::max(vmax, f[11 + 3 * c] & 15u);
        }
        for (unsigned c = 0; c < count; c++)
            frame.samples_per_64 += 64u * (unsigned{f[11 + 3 * c]} >> 4) * (f[11 + 3 * c] & 15u) / (hmax * vmax);
        frame.height = f[5] * 256u + f[6];
        frame.width = f[7] * 256u + f[8];
        frame.components = count;
        // SOF2, SOF6, SOF10, SOF14 are progressive.
        frame.buffered = (m.marker & 3) == 2;
        return true;
    });
    if (scans > 1) frame.buffered = true;
    return frame;
}

uint64_t stored_samples(uint64_t pixels, unsigned samples_per_64) { return pixels * samples_per_64 / 64; }

// A transcode of the picture: the decoder's coefficients and the check's
// read-back of the result (a third copy where the picture is turned), the
// file, its copy with only the kept segments, and the result (many times the
// file at efforts 3 and 4, which hold the trial scans of their search).
uint64_t transcode_bytes(uint64_t samples, uint64_t file_bytes, uint8_t jpeg_level, bool turns)
{
    const uint64_t copies = turns ? 3 : 2;
    const uint64_t files = jpeg_level >= 3 ? 10 : jpeg_level == 2 ? 6 : 4;
    return samples * coefficient_bytes * copies + file_bytes * files;
}

// The encoder of a picture of `pixels` in whichever sampling the road may
// choose for it: its records, run levels and output (at most `coded` beside
// the records), and the coefficient store where one fits under its bound.
uint64_t encoder_bytes(uint64_t pixels, const jpeg_frame_facts& frame, uint64_t coded)
{
    uint64_t most = 0;
    for (const unsigned per_64 : {192u, 96u, 64u}) {
        // A subsampled source is encoded subsampled, a gray one gray.
        if (per_64 > std::max(frame.samples_per_64, 64u) || (frame.components == 1 && per_64 != 64)) continue;
        const uint64_t samples = stored_samples(pixels, per_64);
        const uint64_t store = samples * coefficient_bytes;
        const uint64_t records = samples * block_record_bytes_per_64_samples / 64;
        most = std::max(most, (store > max_reencode_coefficient_store_bytes ? 0 : store) +
                                  std::min(samples * encoder_tenths_per_sample / 10, records + coded));
    }
    return most;
}

// The lossy road: the decode at the decoder's scale (every coefficient at
// full size besides, where the decoder buffers them), the resize, and the
// encode of the result, each beside the file and the decoded pixels. A
// progressive 4:4:4 wallpaper of 5120x2880 peaks in its decode: 84 MiB of
// coefficients beside 42 MiB of decoded pixels, as the last scan is read out.
uint64_t reencode_bytes(const jpeg_frame_facts& frame, uint64_t file_bytes, const file_flags* ff)
{
    file_flags planned = *ff;
    planned.width = frame.width;
    planned.height = frame.height;
    planned.dct_scale = 1;
    if (planned.resize != 0) choose_dct_scale(&planned);
    const uint32_t scale = planned.dct_scale;
    const uint64_t width = (uint64_t{frame.width} + scale - 1) / scale;
    const uint64_t height = (uint64_t{frame.height} + scale - 1) / scale;
    const uint64_t decoded = width * height * (frame.components == 4 ? 4 : 3);
    const uint64_t full_samples = stored_samples(uint64_t{frame.width} * frame.height, frame.samples_per_64);
    const uint64_t decode = (frame.buffered ? full_samples * coefficient_bytes : 0) + decoded + 2 * file_bytes;
    uint64_t encoded_pixels = width * height;
    uint64_t resize = 0;
    uint32_t new_w = 0, new_h = 0;
    if (planned.resize != 0 &&
        resized_sides(static_cast<uint32_t>(width), static_cast<uint32_t>(height), planned.resize, &new_w, &new_h)) {
        encoded_pixels = uint64_t{new_w} * new_h;
        // The resampler's intermediate: a float a sample, the source's width by the result's height.
        resize = decoded + width * new_h * 3 * sizeof(float) + resampler_fixed + file_bytes;
    }
    const uint64_t coded = new_pixels_asked(*ff, planned.resize != 0, ff->to_srgb != 0)
                               ? UINT64_MAX / 2
                               : file_bytes * requantised_bytes_per_file_byte + mib;
    const uint64_t encode = decoded + encoder_bytes(encoded_pixels, frame, coded) + file_bytes;
    return std::max({decode, resize, encode});
}

// A preview's view of a picture at the frame's size: its pixels decoded,
// the resampler's intermediate to at most 1024 rows, and the view as RGBA
// and as a PNG of stored blocks, at most 1536x1024 each.
uint64_t view_bytes(const jpeg_frame_facts& frame, uint64_t file_bytes)
{
    const uint64_t width = frame.width, height = frame.height;
    const uint64_t view = uint64_t{1536} * 1024 * 4;
    return width * height * 3 + width * std::min<uint64_t>(height, 1024) * 3 * sizeof(float) + resampler_fixed +
           2 * view + file_bytes;
}

}  // namespace

memory_need jpeg_memory_need(const std::string& path, const file_flags* ff)
{
    const jpeg_frame_facts frame = frame_facts(path);
    const uint64_t file_bytes = ff->input_size;
    const uint64_t samples = stored_samples(uint64_t{frame.width} * frame.height, frame.samples_per_64);
    // The lossless road at the effort it takes (1 unless one is asked for),
    // and any transcode the lossy road makes at its own effort.
    const uint8_t lossless_level = ff->jpeg_level == 255 ? 1 : ff->jpeg_level;
    memory_need need;
    const uint64_t transcode = transcode_bytes(samples, file_bytes, lossless_level, ff->rotate != 0) + road_fixed;
    // A preview's view follows the road's result, which the road holds beside it.
    const uint64_t view = ff->preview || ff->preview_original ? view_bytes(frame, file_bytes) + road_fixed : 0;
    // The file's bytes are read whole; a lossless transcode holds every
    // coefficient of the picture beside them.
    need.least = ff->preview_check ? 0 : file_bytes;
    if (ff->png_mode == png_mode::lossless) {
        need.alone = std::max(transcode, view);
        if (!ff->preview_check) need.least += samples * 2;
        return need;
    }
    // A transcode in the lossy road holds the file and the re-encode beside
    // it; the road grows its reservation before each.
    need.alone = std::max(reencode_bytes(frame, file_bytes, ff) + road_fixed, view);
    const uint64_t beside_reencode = transcode + 2 * file_bytes;
    if (beside_reencode > need.alone) need.most = beside_reencode;
    return need;
}
