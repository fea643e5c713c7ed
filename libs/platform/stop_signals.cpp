#include "stop_signals.h"
#include "thread_limits.h"
#include "temp_names.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

// Shared by every thread: set once by the signal watcher.
std::atomic<bool> stop_flag{false};

// Runs on its own thread, the only one that accepts the stop signals, so the
// clean-up is ordinary code rather than an asynchronous handler.
void watch_stop_signals(sigset_t signals)
{
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    stop_flag.store(true);
    remove_all_temp_names();
    // End by the signal itself, so the parent (a shell loop, make, xargs)
    // sees the run was interrupted: an exit status of 128 + the signal.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
}

}  // namespace

void install_stop_handling()
{
    // A write past the file-size limit then fails with EFBIG: that file
    // fails and the run goes on.
    signal(SIGXFSZ, SIG_IGN);

    // A signal ignored when the run began (nohup, a background job) stays
    // ignored.
    sigset_t signals;
    sigemptyset(&signals);
    bool any = false;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaddset(&signals, sig);
            any = true;
        }
    }
    // Blocked here, before any other thread exists, so every later thread
    // inherits the mask and only the watcher receives them. A limit on the
    // count of threads that leaves no room keeps the default handling.
    if (!any || thread_count_room() == 0 || pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return;
    try {
        std::thread(watch_stop_signals, signals).detach();
    } catch (...) {
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

bool stop_requested()
{
    return stop_flag.load();
}
