// Lossless transcoding: the quantised coefficients of a JPEG file are written
// again with the entropy coding of the effort level, optionally turned to the
// Exif orientation or reduced to their gray component, with the application
// segments the metadata policy keeps.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "exif.h"
#include "icc_segment.h"
#include "jpeg_limits.h"
#include "jpeg_segments.h"
#include "jpeg_trap.h"
#include "jpg.h"
#include "memory_destination.h"
#include "memory_failures.h"
#include "record.h"
#include "scan_symbols.h"
#include "segment_policy.h"
#include "strip_levels.h"
#include "transcode_reach.h"
#include "whole_file.h"

extern "C" {
#include <transupp.h>
}

namespace {

// The lossless transform that puts a picture with this Exif orientation upright.
constexpr JXFORM_CODE orientation_transforms[9] = {
    JXFORM_NONE,     JXFORM_NONE,      JXFORM_FLIP_H,     JXFORM_ROT_180, JXFORM_FLIP_V,
    JXFORM_TRANSPOSE, JXFORM_ROT_90,   JXFORM_TRANSVERSE, JXFORM_ROT_270,
};
static_assert(sizeof(orientation_transforms) / sizeof(orientation_transforms[0]) == 9,
              "orientations 0..8");

enum class pass_kind : uint8_t {
    from_file,    // source read from a file; transform and segment policy apply
    second_pass,  // source is our own first pass; its segments are copied as they are
};

// Everything one transcode touches, kept out of the setjmp frame so that it
// survives a jump unchanged. Zero-initialised: destroying a library object
// that was never created is harmless.
struct transcode_state {
    jpeg_error_trap trap;
    jpeg_decompress_struct source;
    jpeg_compress_struct target;
    jpeg_decompress_struct check;
    jpeg_progress_mgr source_progress, check_progress;
    jpeg_transform_info transform;
    memory_destination output;
    // Effort 1's stream of the same coefficients, written beside a higher
    // effort's where its symbols leave it able to be smaller.
    jpeg_compress_struct sequential;
    memory_destination sequential_output;
    const unsigned char* input;
    size_t input_size;
    bool transformed;
    bool turned;         // the Exif orientation was applied to the picture
    bool two_pass;       // gray conversion at high effort: a second pass follows
    uint8_t saved_level;
    bool damaged;        // the source decoded only with warnings, or the library stopped on it
    bool reading_source; // a library error now means the source is damaged
    // At effort 2 and above: bytes below which effort 1's sequential scan of
    // the written coefficients does not come, its tables and scan header
    // included (0 when not counted; effort_one_weighed when the output is
    // already the smaller of the two).
    uint64_t sequential_least;
    // -strip dropped the Exif block of a picture -rotate could not turn: an
    // orientation-only block takes its place.
    bool orientation_kept;
    // The written coefficients' symbols as effort 1's scan would code them.
    sequential_scan_tally sequential_symbols;
};
// The library may jump out of any call made with it: nothing in it has an
// owner to release, so a jump loses nothing.
static_assert(std::is_trivial<transcode_state>::value, "plain data only");
static_assert(std::is_trivially_copyable<file_flags>::value && std::is_trivially_destructible<file_flags>::value,
              "a record copied inside the trap");

bool keeps_segment(const jpeg_saved_marker_ptr m, const file_flags* ff)
{
    return transcode_keeps_segment(m->marker, m->data, m->data_length, ff);
}

// Copies one source segment to c. Once the picture was turned upright, a
// copied Exif block must not ask for the turn again.
void write_segment(transcode_state* s, jpeg_compress_struct* c, const jpeg_saved_marker_ptr m)
{
    size_t value_at = 0;
    if (s->turned && m->marker == JPEG_APP0 + 1 &&
        read_exif_orientation(m->data, m->data_length, &value_at) > 1) {
        JOCTET* copy = static_cast<JOCTET*>(s->source.mem->alloc_small(
            reinterpret_cast<j_common_ptr>(&s->source), JPOOL_IMAGE, m->data_length));
        std::memcpy(copy, m->data, m->data_length);
        clear_exif_orientation(copy, value_at);
        jpeg_write_marker(c, m->marker, copy, m->data_length);
        return;
    }
    jpeg_write_marker(c, m->marker, m->data, m->data_length);
}

// Reads a result back and compares it with what was written through t:
// frame, sampling, quantisers and every coefficient of every block. An
// earlier check's memory goes first.
bool result_matches(transcode_state* s, jpeg_compress_struct* t, const memory_destination& output,
                    jvirt_barray_ptr* written)
{
    jpeg_decompress_struct* c = &s->check;
    jpeg_destroy_decompress(c);
    open_jpeg_header(c, output.buffer, output.size, &s->check_progress, kept_app_segments::none);
    jvirt_barray_ptr* read_back = jpeg_read_coefficients(c);
    if (s->trap.manager.num_warnings > 0) return false;
    if (c->num_components != t->num_components || c->image_width != t->image_width ||
        c->image_height != t->image_height || c->jpeg_color_space != t->jpeg_color_space) {
        return false;
    }
    for (int ci = 0; ci < c->num_components; ++ci) {
        const jpeg_component_info& got = c->comp_info[ci];
        const jpeg_component_info& want = t->comp_info[ci];
        if (got.h_samp_factor != want.h_samp_factor || got.v_samp_factor != want.v_samp_factor ||
            got.width_in_blocks != want.width_in_blocks ||
            got.height_in_blocks != want.height_in_blocks) {
            return false;
        }
        const JQUANT_TBL* q = t->quant_tbl_ptrs[want.quant_tbl_no];
        if (got.quant_table == nullptr || q == nullptr ||
            std::memcmp(got.quant_table->quantval, q->quantval, sizeof(q->quantval)) != 0) {
            return false;
        }
        for (JDIMENSION row = 0; row < got.height_in_blocks; ++row) {
            JBLOCKARRAY a = c->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(c),
                                                       read_back[ci], row, 1, FALSE);
            JBLOCKARRAY b = s->source.mem->access_virt_barray(
                reinterpret_cast<j_common_ptr>(&s->source), written[ci], row, 1, FALSE);
            if (std::memcmp(a[0], b[0], got.width_in_blocks * sizeof(JBLOCK)) != 0) return false;
        }
    }
    return true;
}

// Whether every coefficient lies where 8-bit samples can put it: DC within
// -1024..1023 and AC within -1023..1023 whatever the quantisers. Larger values
// come only from damaged data; the encoder would stop on them half way
// through a compression, and its scan search does not release its trial
// buffers when it stops that way.
bool coefficients_in_range(jpeg_decompress_struct* c, jvirt_barray_ptr* arrays)
{
    for (int ci = 0; ci < c->num_components; ++ci) {
        const jpeg_component_info& info = c->comp_info[ci];
        for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
            JBLOCKARRAY b = c->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(c),
                                                       arrays[ci], row, 1, FALSE);
            for (JDIMENSION x = 0; x < info.width_in_blocks; ++x) {
                const JCOEF* block = b[0][x];
                if (block[0] < -1024 || block[0] > 1023) return false;
                for (int k = 1; k < DCTSIZE2; ++k) {
                    if (block[k] < -1023 || block[k] > 1023) return false;
                }
            }
        }
    }
    return true;
}

// Whether the transform module can reduce this frame to its luma: a YCbCr
// frame whose luma has the full sampling, or a frame that is gray already.
// It stops with an error on any other.
bool can_drop_chroma(const jpeg_decompress_struct* c)
{
    if (c->num_components == 1) return c->jpeg_color_space == JCS_GRAYSCALE;
    return c->num_components == 3 && c->jpeg_color_space == JCS_YCbCr &&
           c->comp_info[0].h_samp_factor == c->max_h_samp_factor &&
           c->comp_info[0].v_samp_factor == c->max_v_samp_factor;
}

// Whether the prepared transform moves only whole blocks. Trimming cannot
// help a side shorter than one block: the library then leaves that partial
// block unturned, which for a picture that thin is the whole picture
// (transposed instead of turned).
bool turns_whole_blocks(const jpeg_transform_info& t)
{
    // The library's test takes the source's orientation of the sizes.
    const bool swaps = t.transform == JXFORM_TRANSPOSE || t.transform == JXFORM_TRANSVERSE ||
                       t.transform == JXFORM_ROT_90 || t.transform == JXFORM_ROT_270;
    const JDIMENSION w = swaps ? t.output_height : t.output_width;
    const JDIMENSION h = swaps ? t.output_width : t.output_height;
    const int block_w = swaps ? t.iMCU_sample_height : t.iMCU_sample_width;
    const int block_h = swaps ? t.iMCU_sample_width : t.iMCU_sample_height;
    return jtransform_perfect_transform(w, h, block_w, block_h, t.transform) != FALSE;
}

// The transcode's sequential_least once effort 1's stream was weighed
// beside its own: nothing is left to weigh.
constexpr uint64_t effort_one_weighed = UINT64_MAX;

// Whether effort 1's stream of the coefficients coded in `data` may be
// smaller: a progressive stream whose scans may lose, unless effort 1's
// scan, at `sequential_least` bytes or more (0: unknown) beside the
// stream's other headers and segments, cannot be.
bool effort_one_may_be_smaller(const uint8_t* data, size_t size, const file_flags& ff, uint64_t sequential_least)
{
    if (sequential_least == effort_one_weighed) return false;
    const jpeg_coding_facts facts = read_jpeg_coding_facts(data, size, ff);
    if (!progressive_may_lose(facts)) return false;
    if (sequential_least == 0 || !facts.known) return true;
    const uint64_t beside = facts.picture_bytes - facts.entropy_bytes - facts.table_bytes - facts.scan_header_bytes;
    return size > beside + sequential_least;
}

// Sets c's profile for ff's effort, flags its colour space where the
// segments copied do not, and starts writing the coefficients with the
// segments the pass keeps. Call it inside run_transcode's trap.
void start_stream(transcode_state* s, jpeg_compress_struct* c, jvirt_barray_ptr* written, const file_flags* ff,
                  pass_kind kind)
{
    // The library flags RGB, CMYK and YCCK frames with its own APP14 marker;
    // without one a decoder would take the components for YCbCr or for
    // non-inverted CMYK.
    const bool needs_colour_marker = c->write_Adobe_marker != FALSE;
    set_jpeg_compression_profile(c, ff);
    bool copies_colour_marker = false;
    for (jpeg_saved_marker_ptr m = s->source.marker_list; m; m = m->next) {
        const bool keep = kind == pass_kind::second_pass || keeps_segment(m, ff);
        if (keep && m->marker == JPEG_APP0 + 14) copies_colour_marker = true;
    }
    if (needs_colour_marker && !copies_colour_marker) c->write_Adobe_marker = TRUE;

    jpeg_write_coefficients(c, written);
    if (s->orientation_kept) {
        // A plain array: the write may jump out of this frame.
        uint8_t exif[orientation_exif_bytes];
        write_orientation_only_exif(ff->exif_orientation, exif);
        jpeg_write_marker(c, JPEG_APP0 + 1, exif, orientation_exif_bytes);
    }
    for (jpeg_saved_marker_ptr m = s->source.marker_list; m; m = m->next) {
        if (kind == pass_kind::second_pass || keeps_segment(m, ff)) write_segment(s, c, m);
    }
}

// Writes effort 1's stream of the same coefficients beside the one in
// s->output and keeps the smaller, reading back only the one that stays.
// Call it inside run_transcode's trap.
bool weigh_effort_one(transcode_state* s, jvirt_barray_ptr* written, const file_flags* ff, pass_kind kind)
{
    file_flags effort_one = *ff;
    effort_one.jpeg_level = 1;
    jpeg_create_compress(&s->sequential);
    jpeg_copy_critical_parameters(&s->source, &s->sequential);
    use_memory_destination(&s->sequential, &s->sequential_output);
    start_stream(s, &s->sequential, written, &effort_one, kind);
    jpeg_finish_compress(&s->sequential);
    s->sequential_least = effort_one_weighed;
    if (s->sequential_output.size < s->output.size &&
        result_matches(s, &s->sequential, s->sequential_output, written)) {
        std::swap(s->output.buffer, s->sequential_output.buffer);
        std::swap(s->output.capacity, s->sequential_output.capacity);
        std::swap(s->output.size, s->sequential_output.size);
        return true;
    }
    return result_matches(s, &s->target, s->output, written);
}

// One transcode from s->input into s->output. Returns false after a library
// error, a damaged source or a result that does not read back as written;
// the caller releases everything in s either way.
bool run_transcode(transcode_state* s, file_flags* ff, pass_kind kind)
{
    s->source.err = prepare_jpeg_error_trap(&s->trap);
    s->target.err = &s->trap.manager;
    s->sequential.err = &s->trap.manager;
    s->check.err = &s->trap.manager;
    if (setjmp(s->trap.recovery_point)) {
        // A file the library stops on while reading it is as damaged as one
        // it only warns about; a shortage is the memory watch's to judge, and
        // a stop on our own first pass says nothing of the file.
        if (s->reading_source && kind == pass_kind::from_file && s->trap.manager.msg_code != JERR_OUT_OF_MEMORY)
            s->damaged = true;
        return false;
    }

    jpeg_create_compress(&s->target);
    s->reading_source = true;
    open_jpeg_header(&s->source, s->input, s->input_size, &s->source_progress, kept_app_segments::all);
    s->reading_source = false;
    if (!jpeg_frame_is_acceptable(&s->source, s->input_size)) return false;

    bool prepared = false;
    if (kind == pass_kind::from_file) {
        // A gray picture coded as RGB (or CMYK) keeps its components, and
        // so does one whose RGB profile is copied.
        const bool rgb_profile_copied =
            ff->strip_level == strip_none && ff->profile_space == icc_space::rgb;
        const bool to_gray = can_drop_chroma(&s->source) && !rgb_profile_copied;
        if (!to_gray) ff->gray_mode = 0;
        if (to_gray && ff->is_gray && ff->channels != 1) {
            ff->gray_mode = 1;
            s->transform.force_grayscale = TRUE;
            prepared = true;
        } else if (ff->rotate) {
            s->transform.force_grayscale = ff->gray_mode != 0;
            prepared = true;
        } else if (ff->gray_mode) {
            s->transform.force_grayscale = TRUE;
            prepared = true;
        }
    }
    if (prepared) {
        // Only "-rotate" turns the picture; a gray conversion alone keeps its
        // orientation (and the Exif block that records it).
        const uint8_t o = ff->rotate && ff->exif_orientation <= 8 ? ff->exif_orientation : 0;
        s->transform.transform = orientation_transforms[o];
        s->transform.perfect = ff->force_write ? FALSE : TRUE;
        s->transform.trim = ff->force_write ? TRUE : FALSE;
        s->transform.crop = FALSE;
        s->transform.slow_hflip = FALSE;
        if (!jtransform_request_workspace(&s->source, &s->transform) ||
            !turns_whole_blocks(s->transform)) {
            // Edges that do not fall on whole blocks: nothing is turned or converted.
            s->orientation_kept = ff->rotate && ff->strip_level == strip_all && o > 1;
            ff->rotate = 0;
            ff->gray_mode = 0;
        } else if (o > 1) {
            ff->exif_orientation = 1;
            ff->keep_exif = 0;
            s->turned = true;
        }
    }
    s->transformed = ff->rotate || ff->gray_mode;
    if (kind == pass_kind::second_pass) s->transformed = false;

    s->reading_source = true;
    jvirt_barray_ptr* source_coefficients = jpeg_read_coefficients(&s->source);
    s->reading_source = false;
    // The library only warns about a damaged or truncated file and fills the
    // gap; such a file must never be rewritten.
    if (s->trap.manager.num_warnings > 0) {
        s->damaged = true;
        return false;
    }
    if (!coefficients_in_range(&s->source, source_coefficients)) return false;
    jpeg_copy_critical_parameters(&s->source, &s->target);
    jvirt_barray_ptr* written = s->transformed
                                    ? jtransform_adjust_parameters(&s->source, &s->target,
                                                                   source_coefficients,
                                                                   &s->transform)
                                    : source_coefficients;
    use_memory_destination(&s->target, &s->output);

    if (kind == pass_kind::from_file) {
        if (ff->gray_mode && ff->jpeg_level > 2) {
            // The conversion runs at effort 0; the effort goes to the second pass.
            s->saved_level = ff->jpeg_level;
            ff->jpeg_level = 0;
            s->two_pass = true;
        } else if (ff->force_write) {
            ff->jpeg_level = 0;
        }
    }
    start_stream(s, &s->target, written, ff, kind);
    if (s->transformed) {
        jtransform_execute_transform(&s->source, &s->target, source_coefficients, &s->transform);
    }
    jpeg_finish_compress(&s->target);
    if (ff->jpeg_level >= 2) {
        s->sequential_least = sequential_scan_least_bytes(&s->target, &s->source, written, &s->sequential_symbols);
        if (!s->transformed &&
            effort_one_may_be_smaller(s->output.buffer, s->output.size, *ff, s->sequential_least)) {
            return weigh_effort_one(s, written, ff, kind);
        }
    }
    return result_matches(s, &s->target, s->output, written);
}

struct transcode_state_deleter {
    void operator()(transcode_state* s) const
    {
        jpeg_destroy_decompress(&s->check);
        jpeg_destroy_compress(&s->sequential);
        jpeg_destroy_compress(&s->target);
        jpeg_destroy_decompress(&s->source);
        release_memory_destination(&s->sequential_output);
        release_memory_destination(&s->output);
        delete s;
    }
};
using transcode_state_ptr = std::unique_ptr<transcode_state, transcode_state_deleter>;

transcode_state_ptr new_transcode_state(const unsigned char* input, size_t size)
{
    transcode_state_ptr s(new transcode_state);
    std::memset(s.get(), 0, sizeof(transcode_state));
    s->input = input;
    s->input_size = size;
    return s;
}

// The input as it stands with only the application segments the strip level
// keeps (Adobe's APP14 at every level: it says how the components are coded)
// and no comments, up to the end of its picture: the candidate beside a
// transcode that is not smaller, with the same coefficients and entropy
// coding. Empty when the walk breaks off or nothing would go.
std::vector<uint8_t> input_with_kept_segments(const uint8_t* input, size_t size, const file_flags* ff)
{
    std::vector<uint8_t> out;
    size_t copied = 0;
    bool dropped = false;
    const size_t end = walk_jpeg_segments(input, size, [&](const jpeg_marker_segment& m) {
        const bool application = m.marker >= 0xE0 && m.marker <= 0xEF;
        if (!application && m.marker != 0xFE) return true;
        // The payload follows the marker and its length field.
        const uint8_t* payload = input + m.at + 4;
        if (application && (m.marker == 0xEE || transcode_keeps_segment(m.marker, payload, m.length - 4, ff))) {
            return true;
        }
        out.insert(out.end(), input + copied, input + m.at);
        copied = m.at + m.length;
        dropped = true;
        return true;
    });
    if (end == 0 || !dropped || copied > end) return {};
    out.insert(out.end(), input + copied, input + end);
    return out;
}

// The frame as the library reads it from a header: dropping APP0 or APP14
// could change the colour space it takes the components for.
struct frame_view {
    JDIMENSION width = 0, height = 0;
    int components = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;
};

// A header reader, held by the caller of the function with the trap so that
// nothing the library changes is a local of that function.
struct header_reader {
    jpeg_error_trap trap;
    jpeg_decompress_struct d;
};

// False when the header cannot be read without an error or a warning. Plain
// data only across setjmp.
bool read_frame_view_trapped(header_reader* r, const uint8_t* data, size_t size, frame_view* view)
{
    r->d.err = prepare_jpeg_error_trap(&r->trap);
    if (setjmp(r->trap.recovery_point)) return false;
    open_jpeg_header(&r->d, data, size, nullptr, kept_app_segments::none);
    view->width = r->d.image_width;
    view->height = r->d.image_height;
    view->components = r->d.num_components;
    view->space = r->d.jpeg_color_space;
    return r->trap.manager.num_warnings == 0;
}

bool read_frame_view(const uint8_t* data, size_t size, frame_view* view)
{
    std::unique_ptr<header_reader> r(new header_reader);
    // Zeroed: destroying an object the library never created is harmless.
    std::memset(r.get(), 0, sizeof(header_reader));
    const bool clean = read_frame_view_trapped(r.get(), data, size, view);
    jpeg_destroy_decompress(&r->d);
    return clean;
}

// Takes the buffer of a finished transcode.
jpeg_buffer take_output(transcode_state* s)
{
    jpeg_buffer out;
    out.data.reset(s->output.buffer);
    out.size = s->output.size;
    s->output.buffer = nullptr;
    return out;
}

// Our own stream transcoded again from memory at ff->jpeg_level, its
// segments copied as they are. False when that failed. `sequential_least`
// (when given) receives the run's least for a sequential scan.
bool transcode_again(const jpeg_buffer& from, file_flags* ff, jpeg_buffer* out,
                     uint64_t* sequential_least = nullptr)
{
    transcode_state_ptr s = new_transcode_state(from.data.get(), from.size);
    if (!run_transcode(s.get(), ff, pass_kind::second_pass) || s->output.size > UINT32_MAX) return false;
    *out = take_output(s.get());
    if (sequential_least != nullptr) *sequential_least = s->sequential_least;
    return true;
}

// A higher effort never writes more than effort 1: where a progressive
// result may be larger than the sequential one with optimised tables, the
// same coefficients are written that way too and the smaller stays. That
// scan, with its tables, takes at least `sequential_least` bytes (0:
// unknown) beside the result's other headers and segments: a result no
// larger than that wins without it. A transcode that is not turned weighs
// effort 1 itself, from the coefficients it holds (effort_one_weighed);
// this is for the others.
void keep_no_larger_than_effort_one(file_flags* ff, jpeg_buffer* result, uint64_t sequential_least)
{
    if (ff->jpeg_level < 2 || !effort_one_may_be_smaller(result->data.get(), result->size, *ff, sequential_least))
        return;
    const uint8_t level = ff->jpeg_level;
    ff->jpeg_level = 1;
    jpeg_buffer sequential;
    const bool ok = transcode_again(*result, ff, &sequential);
    ff->jpeg_level = level;
    if (ok && sequential.size < result->size) *result = std::move(sequential);
}

// The second pass of a grayscale conversion at high effort: the first
// pass's result transcoded again at ff->jpeg_level. True with the result
// when it beats both the first pass and ff->input_size.
bool second_pass_result(jpeg_buffer first_pass, file_flags* ff, jpeg_buffer* out)
{
    // The first pass was never written: the result must beat both it and
    // the file it came from.
    if (ff->output_size < ff->input_size) ff->input_size = ff->output_size;
    if (!first_pass.data || first_pass.size == 0) return false;
    jpeg_buffer second;
    uint64_t least = 0;
    if (!transcode_again(first_pass, ff, &second, &least)) return false;
    first_pass = jpeg_buffer();
    keep_no_larger_than_effort_one(ff, &second, least);
    ff->output_size = static_cast<uint32_t>(second.size);
    if (ff->output_size >= ff->input_size) return false;
    *out = std::move(second);
    return true;
}

// The transcode of a stream in memory, second pass included; the run's
// least for a sequential scan goes to `sequential_least` when given.
bool transcode_in_memory(const uint8_t* data, size_t size, file_flags* ff, jpeg_buffer* out,
                         uint64_t* sequential_least)
{
    out->data.reset();
    out->size = 0;
    if (data == nullptr || size == 0) return false;
    transcode_state_ptr s = new_transcode_state(data, size);
    const bool ok = run_transcode(s.get(), ff, pass_kind::from_file);
    if (s->two_pass) ff->jpeg_level = s->saved_level;
    if (s->damaged) ff->status = status_failed;
    if (!ok || s->output.size > UINT32_MAX) return false;
    *out = take_output(s.get());
    uint64_t least = s->sequential_least;
    if (s->two_pass) {
        s.reset();
        jpeg_buffer second;
        // The first pass, the second pass's source, is released on return.
        if (!transcode_again(*out, ff, &second, &least)) {
            *out = jpeg_buffer();
            return false;
        }
        *out = std::move(second);
    }
    if (sequential_least != nullptr) *sequential_least = least;
    ff->output_size = static_cast<uint32_t>(out->size);
    return true;
}

}  // namespace

bool lossless_jpeg_result(const uint8_t* data, size_t size, file_flags* ff, jpeg_buffer* out)
{
    out->data.reset();
    out->size = 0;
    if (data == nullptr || size == 0) return false;
    // A file that changed since it was measured must still shrink for real.
    const uint64_t size_to_beat = std::min<uint64_t>(ff->input_size, size);

    transcode_state_ptr s = new_transcode_state(data, size);
    const bool ok = run_transcode(s.get(), ff, pass_kind::from_file);
    if (s->two_pass) ff->jpeg_level = s->saved_level;
    if (s->damaged) {
        ff->status = status_failed;
        return false;
    }
    if (!ok || s->output.size > UINT32_MAX) return false;
    ff->output_size = static_cast<uint32_t>(s->output.size);
    jpeg_buffer result = take_output(s.get());

    if (s->two_pass) {
        s.reset();
        if (size_to_beat < ff->input_size) ff->input_size = static_cast<uint32_t>(size_to_beat);
        return second_pass_result(std::move(result), ff, out);
    }
    // The coefficients go before the comparison with effort 1, which holds
    // a transcode of its own.
    const bool own_may_stand = !s->transformed && !s->orientation_kept;
    frame_view source;
    source.width = s->source.image_width;
    source.height = s->source.image_height;
    source.components = s->source.num_components;
    source.space = s->source.jpeg_color_space;
    const uint64_t sequential_least = s->sequential_least;
    s.reset();
    keep_no_larger_than_effort_one(ff, &result, sequential_least);
    ff->output_size = static_cast<uint32_t>(result.size);
    // A strip level drops what it does not keep even when the transcode is
    // not smaller: the input's own coded picture with only the kept segments
    // stands beside the transcode, and the smaller wins.
    if ((ff->strip_level == strip_all || ff->strip_level == strip_default) && own_may_stand && !ff->force_write) {
        const std::vector<uint8_t> own = input_with_kept_segments(data, size, ff);
        frame_view view;
        if (!own.empty() && own.size() < result.size && own.size() < size_to_beat &&
            read_frame_view(own.data(), own.size(), &view) && view.width == source.width &&
            view.height == source.height && view.components == source.components && view.space == source.space) {
            out->data.reset(static_cast<unsigned char*>(noting_malloc(own.size())));
            if (!out->data) throw std::bad_alloc();
            std::memcpy(out->data.get(), own.data(), own.size());
            out->size = own.size();
            ff->output_size = static_cast<uint32_t>(own.size());
            return true;
        }
    }
    if (ff->output_size < size_to_beat || ff->force_write) {
        *out = std::move(result);
        return true;
    }
    return false;
}

uint8_t transcode_jpeg_lossless(const std::string& source, const std::string& destination,
                                file_flags* ff)
{
    std::vector<uint8_t> input;
    if (!read_whole_file(source, &input) || input.empty()) return ff->status;
    jpeg_buffer result;
    if (lossless_jpeg_result(input.data(), input.size(), ff, &result) &&
        !write_road_result(destination, result.data.get(), result.size)) {
        ff->status = status_failed;
    }
    return ff->status;
}

bool transcode_jpeg_memory(const uint8_t* data, size_t size, file_flags* ff, jpeg_buffer* out)
{
    uint64_t least = 0;
    if (!transcode_in_memory(data, size, ff, out, &least)) return false;
    keep_no_larger_than_effort_one(ff, out, least);
    ff->output_size = static_cast<uint32_t>(out->size);
    return true;
}

uint8_t transcode_jpeg_second_pass(jpeg_buffer first_pass, const std::string& destination,
                                   file_flags* ff)
{
    jpeg_buffer result;
    if (second_pass_result(std::move(first_pass), ff, &result) &&
        !write_road_result(destination, result.data.get(), result.size)) {
        ff->status = status_failed;
    }
    return ff->status;
}
