// Periodic jobs without a thread of their own.
//
// A service that does something every so often writes one pass as a function and
// hands it to Every:
//
//   task::Periodic loop_ = task::Every(runtime, pool, ctx,
//       {.period = std::chrono::minutes(5), .jitter = 0.1, .first_tick_now = true},
//       [this](const Context& ctx) { CheckOnce(ctx); });
//   ...
//   loop_.Stop();   // or let the context end; destroying the handle also stops
//   loop_.Wait();   // and waits for a pass that is running
//
// The wait between passes is a timer on the I/O runtime; a pass runs on the worker
// pool (so it may block: camera calls, file writes), with a context that ends when
// the given one ends or Stop is called. Ticks come every period (each one
// jittered) counted from the previous tick, not from the end of a pass; a tick that
// falls while a pass is still running is skipped, so a pass never overlaps itself.
// A pass that throws is logged (with the name) and the next tick runs as usual.
//
// Empty runtime or pool arguments mean the process's own (Runtime::Default(),
// Pool::Default()); tests pass their own to keep their threads apart. The runtime
// and the pool must outlive the job (the process's own always do). Stop, Wait and
// the handle's destructor must not run on a runtime thread: waiting there would
// hold up the timer being waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/runtime/runtime.h"
#include "lib/platform/task/pool.h"

namespace vexo::task {

struct Schedule {
  // Time from one tick to the next; anything below a millisecond counts as one.
  std::chrono::nanoseconds period{0};
  // Each wait is period * (1 + u) with u uniform in [-jitter, +jitter]; 0 for none.
  double jitter = 0;
  // The first pass runs at once (else one wait in).
  bool first_tick_now = false;
  // Names the job in log lines.
  std::string name = "periodic";
};

// The handle of a periodic job. Moving it moves the job; destroying it stops the
// job and waits for a running pass (see Stop and Wait).
class Periodic {
 public:
  Periodic() = default;
  Periodic(Periodic&&) noexcept = default;
  Periodic& operator=(Periodic&& o) noexcept;
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  ~Periodic();

  // No pass starts after this; the context of a running pass ends, so the pass
  // can stop early. Returns at once; safe to call from anywhere, more than once.
  void Stop();
  // Blocks until the job has stopped (Stop or its context's end) and no pass is
  // running. Called from the job's own pass it does not wait (it would wait for
  // itself).
  void Wait() const;
  // Stop, then Wait.
  void Close();
  // Runs a pass now instead of at the next tick (a forced check), and counts the
  // schedule from now; when a pass is running, the next one starts as soon as it
  // ends. Returns at once; nothing once stopped.
  void Trigger();

  // True once stopped and no pass runs (an empty handle counts as stopped).
  bool Stopped() const;
  // Passes started so far.
  uint64_t Runs() const;

  struct State;

 private:
  friend Periodic Start(std::shared_ptr<State>, const Context&);
  explicit Periodic(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Starts fn on the schedule; see the top of this header.
[[nodiscard]] Periodic Every(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<Pool> pool, const Context& ctx,
                             Schedule schedule, std::function<void(const Context&)> fn);

// A job that sets its own pace (a renewal that waits for an expiry date, a retry
// with back-off): the first pass runs after first_wait, and each pass returns the
// wait before the next one. Otherwise as Every: timer on the runtime, pass on the
// pool, never overlapping, ended by Stop or the context, or by a pass that
// returns kDone (a job that has finished its work: a set-up that succeeded). A
// pass that throws is logged and the next one comes first_wait later.
using PacedFn = std::function<std::chrono::nanoseconds(const Context&)>;
inline constexpr std::chrono::nanoseconds kDone{-1};  // any negative wait counts as this
[[nodiscard]] Periodic Repeat(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<Pool> pool, const Context& ctx,
                              std::string name, std::chrono::nanoseconds first_wait, PacedFn fn);

}  // namespace vexo::task
