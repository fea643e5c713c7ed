#include "driver.h"

#include "apng.h"
#include "jpg.h"
#include "file_probes.h"
#include "file_replace.h"
#include "memory_budget.h"
#include "memory_failures.h"
#include "png_optimizer.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Reads up to n bytes from the start of path into buf (zero-filled first).
void read_head(const std::string& path, uint8_t* buf, size_t n)
{
    std::memset(buf, 0, n);
    file_ptr f(fopen(path.c_str(), "rb"));
    if (f)
        (void)fread(buf, 1, n, f.get());
}

// Extensions are compared case-sensitively: only these spellings are taken.
constexpr const char* accepted_extensions[] = {"PNG", "png", "jpg", "JPG", "JPEG", "jpeg", "webp", "WEBP"};
static_assert(sizeof(accepted_extensions) / sizeof(accepted_extensions[0]) == 8, "eight spellings");

// Runs a road, turning an escaping exception into the file's failure (an
// allocation that failed was noted where it was made).
uint8_t run_road(uint8_t (*road)(const std::string&, file_flags*), const std::string& path,
               file_flags* ff)
{
    try {
        return road(path, ff);
    } catch (...) {
        return status_failed;
    }
}

// Runs a road for a file. Where part of its work ran out of memory, whatever
// it chose proves nothing and was not written (its work ended there): when
// other memory was held or other threads worked for it meanwhile, the file is
// tried once more, alone in the process and on its own thread, with the
// whole memory budget: at once, or, where due_alone is given, later (it is
// set and the status left is not the file's). Where it already ran so, or
// that runs out of memory too, the file fails and stays as it was. So a limit
// changes when a file is done, never what is written. alone: only the try
// alone is made.
uint8_t run_road_within_memory(uint8_t (*road)(const std::string&, file_flags*), const std::string& path,
                               const default_flags& df, uint32_t size, const replace_guard& guard, file_flags* ff,
                               file_try attempt, bool* due_alone)
{
    if (attempt == file_try::first) {
        const memory_failure_watch watch;
        const memory_company_watch company;
        ff->status = run_road(road, path, ff);
        if (!watch.noted() || guard.replaced())
            return ff->status;
        if (!company.seen())
            return ff->status = status_failed;
        if (due_alone != nullptr) {
            *due_alone = true;
            return ff->status = status_failed;
        }
        init_file_flags(ff, df, size);
    }
    const whole_memory_budget whole;
    const memory_failure_watch watch;
    ff->status = run_road(road, path, ff);
    if (watch.noted() && !guard.replaced())
        ff->status = status_failed;
    return ff->status;
}

}  // namespace

uint8_t optimize_png_file(const std::string& path, file_flags* ff)
{
    png_road_start start;
    if (!start_png_road(path, &start, ff)) return ff->status;
    if (!ff->is_apng) return optimize_still_png(path, start, ff);
    // An animation has no preview: it is marked, and left as it is.
    if (ff->preview_check || ff->preview || ff->preview_original) {
        ff->preview_unsupported = 1;
        return ff->status;
    }
    // The APNG road reads the file itself and holds the process-wide APNG
    // lock while it works; the memory reserved at the start stays held.
    std::vector<uint8_t>().swap(start.input);
    std::vector<uint8_t> scratch;
    return optimize_apng_file(path, scratch, ff);
}

bool accepted_extension(const std::string& path)
{
    const size_t dot = path.find_last_of('.');
    const std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    for (const char* e : accepted_extensions)
        if (ext == e)
            return true;
    return false;
}

signature_code sniff_signature(const std::string& path)
{
    uint8_t head[12];
    read_head(path, head, sizeof head);
    if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N')
        return signature_png;
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
        return signature_jpeg;
    if (head[0] == 'R' && head[1] == 'I' && head[2] == 'F')
        return signature_riff;
    return signature_unknown;
}

uint8_t webp_header_kind(const std::string& path)
{
    uint8_t head[34];
    read_head(path, head, sizeof head);
    if (std::memcmp(head + 8, "WEBPVP8", 7) != 0)
        return 0;
    if (head[15] == 'X' || head[15] == ' ')
        return std::memcmp(head + 30, "ICCP", 4) == 0 ? 1 : 2;
    if (head[15] == 'L')
        return 1;
    return 0;
}

void check_option_conflicts(file_flags* ff, file_kind kind)
{
    if (ff->status != status_done)
        return;
    if (kind == kind_png && ff->no_alpha && (ff->flatten_to_white || ff->resize != 0)) {
        ff->status = status_failed;
        return;
    }
    if ((kind == kind_png || kind == kind_jpeg) && ff->png_mode == png_mode::lossless &&
        (ff->to_srgb || ff->resize != 0 || ff->sharpen != 0))
        ff->status = status_failed;
}

uint32_t process_file(const std::string& path, const default_flags& df)
{
    return process_file(path, df, file_roads{optimize_png_file, optimize_jpeg_file});
}

uint32_t process_file(const std::string& path, const default_flags& df, const file_roads& roads, file_try attempt,
                      bool* due_alone)
{
    if (due_alone != nullptr)
        *due_alone = false;
    if (!accepted_extension(path))
        return 0;

    // Sizes are 32-bit from here on; a file too large for that is refused
    // rather than taken at a wrapped size.
    const int64_t probed = file_size(path);
    if (probed < 0 || probed > static_cast<int64_t>(UINT32_MAX))
        return 1;
    const uint32_t size = static_cast<uint32_t>(probed);
    if (size <= 37)
        return 1;
    if (!file_writable(path))
        return 1;

    const signature_code code = sniff_signature(path);
    if (code == signature_unknown)
        return 1;

    file_flags ff;
    init_file_flags(&ff, df, size);

    bool rewritten = false;
    int64_t saved_mtime = -1;
    if ((code == signature_png && df.png_enabled) || (code == signature_jpeg && df.jpeg_enabled)) {
        // A refused file fails as one the road failed: left whole, counted.
        check_option_conflicts(&ff, code == signature_png ? kind_png : kind_jpeg);
        if (ff.status == status_done) {
            if (df.keep_mtime)
                saved_mtime = file_mtime(path);
            // The road may take long; a version of the file saved meanwhile
            // by someone else must not be overwritten with its result.
            const replace_guard guard(path);
            ff.status = run_road_within_memory(code == signature_png ? roads.png : roads.jpeg, path, df, size, guard,
                                               &ff, attempt, due_alone);
            rewritten = guard.replaced();
        }
    }
    if (due_alone != nullptr && *due_alone)
        return 0;

    if (ff.preview_unsupported)
        preview_unsupported_seen = 1;

    if (ff.status != status_done) {
        if (ff.single_input)
            hard_failure = 1;
        return ff.status;
    }

    // Only a file this run rewrote gets its time back: a shorter version
    // saved meanwhile by someone else keeps its own.
    if (rewritten && df.keep_mtime && saved_mtime != -1 && file_exists(path)) {
        const int64_t now_size = file_size(path);
        if (now_size >= 0 && now_size < static_cast<int64_t>(size))
            set_file_times(path, saved_mtime);
    }
    return 0;
}
