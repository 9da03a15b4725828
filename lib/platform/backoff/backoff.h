// A wait that grows after each failure: the first wait, each further one the
// previous times a factor, never past a cap; no jitter. Every repeated attempt
// in the agent (a cloud call, a tunnel redial, a postponed rotation) takes its
// waits from one of these.
//
// The attempt counter is atomic: a back-off may be shared by several tasks,
// each wait drawn advancing the same sequence, and reset from any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vexo::backoff {

struct Options {
  std::chrono::nanoseconds initial{std::chrono::milliseconds(500)};
  // Each wait is the previous one times this; 1 (or less) keeps every wait at
  // the initial one.
  int64_t factor = 2;
  // No wait is longer; an initial wait past the cap is the cap.
  std::chrono::nanoseconds cap{std::chrono::seconds(60)};
};

class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;

  explicit Backoff(Options o) : o_(o) {}
  Backoff(Duration initial, Duration cap) : Backoff(Options{.initial = initial, .cap = cap}) {}

  // The next wait; each call is one attempt.
  Duration Next() { return At(attempt_.fetch_add(1)); }
  // The next wait, or atLeast (a busy service's Retry-After) when that is
  // longer; at most the cap either way.
  Duration Next(Duration atLeast);
  // The next wait is the initial one again.
  void Reset() { attempt_.store(0); }
  // The waits drawn since the last reset.
  uint64_t Attempts() const { return attempt_.load(); }

  // The wait of the attempt after n drawn ones: initial * factor^n within the cap.
  Duration At(uint64_t n) const;
  const Options& options() const { return o_; }

 private:
  const Options o_;
  std::atomic<uint64_t> attempt_{0};
};

}  // namespace vexo::backoff
