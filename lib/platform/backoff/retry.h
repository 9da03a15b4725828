// A call that failed, tried again in the background: backoff.h's loop form as a
// paced job (task::Repeat), for a caller that goes on without the call's result
// and takes it whenever it comes.
//
//   retry_ = backoff::RetryInBackground(runtime, nullptr, ctx,
//       {.name = "channels-retry", .waits = {.initial = 500ms, .cap = 60s},
//        .leastWait = &network::LeastWait, .givesUp = &RefusedForGood,
//        .failedLine = "failed to get channels", .failedLevel = logging::Level::Warn},
//       err, [](const Context& ctx) -> Result<void> { ... });
//
// Each wait is drawn from a back-off of the job's own (never the caller's: its
// waits start at the initial one whatever the caller went through before), at
// least the failure's least wait. The first try comes one wait after the failure
// that started the retry; each try that fails again logs failedLine with its
// error and the next wait ("retryIn"), and the next try comes that wait later.
// The job ends when a try succeeds, when givesUp says a failure is final, or
// when ctx ends or the handle is stopped. A try cut short by that end has not
// failed: its line is dropped (the logger's failure line on the try's context).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/platform/backoff/backoff.h"
#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/logging/logging.h"
#include "lib/platform/runtime/runtime.h"
#include "lib/platform/task/periodic.h"
#include "lib/platform/task/pool.h"

namespace vexo::backoff {

struct Retry {
  // Names the job in log lines.
  std::string name = "retry";
  // The waits between tries.
  Options waits{};
  // The least wait that a failure asks for (a busy service's Retry-After), as
  // the caller reads it from the error; none when empty.
  std::function<std::chrono::nanoseconds(const errors::Error&)> leastWait = nullptr;
  // True when a failure is final (asking again gets the same answer): the job
  // ends without a try more and without failedLine, as givesUp says why itself.
  // Also asked of a try that the job's end cut short, whose failure (a cancel)
  // is never final. Empty: no failure is final.
  std::function<bool(const errors::Error&)> givesUp = nullptr;
  // Logged for each other failed try, at failedLevel: Warn, or Error for any
  // other level.
  std::string failedLine = "retry failed";
  logging::Level failedLevel = logging::Level::Error;
};

// One try: ok ends the job; a failure is retried as above. It runs on the pool,
// so it may block, on the context it is given.
using Attempt = std::function<errors::Result<void>(const Context&)>;

// Starts the retry of a call that failed with failure; see the top of this
// header. Empty runtime and pool arguments mean the process's own, as for
// task::Repeat. loc, where the retry is started, is the failure line's caller.
[[nodiscard]] task::Periodic RetryInBackground(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<task::Pool> pool,
                                               const Context& ctx, Retry retry, const errors::Error& failure,
                                               Attempt attempt,
                                               logging::SourceLoc loc = logging::SourceLoc::current());

}  // namespace vexo::backoff
