// The application's one start-up back-off: the first wait 500 ms, each further
// wait twice the previous one, capped at 60 s, no jitter. Every wait taken from it
// advances one attempt counter that is shared by all its users and never reset,
// so the claim checks, the certificate retries and the SD-card set-up draw from
// the same sequence. A loop that repeats a failed step has one of its own, which
// it resets when the step succeeds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "lib/platform/errors/error.h"

namespace vexo::application {

class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;
  explicit Backoff(Duration initial = std::chrono::milliseconds(500), Duration max = std::chrono::seconds(60))
      : initial_(initial), max_(max) {}

  // The next wait; safe from any task.
  Duration NextBackOff();
  // The next wait, or the Retry-After of a busy cloud service that err carries
  // when that is longer (at most the maximum).
  Duration NextBackOff(const errors::Error& err);
  void Reset() { attempt_.store(0); }
  uint64_t Attempts() const { return attempt_.load(); }

 private:
  const Duration initial_;
  const Duration max_;
  std::atomic<uint64_t> attempt_{0};
};

}  // namespace vexo::application
