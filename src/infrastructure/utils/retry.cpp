#include "src/infrastructure/utils/retry.h"

#include <algorithm>
#include <cctype>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"
#include "lib/platform/logging/repeat.h"
#include "lib/platform/strings/strings.h"
#include "src/logger/logger.h"

namespace vexo::utils {

namespace {

// A cloud that keeps failing the same way (a busy service, a token that cannot
// be had) would otherwise write this line at every attempt of every pass: one
// line per failure text and interval, with the count of the ones it stands for.
logging::RepeatLimiter& retryWarnings() {
  static logging::RepeatLimiter limiter;
  return limiter;
}

}  // namespace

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

    // A busy service's Retry-After is the least wait before the next attempt
    // (within reason: a wait past the cap would stall the caller's pass).
    std::chrono::nanoseconds delay = cfg.RetryDelay;
    if (auto after = network::RetryAfterOf(last)) {
      delay = std::max<std::chrono::nanoseconds>(delay, std::min<std::chrono::nanoseconds>(*after, kMaxRetryAfter));
    }
    retryWarnings().Log(logger::Get(), logging::Level::Warn, "request failed, retrying", last.What(),
                        {logger::Int("attempt", i), logger::Int("maxRetries", attempts),
                         logger::String("error", last.What()),
                         logger::String("retryDelay", format::DurationString(delay))});
    if (i == attempts) break;
    if (ctx.WaitFor(delay)) return errors::Fail(ctx.Err());
  }
  return errors::Fail(Errorf("all %d attempts failed. Last error: %w", attempts, last));
}

}  // namespace vexo::utils
