// Encode calls and trial sections shared by the encodings.
#include "encode_steps.h"


#include <algorithm>
#include <atomic>
#include <new>
#include <omp.h>

#include "platform.h"
#include "zopfli.h"

uint8_t status_byte(unsigned codec_result)
{
    return static_cast<uint8_t>(codec_result > 255 ? 1 : codec_result);
}

bool transparent_fill_wanted(const file_flags* ff)
{
    return ff->keep_transparency && static_cast<uint8_t>(ff->color_class) > 3 && !ff->single_alpha_value;
}

uint32_t profile_color_types(const file_flags* ff)
{
    if (!ff->keep_icc) return 0;
    if (ff->profile_space == icc_space::rgb) return 1u << LCT_RGB | 1u << LCT_PALETTE | 1u << LCT_RGBA;
    // A coloured image cannot keep to a gray profile; the output step drops it.
    if (ff->profile_space == icc_space::gray && ff->is_gray) return 1u << LCT_GREY | 1u << LCT_GREY_ALPHA;
    return 0;
}

bool profile_allows(const file_flags* ff, unsigned t)
{
    const uint32_t types = profile_color_types(ff);
    return types == 0 || ((types >> t) & 1u) != 0;
}

unsigned encode_image(std::vector<uint8_t>& out, const std::vector<uint8_t>& image, uint32_t w, uint32_t h,
                      mirtpng::State& state, const MirtPNGPaletteOrder& order, file_flags* ff)
{
    out.clear();
    state.encoder.color_types = profile_color_types(ff);
    unsigned result;
    try {
        result = mirtpng::encode(out, image, w, h, state, order);
    } catch (const std::bad_alloc&) {
        result = MIRTPNG_ERR_MEMORY;
    }
    if (result != 0) out.clear();
    ff->status = status_byte(result);
    return result;
}

uint8_t finish_encode(std::vector<uint8_t>& out, unsigned codec_result, file_flags* ff)
{
    if (png_trial_size(out, codec_result) != png_no_size) return ff->status = 0;
    out.clear();
    return ff->status = codec_result ? status_byte(codec_result) : 1;
}

uint8_t verify_result(std::vector<uint8_t>& out, const std::vector<uint8_t>& expected, file_flags* ff)
{
    if (ff->status != 0) return ff->status;
    if (png_trial_size(out, 0) == png_no_size || !png_matches_rgba(out, expected, ff->width, ff->height, !ff->no_alpha)) {
        out.clear();
        ff->status = 1;
    }
    return ff->status;
}

uint8_t guarded_encoding(std::vector<uint8_t>& out, file_flags* ff, const std::function<uint8_t()>& body)
{
    try {
        return body();
    } catch (const std::exception&) {
        out.clear();
        return ff->status = MIRTPNG_ERR_MEMORY;
    }
}

namespace {

// Extra compute slots taken without waiting, one for each further thread of a
// team, and returned when the team ends. Each further thread takes its slot
// over while it works, so what it runs inside (the optimiser) finds a slot
// held and never waits for one: a caller waiting at the region's end cannot
// block the pool.
class compute_slots {
public:
    explicit compute_slots(int wanted)
    {
        while (taken_ < wanted && compute_slot_try_acquire()) ++taken_;
    }
    ~compute_slots()
    {
        for (int i = 0; i < taken_; ++i) compute_slot_release();
    }
    compute_slots(const compute_slots&) = delete;
    compute_slots& operator=(const compute_slots&) = delete;
    int taken() const { return taken_; }

private:
    int taken_ = 0;
};

}  // namespace

bool run_sections(const std::vector<std::function<void()>>& tasks, bool parallel)
{
    std::atomic<bool> failed{false};
    auto run_one = [&](size_t i) {
        try {
            tasks[i]();
        } catch (...) {
            failed = true;
        }
    };
    const int count = static_cast<int>(tasks.size());
    if (!parallel || count < 2) {
        for (int i = 0; i < count; ++i) run_one(static_cast<size_t>(i));
        return !failed;
    }
    // The calling thread works on a slot of its own, waited for here where it
    // holds nothing others wait on; its team gets only slots that are free.
    const own_compute_slot own;
    compute_slots extra(count - 1);
    const int team = 1 + extra.taken();
    if (team < 2) {
        for (int i = 0; i < count; ++i) run_one(static_cast<size_t>(i));
        return !failed;
    }
    for (int i = 0; i < extra.taken(); ++i)
        compute_slot_hand_over();
#pragma omp parallel num_threads(team)
    {
        const bool further = omp_get_thread_num() != 0;
        if (further)
            compute_slot_take_over();
#pragma omp for schedule(static, 1)
        for (int i = 0; i < count; ++i) run_one(static_cast<size_t>(i));
        if (further)
            compute_slot_hand_over();
    }
    for (int i = 0; i < extra.taken(); ++i)
        compute_slot_take_over();
    return !failed;
}

std::vector<uint8_t> top_rows(const std::vector<uint8_t>& image, uint32_t w, uint32_t rows)
{
    const size_t bytes = std::min(image.size(), size_t{w} * rows * 4);
    return std::vector<uint8_t>(image.begin(), image.begin() + static_cast<ptrdiff_t>(bytes));
}
