// The shutdown signal: from the moment shutdownSignal() is first called, the first
// SIGINT or SIGTERM is queued (capacity 1) and every later one is received and
// ignored, so a second signal during Shutdown never cuts it short. Before that
// call SIGINT is ignored by the entry's own receiver and SIGTERM ends the process
// by its default action.
#pragma once

#include <chrono>
#include <optional>

namespace vexo::application {

class ShutdownSignal {
 public:
  // Blocks until the first signal has arrived (returns at once when it already has).
  void Wait();
};

// Registers the receiver for SIGINT and then SIGTERM (once per process).
ShutdownSignal& shutdownSignal();

// When the first of those signals arrived, if one has: the process's stop counts
// its time from there.
std::optional<std::chrono::steady_clock::time_point> ShutdownSignalTime();

}  // namespace vexo::application
