#pragma once
// The process itself: its console title, priority and float state.

// Writes the terminal title sequence to the controlling terminal, when there
// is one; never to stdout or stderr.
void set_console_title(const char* title);

// Lowest CPU priority and the idle I/O class for the process, falling back to
// a milder CPU priority when refused. Call before any thread is started: new
// threads inherit it.
void lower_process_priority();

// Sets flush-to-zero and denormals-are-zero for the calling thread's SSE unit.
// Only the main thread runs with them.
void set_denormals_to_zero();

// Clears both again for the calling thread. A new thread inherits its
// creator's setting, so every thread the main thread starts calls this first.
void set_default_float_state();
