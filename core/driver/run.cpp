#include "driver.h"

#include "compute_budget.h"
#include "jpg.h"
#include "leftover_work_files.h"
#include "memory_failures.h"
#include "process.h"
#include "stop_signals.h"
#include "thread_limits.h"

#include <algorithm>
#include <functional>
#include <thread>

std::atomic<uint8_t> hard_failure{0};
std::atomic<uint8_t> preview_unsupported_seen{0};

void worker_loop(const std::vector<std::string>& file_list, std::atomic<uint64_t>* next_file_index,
                 default_flags flags, std::atomic<uint32_t>* run_result, const file_roads& roads,
                 files_due_alone* due_alone)
{
    // Flush-to-zero belongs to the main thread alone; a worker started from
    // it inherits the setting, and every thread a worker starts inherits the
    // worker's.
    set_default_float_state();
    const standing_worker standing;
    for (;;) {
        if (stop_requested())
            return;
        const uint64_t i = next_file_index->fetch_add(1);
        if (i >= file_list.size())
            return;
        uint32_t result;
        bool later = false;
        try {
            result = process_file(file_list[static_cast<size_t>(i)], flags, roads, file_try::first,
                                  due_alone != nullptr ? &later : nullptr);
        } catch (...) {
            result = 1;  // one file's failure never ends the run
            later = false;
        }
        if (later) {
            try {
                const std::lock_guard<std::mutex> lock(due_alone->mutex);
                due_alone->indexes.push_back(i);
            } catch (...) {
                result = 1;
            }
        }
        run_result->fetch_or(result);
    }
}

void run_files_due_alone(const std::vector<std::string>& file_list, files_due_alone* due_alone,
                         const default_flags& flags, std::atomic<uint32_t>* run_result, const file_roads& roads)
{
    std::vector<uint64_t> indexes;
    {
        const std::lock_guard<std::mutex> lock(due_alone->mutex);
        indexes.swap(due_alone->indexes);
    }
    // In the list's order, whichever worker met each first.
    std::sort(indexes.begin(), indexes.end());
    for (const uint64_t i : indexes) {
        if (stop_requested())
            return;
        uint32_t result;
        try {
            result = process_file(file_list[static_cast<size_t>(i)], flags, roads, file_try::alone);
        } catch (...) {
            result = 1;
        }
        run_result->fetch_or(result);
    }
}

void worker_loop(const std::vector<std::string>& file_list, std::atomic<uint64_t>* next_file_index,
                 default_flags flags, std::atomic<uint32_t>* run_result)
{
    worker_loop(file_list, next_file_index, flags, run_result, file_roads{optimize_png_file, optimize_jpeg_file});
}

int choose_exit_code(bool not_quiet, uint32_t input_count, bool hard_failure_mark,
                     uint32_t run_result, bool preview_unsupported_mark)
{
    if (not_quiet && input_count == 0)
        return 1;
    if (not_quiet && hard_failure_mark)
        return 2;
    if (not_quiet && run_result != 0)
        return 1;
    if (preview_unsupported_mark)
        return 22;
    return static_cast<int>(run_result);
}

namespace {

void run_workers(const std::vector<std::string>& file_list, const default_flags& flags,
                 std::atomic<uint32_t>* run_result)
{
    std::atomic<uint64_t> next_file_index{0};
    files_due_alone due_alone;
    const file_roads roads{optimize_png_file, optimize_jpeg_file};
    std::vector<std::thread> workers;
    // Limits that cannot hold every worker's team and the block threads (the
    // address space for their stacks, a control group's or the user's count
    // of threads) get fewer of them, or none: a thread that cannot start
    // inside a parallel region would end the whole run.
    unsigned count = flags.worker_threads ? flags.worker_threads : 1;
    unsigned slots = compute_budget_capacity();
    const bool teams = fit_workers_to_thread_limits(&count, &slots);
    compute_budget_set_capacity(slots);
    compute_budget_allow_extra_threads(teams);
    {
        // Every worker stands before one of them starts threads on the room left.
        thread_start start(count);
        for (unsigned t = 0; t < start.granted(); ++t) {
            try {
                workers.emplace_back([&file_list, &next_file_index, flags, run_result, &roads, &due_alone] {
                    worker_loop(file_list, &next_file_index, flags, run_result, roads, &due_alone);
                });
            } catch (...) {
                break;  // fewer workers than asked; the started ones share the list
            }
        }
    }
    if (workers.empty())
        worker_loop(file_list, &next_file_index, flags, run_result, roads, &due_alone);
    for (std::thread& w : workers)
        w.join();
    // Once every worker (its stack, its team, its file) has ended, a file
    // tried alone has the room it would have as the run's only file.
    run_files_due_alone(file_list, &due_alone, flags, run_result, roads);
}

}  // namespace

int run_quarn(const std::vector<std::string>& args)
{
    if (args.empty())
        return 0;
    default_flags flags;
    init_default_flags(&flags);
    std::vector<size_t> input_positions;
    switch (parse_command_line(args, &flags, &input_positions)) {
    case parse_outcome::help:
        return 0;
    case parse_outcome::option_error:
        hard_failure = 1;
        return 2;
    case parse_outcome::run:
        break;
    }

    if (flags.process_level == 0)
        lower_process_priority();

    std::vector<std::string> inputs;
    inputs.reserve(input_positions.size());
    for (size_t pos : input_positions)
        inputs.push_back(args[pos]);
    const uint32_t input_count = static_cast<uint32_t>(inputs.size());

    std::atomic<uint32_t> run_result{0};
    collected_inputs collected = collect_inputs(inputs);
    if (collected.input_missing)
        run_result.exchange(1);
    if (input_count == 1 && collected.directory_entry_count == 0)
        flags.single_input = 1;

    if (flags.not_quiet == 1 && run_result.load() == 0)
        set_console_title("(0%) - quarn");

    // A run killed between naming a new version and renaming it over its
    // picture left that version beside it; a run that may rewrite the
    // picture clears it first.
    if (!flags.preview && !flags.preview_original && !flags.preview_check) {
        std::vector<std::string> pictures;
        for (const std::string& path : collected.file_list)
            if (accepted_extension(path))
                pictures.push_back(path);
        (void)remove_leftover_work_files(pictures);
    }

    run_workers(collected.file_list, flags, &run_result);

    return choose_exit_code(flags.not_quiet == 1, input_count, hard_failure.load() != 0,
                            run_result.load(), preview_unsupported_seen.load() != 0);
}
