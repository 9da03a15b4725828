#include "lib/platform/backoff/retry.h"

#include <utility>

namespace vexo::backoff {

task::Periodic RetryInBackground(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<task::Pool> pool,
                                 const Context& ctx, Retry retry, const errors::Error& failure, Attempt attempt,
                                 logging::SourceLoc loc) {
  // Shared by the job's passes, which never overlap; a back-off is not copied.
  auto waits = std::make_shared<Backoff>(retry.waits);
  auto least = [leastWait = retry.leastWait](const errors::Error& err) {
    return leastWait ? leastWait(err) : Backoff::Duration::zero();
  };
  const Backoff::Duration first = waits->Next(least(failure));
  std::string name = retry.name;
  return task::Repeat(
      std::move(rt), std::move(pool), ctx, std::move(name), first,
      [waits, least, retry = std::move(retry), attempt = std::move(attempt),
       loc](const Context& ctx) -> std::chrono::nanoseconds {
        auto r = attempt(ctx);
        if (r) return task::kDone;
        // Asked after the stop too, which is safe: a try that the stop cut
        // short fails with the cancel, and a cancel is never a final answer.
        if (retry.givesUp && retry.givesUp(r.error())) return task::kDone;
        // Drawn after the stop too, to no effect: the job ends with its context
        // and arms no further wait.
        const Backoff::Duration wait = waits->Next(least(r.error()));
        logging::Fields fields{logging::Err(r.error()), logging::Duration("retryIn", wait)};
        const logging::LoggerPtr log = logging::Default();
        if (retry.failedLevel == logging::Level::Warn) {
          log->Warn(ctx, retry.failedLine, std::move(fields), loc);
        } else {
          log->Error(ctx, retry.failedLine, std::move(fields), loc);
        }
        return wait;
      });
}

}  // namespace vexo::backoff
