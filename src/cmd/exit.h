// The end of the process: once its stop has begun, the process ends within the
// stop's bound whatever its threads are doing. A pool job or a task that ignores
// its cancellation (a render without end, a long key generation), or a runtime
// handler that never returns, must not keep an agent that has shut down alive.
//
// What runs at a normal exit (static destructors, OpenSSL's clean-up) must not
// run under threads that may still use it, so a process whose threads did not
// end in time does not exit normally: its logs are flushed and it ends at once
// (_exit) with the status of its own shutdown.
#pragma once

#include <chrono>

namespace vexo::cmd {

using ExitClock = std::chrono::steady_clock;

// From now on the process ends by `deadline`: if it is still running then, a
// watchdog thread logs that, flushes the logs and ends the process at once with
// the last status given here or to Exit. The first call sets the deadline; later
// ones only change the status.
void LimitExit(ExitClock::time_point deadline, int status);

// The end of main: stops the process's I/O runtime and waits for the jobs of its
// shared pool, within the deadline of LimitExit (or `bound` from now when none was
// set). Returns status when everything ended in time, so that the process exits
// normally; otherwise it ends as LimitExit says and this does not return.
int Exit(int status, std::chrono::nanoseconds bound);

// The time from the stop's signal to the watchdog: the application's shutdown
// bound, less a moment for the end itself, so that the process is gone within it.
std::chrono::nanoseconds ShutdownBound();

}  // namespace vexo::cmd
