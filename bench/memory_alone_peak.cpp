// bench-libs: png jpg driver mirtpng platform
// The peak of a PNG file's road when the budget grants it a given team and
// count of block threads, as under a tight memory limit (with none, the
// optimiser still works block-parallel, holding every block's store), beside
// the road's estimate: the budget's capacity is set to the file's own share
// (what it grows to, where it grows before the lossless encoding),
// plus `team` team threads' shares, plus `blocks` block threads' shares, plus
// 1 MiB. The file is rewritten in a forked child, and
// the growth of its peak resident memory (VmHWM) is printed in MiB, then the
// capacity in MiB, then the team and block threads granted,
// then the most the budget held at once (the reservation and loans: block
// threads; the whole capacity for a file without team and block threads) and
// the most it lent beside the reservation, in MiB.
// Run it on a copy: the file is rewritten.
// Usage: bench_memory_alone_peak team[:blocks] [options] file.png
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "chunk_inspect.h"
#include "driver.h"
#include "mirtpng.h"
#include "compute_budget.h"
#include "file_probes.h"
#include "memory_budget.h"
#include "memory_failures.h"
#include "thread_limits.h"
#include "png_optimizer.h"

namespace {

uint64_t status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    uint64_t kib = 0;
    while (status >> word)
        if (word == key && status >> kib) return kib;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const std::string grant = argv[1];
    const size_t colon = grant.find(':');
    const unsigned team = static_cast<unsigned>(std::stoul(grant.substr(0, colon)));
    const uint64_t blocks = colon == std::string::npos ? 0 : std::stoul(grant.substr(colon + 1));
    std::vector<std::string> args(argv + 2, argv + argc);
    default_flags df;
    init_default_flags(&df);
    std::vector<size_t> inputs;
    if (parse_command_line(args, &df, &inputs) != parse_outcome::run || inputs.size() != 1) return 2;
    const std::string path = args[inputs[0]];
    const int64_t size = file_size(path);
    if (size < 0 || sniff_signature(path) != signature_png) return 1;
    file_flags ff;
    init_file_flags(&ff, df, static_cast<uint32_t>(size));
    std::vector<uint8_t> input;
    mirtpng::load_file(input, path);
    mirtpng::State state;
    if (inspect_png_chunks(input, state, &ff) != status_done) return 1;
    const memory_need need = png_memory_need(&ff, state, input.size());
    const uint64_t own = std::max(need.alone, need.most);
    const uint64_t capacity =
        own + team * need.per_team_thread + blocks * need.per_block_thread + (uint64_t{1} << 20);
    // No team and no block thread: the file runs as the program runs a file
    // alone (its second try), holding the whole budget, so that nothing is
    // lent beside it: no team, no block thread, no other compute slot, nor the
    // optimiser's match cache, which the file's growths would leave room for
    // (a parse without it comes to the same bytes). The budget then holds its
    // whole capacity throughout.
    const bool alone = team == 0 && blocks == 0;
    if (alone)
        compute_budget_set_capacity(1);
    install_memory_failure_handler();
    memory_budget_set_capacity(capacity);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const uint64_t before = status_kib("VmRSS:");
        const uint32_t result = [&] {
            if (!alone)
                return process_file(path, df);
            const whole_memory_budget whole;
            return process_file(path, df);
        }();
        const uint64_t grown[2] = {(status_kib("VmHWM:") - before) * 1024, memory_budget_peak()};
        if (write(pipe_ends[1], grown, sizeof grown) != sizeof grown) _exit(3);
        _exit(result == 0 ? 0 : 1);
    }
    close(pipe_ends[1]);
    uint64_t peaks[2] = {0, 0};
    const bool read_all = read(pipe_ends[0], peaks, sizeof peaks) == sizeof peaks;
    const uint64_t grown = peaks[0];
    close(pipe_ends[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    // The grant as the reservation makes it: team threads first, block threads
    // on loan from what they leave.
    const uint64_t spare = capacity - own;
    const uint64_t granted_team =
        need.per_team_thread ? std::min<uint64_t>(team_threads_per_worker, spare / need.per_team_thread) : 0;
    const uint64_t left = spare - granted_team * need.per_team_thread;
    const uint64_t slots = compute_budget_capacity() > 1 ? compute_budget_capacity() - 1 : 0;
    const uint64_t granted_blocks = need.per_block_thread ? std::min<uint64_t>(slots, left / need.per_block_thread) : 0;
    const uint64_t reserved = alone ? capacity : own + granted_team * need.per_team_thread;
    std::printf("%llu %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(grown >> 20),
                static_cast<unsigned long long>(capacity >> 20), static_cast<unsigned long long>(granted_team),
                static_cast<unsigned long long>(granted_blocks), static_cast<unsigned long long>(peaks[1] >> 20),
                static_cast<unsigned long long>((peaks[1] - std::min(peaks[1], reserved)) >> 20));
    return 0;
}
