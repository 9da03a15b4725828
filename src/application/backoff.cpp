/*
 * Turns the running attempt count into a wait by repeated doubling, and holds no lock.
 */
#include "src/application/backoff.h"

#include <algorithm>

#include "lib/httplib/network/retry_after.h"

namespace vexo::application {

Backoff::Duration Backoff::NextBackOff() {
  const uint64_t n = attempt_.fetch_add(1);
  Duration wait = initial_;
  // Stopping at max_ keeps the doubling bounded: by default n = 7 reaches 64 s, returned as 60 s.
  for (uint64_t i = 0; i < n && wait < max_; ++i) wait *= 2;
  return wait < max_ ? wait : max_;
}

Backoff::Duration Backoff::NextBackOff(const errors::Error& err) {
  const Duration wait = NextBackOff();
  auto after = network::RetryAfterOf(err);
  if (!after) return wait;
  return std::max(wait, std::min<Duration>(*after, max_));
}

}  // namespace vexo::application
