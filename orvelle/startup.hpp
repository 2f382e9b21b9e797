// Start-up work that can wait until the main window shows its first rows (icon look-ups,
// outbox recovery, TLS warm-up): held back until then, so that the window, the page and the
// first folder page have the machine to themselves.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace orvelle::startup {

// From now on, work handed to after_first_paint waits for first_paint(), or for `limit`
// should no page ever say so (an empty account list, a window that never maps). Start-up
// calls it once in app mode; without it nothing waits.
void hold_until_first_paint(std::chrono::milliseconds limit);

// Runs `work` on a background thread named `name` once the main window has painted: at
// once when it has, or when nothing holds start-up work back. Errors it throws are logged.
void after_first_paint(const std::string& name, std::function<void()> work);

// Blocks the calling thread until the held work is released (returns at once when nothing
// is held back).
void wait_for_first_paint();

// Releases the held work (if the limit has not already). True only for the first call of
// the process, also when the limit came first.
bool first_paint();

// Back to a fresh process's state (nothing held, nothing released); for tests.
void reset_for_tests();

// Milliseconds since the kernel started this process (exec of the program, not main()).
long long ms_since_process_start();

}  // namespace orvelle::startup
