// A retry wrapper for cloud and camera calls: a fixed pause between attempts,
// a deadline per attempt, and a list of error-text fragments that may be retried.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"

namespace vexo::utils {

// The fragment that retries every error.
inline constexpr std::string_view RetryAnyError = "any";

struct RetryConfig {
  int MaxRetries = 0;                            // retries after the first attempt
  std::chrono::nanoseconds RetryDelay{0};        // pause between attempts
  std::vector<std::string> RetryableErrors;      // fragments, compared without letter case
  std::chrono::nanoseconds Timeout{0};           // deadline of each attempt
  // An answer whose Retry-After asks for more than RetryDelay ends the series
  // at once with that attempt's error, for a caller that paces its own next
  // try by the Retry-After (so that the series never lasts longer than its own
  // pauses allow).
  bool EndOnLongerRetryAfter = false;
};

using Operation = std::function<errors::Result<void>(const context::Context&)>;

// The longest wait a busy service's Retry-After adds between two attempts.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// Runs op up to MaxRetries + 1 times, RetryDelay apart, or as long apart as a
// 429/503 answer's Retry-After asks (found along the error's causes; at most
// kMaxRetryAfter; with EndOnLongerRetryAfter a Retry-After past RetryDelay
// ends the series instead). Returns nothing on the first success, the first
// error that is not retryable unchanged, the error of an attempt that ended
// the series by its Retry-After unchanged, the context's error when ctx ends
// during a pause, else "all %d attempts failed. Last error: %w".
errors::Result<void> DoWithRetry(const context::Context& ctx, const Operation& op, const RetryConfig& cfg);

// True when err's text contains one of the fragments (ignoring letter case), or
// a fragment is "any". A nil error is never retryable.
bool IsRetryableError(const errors::Error& err, const std::vector<std::string>& retryable);

}  // namespace vexo::utils
