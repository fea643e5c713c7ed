#include "driver.h"
#include "arguments.h"
#include "memory_budget.h"
#include "memory_failures.h"
#include "process.h"
#include "stop_signals.h"
#include "thread_limits.h"
#include "png_optimizer.h"

#include <exception>

int main(int argc, char** argv)
{
    // First: under an address-space limit the program starts again keeping
    // no stacks of ended threads, and every thread started later gets a
    // stack and arena that fit, the stop watcher too; every thread inherits
    // the blocked stop signals, and the watcher keeps the default
    // floating-point state; an allocation that fails from here on is noted
    // on the watch of the file it was for.
    keep_no_stacks_of_ended_threads(argv);
    fit_threads_to_address_space();
    bound_allocator_retention();
    memory_budget_watch_control_group();
    install_stop_handling();
    install_memory_failure_handler();
    install_lcms_memory_handler();
    set_denormals_to_zero();
    if (argc <= 1)
        return 0;
    try {
        return run_quarn(expand_arguments(argc, argv));
    } catch (...) {
        // Only allocation failure while reading the command line gets here;
        // nothing has been touched yet.
        return 2;
    }
}
