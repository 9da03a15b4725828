// The local API's rate limit: one token bucket shared by every request that passes
// through the middleware, whichever listener it came in on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/platform/http/http.h"

namespace vexo::util {

// A token bucket: `burst` tokens at most, refilled continuously at `rate` tokens per
// second, full at the start. Safe for concurrent use.
class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // clock defaults to the steady clock; tests pass their own.
  TokenBucket(double rate, double burst, Clock clock = nullptr);
  // Takes one token when at least one is left.
  bool Allow();

 private:
  std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_;
};

// A middleware over one new bucket: a request that gets a token goes on; a refused
// one is answered 429 with {"message": ""} and the next handler does not run.
http::Middleware Limit(double rate, int burst, TokenBucket::Clock clock = nullptr);
// The same over a bucket the caller holds (several mount points, one budget).
http::Middleware Limit(std::shared_ptr<TokenBucket> bucket);

}  // namespace vexo::util
