// Long-lived tasks: one thread each, started through a Supervisor that owns them,
// and the one helper for periodic loops.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/context/context.h"

namespace vexo::task {

// Owns the threads of long-lived tasks. Destroying it (or Join) waits for them;
// the tasks are expected to end when the context they were given ends.
class Supervisor {
 public:
  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor() { Join(); }

  void Go(std::string name, std::function<void()> fn);
  void Join();
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::jthread> threads_;
};

struct EveryOptions {
  // Each wait is period * (1 + u) for u uniform in [-jitter, +jitter].
  double jitter = 0;
  // Run once at once before the first wait (else the first run is one period in).
  bool first_tick_now = false;
};

// Calls fn every period until ctx ends. Waits are interruptible; returns when the
// context ends. fn runs on the calling thread.
void RunEvery(const context::Context& ctx, std::chrono::nanoseconds period, const EveryOptions& opts,
              const std::function<void()>& fn);

}  // namespace vexo::task
