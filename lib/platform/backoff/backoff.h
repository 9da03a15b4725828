// A wait that grows after each failure: the first wait, each further one the
// previous times a factor, never past a cap; no jitter.
//
// The one loop form over it: each failed try draws its wait with Next(), or
// Next(atLeast) when the failure carries a busy service's Retry-After, and
// waits it on the loop's context (a blocking loop with Context::WaitFor, a
// timer's step by returning it as its next delay). A loop of its own calls
// Reset() when a try succeeds, so that its next failure waits the initial wait
// again: the tunnel's redial, the certificate renewal, the token requests, the
// postponed rotation, the orchestrator's checks, the onboarding's DMS post and
// the run-time passphrase backup loop this way; a fixed-pause retry series is
// the same form with a factor of 1. retry.h runs the form as a background job,
// for a call whose caller goes on without it (the start-up's capability post
// and channel list). The application's one start-up back-off is the
// exception: shared by the onboarding's claim checks and certificate
// retries and by the SD card's set-up (at start-up and for a card put in
// later), it is never reset, so each of them waits longer the more the others
// have drawn. Three waits stay fixed and take no back-off: the pause after a
// registration conflict (the time the user is told to take to remove the
// pending claim), the pause after a failed initial password rotation (before
// the next of a counted number of tries), and the camera event stream's redial
// interval (a local stream, whose drop costs no cloud request).
//
// The attempt counter is atomic: a back-off may be shared by several tasks,
// each wait drawn advancing the same sequence.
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
