#include "src/infrastructure/utils/retry.h"

#include <algorithm>
#include <cctype>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/backoff/backoff.h"
#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"
#include "src/logger/logger.h"

namespace vexo::utils {

bool IsRetryableError(const errors::Error& err, const std::vector<std::string>& retryable) {
  if (!err) return false;
  const std::string text = strings::ToLower(err.What());
  for (const auto& fragment : retryable) {
    if (fragment == RetryAnyError) return true;
    if (text.find(strings::ToLower(fragment)) != std::string::npos) return true;
  }
  return false;
}

errors::Result<void> DoWithRetry(const context::Context& ctx, const Operation& op, const RetryConfig& cfg) {
  const int attempts = cfg.MaxRetries + 1;
  // The series' fixed pause is a back-off that does not grow; a busy service's
  // Retry-After is the least wait before the next attempt, within reason (a
  // wait past kMaxRetryAfter would stall the caller's pass).
  backoff::Backoff pauses(backoff::Options{
      .initial = cfg.RetryDelay, .factor = 1, .cap = std::max<std::chrono::nanoseconds>(cfg.RetryDelay, kMaxRetryAfter)});
  errors::Error last;
  for (int i = 1; i <= attempts; ++i) {
    errors::Result<void> r;
    {
      auto [attemptCtx, cancel] = context::WithTimeout(ctx, cfg.Timeout);
      r = op(attemptCtx);
      cancel();
    }
    if (r) return errors::Ok();
    last = r.error();
    if (!IsRetryableError(last, cfg.RetryableErrors)) return r;

    // A caller that waits a busy service's Retry-After itself ends the series
    // at one longer than the pause; otherwise it is the least wait before the
    // next attempt.
    const std::chrono::nanoseconds asked = network::LeastWait(last);
    if (cfg.EndOnLongerRetryAfter && asked > cfg.RetryDelay) {
      logger::Warn("request failed, not retrying before the service's Retry-After",
                   {logger::Int("attempt", i), logger::Int("maxRetries", attempts),
                    logger::String("error", last.What()),
                    logger::String("retryAfter", format::DurationString(asked))});
      return r;
    }
    const std::chrono::nanoseconds delay = pauses.Next(asked);
    // One line per failed attempt, the last one too: the passes that repeat
    // these attempts are paced, so this is no flood.
    logger::Warn("request failed, retrying",
                 {logger::Int("attempt", i), logger::Int("maxRetries", attempts),
                  logger::String("error", last.What()),
                  logger::String("retryDelay", format::DurationString(delay))});
    if (i == attempts) break;
    if (ctx.WaitFor(delay)) return errors::Fail(ctx.Err());
  }
  return errors::Fail(Errorf("all %d attempts failed. Last error: %w", attempts, last));
}

}  // namespace vexo::utils
