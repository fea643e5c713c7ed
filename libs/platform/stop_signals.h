#pragma once
// Stopping a run by a signal.

// Prepares the process for being stopped. A write past the file-size limit
// fails with EFBIG instead of ending the process. SIGTERM, SIGINT and SIGHUP
// (unless ignored when the run began) go to a watcher thread, which raises
// stop_requested(), removes the named temporary files of replaces in flight
// (the unnamed ones vanish with the process) and ends the process by that
// signal. Call from main before any other thread starts.
void install_stop_handling();

// True once a stop signal arrived: no new file is taken.
bool stop_requested();
