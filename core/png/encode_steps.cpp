// Encode calls and trial sections shared by the encodings.
#include "encode_steps.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <omp.h>

#include "compute_budget.h"
#include "memory_budget.h"
#include "memory_failures.h"
#include "thread_limits.h"
#include "profile_fit.h"
#include "transparent_fill.h"
#include "trial_result.h"
#include "zopfli.h"

uint8_t status_byte(unsigned codec_result)
{
    return static_cast<uint8_t>(codec_result > 255 ? 1 : codec_result);
}

bool transparent_fill_wanted(const file_flags* ff)
{
    return ff->keep_transparency && static_cast<uint8_t>(ff->color_class) > 3 && !ff->single_alpha_value;
}

unsigned encode_image(std::vector<uint8_t>& out, const std::vector<uint8_t>& image, uint32_t w, uint32_t h,
                      mirtpng::State& state, const MirtPNGPaletteOrder& order, file_flags* ff)
{
    out.clear();
    state.encoder.color_types = profile_color_types(ff);
    keep_transparent_colors(state, ff);
    unsigned result;
    try {
        // Once memory ran out in the file's work nothing it encodes can be
        // written: every further trial ends at once, as failed.
        result = memory_failure_noted_here() ? unsigned{MIRTPNG_ERR_MEMORY}
                                             : mirtpng::encode(out, image, w, h, state, order);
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

bool run_sections(const std::vector<std::function<void()>>& tasks, bool parallel, const file_flags* ff)
{
    std::atomic<bool> failed{false};
    // Whichever thread runs a task, an allocation that fails in it is noted
    // on the file's watch.
    memory_failure_watch* const watch = memory_failure_watch::here();
    // The block threads a task starts come from the file's grant, whichever thread runs it.
    ::block_room* const room = memory_budget_block_room_here();
    auto run_one = [&](size_t i) {
        const lent_memory_failure_watch lent(watch);
        const lent_block_room lent_room(room);
        try {
            tasks[i]();
        } catch (...) {
            failed = true;
        }
    };
    const int count = static_cast<int>(tasks.size());
    // The file's inner threads bound the team, the calling thread included;
    // a file that runs alone (its reservation takes the whole budget) has none.
    const int most = parallel ? std::min({count, std::max(1, int{ff->inner_threads}),
                                          1 + static_cast<int>(memory_budget_team_threads_here())})
                              : 1;
    // One extra compute slot, taken without waiting, for each further thread
    // of a team; none free, no team. The calling thread works on the slot it
    // holds, or waits for one where it computes.
    // A team takes no more new threads than the limits on threads leave.
    thread_start start(static_cast<unsigned>(most - 1));
    // Each further thread's working memory, on loan where it fits now.
    const unsigned lent = memory_budget_lend_team(start.granted());
    int extra = 0;
    while (extra < static_cast<int>(lent) && compute_slot_try_acquire()) {
        compute_slot_hand_over();
        ++extra;
    }
    memory_budget_return_team(lent - static_cast<unsigned>(extra));
    if (extra == 0) {
        start.done();
        for (int i = 0; i < count; ++i) run_one(static_cast<size_t>(i));
        return !failed;
    }
    // Every thread works on its slot (what it runs inside, the optimiser,
    // finds it held and never waits) and gives it up as soon as its sections
    // are done, not at the region's end: no slot idles at the barrier, and no
    // thread waits there holding one. The slots of threads the runtime did not
    // start go back before any section runs, so that nobody waits on them.
    const bool caller_held = compute_slots_held_by_this_thread() > 0;
    bool caller_yielded = false;
    int started = 0;
#pragma omp parallel num_threads(1 + extra)
    {
        const bool further = omp_get_thread_num() != 0;
        if (further) {
            compute_slot_take_over();
        } else {
            start.done();
            started = omp_get_num_threads() - 1;
            for (int i = started; i < extra; ++i) {
                compute_slot_take_over();
                compute_slot_release();
            }
            memory_budget_return_team(static_cast<unsigned>(extra - started));
        }
#pragma omp for schedule(static, 1) nowait
        for (int i = 0; i < count; ++i) run_one(static_cast<size_t>(i));
        if (further) {
            compute_slot_release();
        } else if (caller_held && omp_get_num_threads() > 1) {
            compute_slot_release();
            caller_yielded = true;
        }
    }
    memory_budget_return_team(static_cast<unsigned>(started));
    if (start.team_threads_end_with_region())
        (void)omp_pause_resource(omp_pause_soft, omp_get_initial_device());
    // Back to computing: the team is gone, so waiting holds up no one.
    if (caller_yielded) compute_slot_acquire();
    return !failed;
}

std::vector<uint8_t> top_rows(const std::vector<uint8_t>& image, uint32_t w, uint32_t rows)
{
    const size_t bytes = std::min(image.size(), size_t{w} * rows * 4);
    return std::vector<uint8_t>(image.begin(), image.begin() + static_cast<ptrdiff_t>(bytes));
}
