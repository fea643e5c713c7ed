/*
 * Fills the run's default flags, reads command-line options into them, and derives the worker
 * count from them. A caller runs init_default_flags first, then parse_command_line, which records
 * where each non-option argument sits and calls normalise_default_flags once every argument is
 * read. Invalid option values are stored as all-ones marks rather than rejected at once, so each
 * option is still read and the error is reported at the end.
 */
#include "driver.h"

#include "compute_budget.h"

#include <algorithm>
#include <cstring>
#include <thread>

// Clamps to 2..32 so the count fits a byte. hardware_concurrency may give 0, which becomes 2; 64
// becomes 32; 8 stays 8.
uint8_t inner_thread_count(unsigned hardware_threads)
{
    if (hardware_threads < 2)
        return 2;
    if (hardware_threads > 32)
        return 32;
    return static_cast<uint8_t>(hardware_threads);
}

void init_default_flags(default_flags* df)
{
    *df = default_flags{};
    df->png_enabled = 1;
    df->jpeg_enabled = 1;
    df->apng_enabled = 1;
    df->webp_enabled = 1;
    df->not_quiet = 1;
    df->inner_threads = inner_thread_count(std::thread::hardware_concurrency());
    df->process_level = 4;
    df->png_level = 255;
    df->jpeg_level = 255;
    df->quality = 90;
    df->quality_auto = 1;
    df->strip_level = 1;
}

// Uses the CPUs this process may run on, not the machine's total.
bool normalise_default_flags(default_flags* df) { return normalise_default_flags(df, usable_cpu_count()); }

bool normalise_default_flags(default_flags* df, unsigned usable_cpus)
{
    // One file per CPU the process may run on; inner_threads keeps the
    // machine's count, which the encoder presets read, so that the bytes
    // written do not change with the CPUs a run is given.
    df->worker_threads = static_cast<uint8_t>(std::min<unsigned>(df->inner_threads, std::max(1u, usable_cpus)));
    // Lower process levels override the computed count: 3 gives 2 workers, 2 gives one, and 1 or 0
    // also drop to one inner thread. The invalid mark 255 falls to default and keeps the computed
    // count.
    switch (df->process_level) {
    case 3:
        df->worker_threads = 2;
        break;
    case 2:
        df->worker_threads = 1;
        break;
    case 1:
    case 0:
        df->worker_threads = 1;
        df->inner_threads = 1;
        break;
    default:
        break;
    }
    // Guards against an inner thread count of zero making the minimum above zero.
    if (df->worker_threads == 0)
        df->worker_threads = 1;
    // True means lossless was asked together with an explicit -q= quality, which the caller treats
    // as an option error.
    return df->lossless == 1 && df->quality_auto == 0;
}

// Accepts plain decimal digits only, with no sign or spaces. An empty text or any other character
// gives -1. It stops as soon as the value passes 65535, so "070" gives 70, "65536" gives -1, and a
// long digit string cannot overflow.
int32_t parse_option_number(const char* text)
{
    if (*text == '\0') return -1;
    int32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        if (value > 65535) return -1;
    }
    return value;
}

namespace {

bool has_prefix(const std::string& s, const char* prefix)
{
    // When s is shorter than the prefix, the compare covers all of s and fails, so no bytes past
    // the string are read.
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Texts that set a field to a fixed value; matched whole.
struct switch_option {
    const char* text;
    // A pointer to a byte member, so a single assignment sets whichever field the row names.
    uint8_t default_flags::*field;
    uint8_t value;
};

constexpr switch_option switch_options[] = {
    {"-preview", &default_flags::preview, 1},
    {"-preview-original", &default_flags::preview_original, 1},
    {"-preview-check", &default_flags::preview_check, 1},
    {"-png-s0", &default_flags::png_level, 0},
    {"-png-s1", &default_flags::png_level, 1},
    {"-png-s2", &default_flags::png_level, 2},
    {"-png-s3", &default_flags::png_level, 3},
    {"-png-s4", &default_flags::png_level, 4},
    {"-jpg-s0", &default_flags::jpeg_level, 0},
    {"-jpg-s1", &default_flags::jpeg_level, 1},
    {"-jpg-s2", &default_flags::jpeg_level, 2},
    {"-jpg-s3", &default_flags::jpeg_level, 3},
    {"-jpg-s4", &default_flags::jpeg_level, 4},
    {"-lossless", &default_flags::lossless, 1},
    {"-l", &default_flags::lossless, 1},
    {"-srgb", &default_flags::to_srgb, 1},
    {"-rotate", &default_flags::rotate, 1},
    {"-strip", &default_flags::strip_level, 2},
    {"-nostrip", &default_flags::strip_level, 0},
    {"-noalpha", &default_flags::no_alpha, 1},
    {"-notime", &default_flags::keep_mtime, 1},
    {"-no-png", &default_flags::png_enabled, 0},
    {"-no-jpeg", &default_flags::jpeg_enabled, 0},
    {"-no-apng", &default_flags::apng_enabled, 0},
    {"-no-webp", &default_flags::webp_enabled, 0},
    {"-quiet", &default_flags::not_quiet, 0},
    {"-q", &default_flags::not_quiet, 0},
};
// Keeps the table and its expected length in step when rows are added or removed.
static_assert(sizeof(switch_options) / sizeof(switch_options[0]) == 27, "one row per switch text");

}  // namespace

parse_outcome parse_command_line(const std::vector<std::string>& args, default_flags* df,
                                 std::vector<size_t>* input_positions)
{
    input_positions->clear();
    // An invalid value stays an error when the option comes again with a
    // valid one: the run would otherwise end as if what was asked were done.
    bool invalid_value = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Empty texts and texts not starting with '-' are inputs, recorded by their index into
        // args.
        if (a.empty() || a[0] != '-') {
            input_positions->push_back(i);
            continue;
        }
        // The three value prefixes come before the switches so that "-q=" is
        // never taken for "-q".
        if (has_prefix(a, "-q=")) {
            df->quality_auto = 0;
            const int32_t v = parse_option_number(a.c_str() + 3);
            // Any -q= turns automatic quality off, even when its value is invalid.
            df->quality = (v >= 1 && v <= 100) ? static_cast<uint16_t>(v) : 65535;
            invalid_value = invalid_value || df->quality == 65535;
            continue;
        }
        if (has_prefix(a, "-resize=")) {
            const int32_t v = parse_option_number(a.c_str() + 8);
            df->resize = (v >= 24 && v <= 4096) ? static_cast<uint16_t>(v) : 65535;
            invalid_value = invalid_value || df->resize == 65535;
            continue;
        }
        if (has_prefix(a, "-process=")) {
            const int32_t v = parse_option_number(a.c_str() + 9);
            df->process_level = (v >= 0 && v <= 4) ? static_cast<uint8_t>(v) : 255;
            invalid_value = invalid_value || df->process_level == 255;
            continue;
        }
        // Help ends parsing at once, before later arguments are read and without normalising.
        if (a == "-help" || a == "-h")
            return parse_outcome::help;
        const switch_option* hit = nullptr;
        for (const switch_option& o : switch_options) {
            if (a == o.text) {
                hit = &o;
                break;
            }
        }
        // An unknown switch ends parsing at once, so inputs after it are not recorded.
        if (!hit)
            return parse_outcome::option_error;
        df->*(hit->field) = hit->value;
    }
    const bool inconsistent = normalise_default_flags(df);
    if (invalid_value || inconsistent)
        return parse_outcome::option_error;
    return parse_outcome::run;
}
