// The profiling HTTP endpoint of profiling mode.
#pragma once

#include <string>

#include "lib/platform/http/http.h"

namespace vexo::cmd {

// Answers exactly "/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile",
// "/debug/pprof/symbol" and "/debug/pprof/trace" (whole paths, any method);
// every other path is 404.
http::Handler ProfilingHandler();

// Starts the endpoint (read time-out 10 s) in the background; it serves until the
// process ends. A failure to listen is not reported.
void StartProfilingServer(const std::string& addr = ":6060");

}  // namespace vexo::cmd
