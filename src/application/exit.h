// The end of the process: once its stop has begun, the process ends within the
// stop's bound whatever its threads are doing. A pool job or a task that ignores
// its cancellation (a render without end, a long key generation), or a runtime
// handler that never returns, must not keep an agent that has shut down alive.
//
// What runs at a normal exit (static destructors, OpenSSL's clean-up) must not
// run under threads that may still use it, so a process whose threads did not
// end in time does not exit normally: its logs are flushed and it ends at once
// (_exit) with the status of its own shutdown.
//
// This is the process's one timed exit: the command arms it at the stop's signal
// (LimitExit) and ends main through it (Exit), and the application's destructor
// joins its tasks within it (WaitWithinExitBound).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "src/logger/logger.h"

namespace vexo::application {

using ExitClock = std::chrono::steady_clock;

// A stop still under way whose failure is fatal: the line (and its fields) that
// its failure ends the process with.
struct PendingStop {
  std::string fatal;
  logger::Fields fields;
};

// From now on the process ends by `deadline`: if it is still running then, a
// watchdog thread logs that, flushes the logs and ends the process at once with
// the last status given here or to Exit; or, while a stop is pending, with that
// stop's fatal line (with the deadline's error) and status 1, as if the stop had
// failed by its deadline. The first call sets the deadline; later ones only
// change the status and the pending stop.
void LimitExit(ExitClock::time_point deadline, int status, std::optional<PendingStop> pending = std::nullopt);

// The end of main: stops the process's I/O runtime and waits for the jobs of its
// shared pool and of the task groups' pool, within the deadline of LimitExit (or
// `bound` from now when none was set). Returns status when everything ended in time, so that the process exits
// normally; otherwise it ends as LimitExit says and this does not return.
int Exit(int status, std::chrono::nanoseconds bound);

// Runs wait, a wait the process cannot live past (a join of threads that still
// use what the caller is about to destroy), within the process's exit bound: the
// one LimitExit has armed, which then ends the process as it says; or, when none
// is armed, one of `bound` from now, past which the process ends the same way
// with status 1, and which is gone again once wait has returned.
void WaitWithinExitBound(std::chrono::nanoseconds bound, const std::function<void()>& wait);

// The moment the process's end waits past the stops' deadline: a stop that fails
// by its deadline reports that itself, and only a stop that does not return at
// all, or what follows a stop, meets the bound.
inline constexpr std::chrono::milliseconds kExitGrace{500};

// The time from the stop's signal to the watchdog: the stops' deadline in use
// (the application's shutdown timeout) and the grace after it.
constexpr std::chrono::nanoseconds ShutdownBound(std::chrono::nanoseconds shutdownTimeout) {
  return shutdownTimeout + kExitGrace;
}

}  // namespace vexo::application
