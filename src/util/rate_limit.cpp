/*
 * Refuses requests once a shared token budget is spent. The middleware asks its bucket before
 * passing a request on, and the bucket works out its refill from the time since the last reading.
 * Tokens thus return without a timer or thread.
 */
#include "src/util/rate_limit.h"

#include <algorithm>

#include "src/util/write_message.h"

namespace vexo::util {

TokenBucket::TokenBucket(double rate, double burst, Clock clock)
    : rate_(rate), burst_(burst), tokens_(burst), clock_(std::move(clock)) {
  // Has to come before the first reading, since calling an empty std::function throws.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  last_ = clock_();
}

bool TokenBucket::Allow() {
  std::lock_guard lk(mu_);
  auto now = clock_();
  // A clock that stands still or steps back adds nothing and leaves last_ alone, so no span is
  // credited twice.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

http::Middleware Limit(std::shared_ptr<TokenBucket> bucket) {
  return [bucket](http::Handler next) -> http::Handler {
    return [bucket, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      if (!bucket->Allow()) {
        WriteMessage(w, 429, "");
        return;
      }
      next(w, req);
    };
  };
}

http::Middleware Limit(double rate, int burst, TokenBucket::Clock clock) {
  return Limit(std::make_shared<TokenBucket>(rate, static_cast<double>(burst), std::move(clock)));
}

}  // namespace vexo::util
