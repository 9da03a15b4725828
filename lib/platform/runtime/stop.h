// Stopping the I/O runtime at the end of a process, so that no runtime thread
// still runs while the process tears down what its handlers use (OpenSSL among
// them).
#pragma once

#include "lib/platform/runtime/runtime.h"

namespace vexo::runtime {

// Lets what has been posted to rt so far run (up to a short bound), then stops its
// event loop and joins its threads. Handlers left pending (timers, reads) never
// run, and what they hold stays allocated. Idempotent; not on a runtime thread.
void Stop(Runtime& rt);

// Stop for the process-wide runtime, when it was started: for the end of main.
// Nothing runs on it afterwards.
void StopDefault();

}  // namespace vexo::runtime
