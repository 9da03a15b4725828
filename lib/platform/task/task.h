// Long-lived tasks of their own thread, started through a Supervisor that owns
// them. Only for work that must block for its whole life; periodic services use
// periodic.h and blocking work the shared pool (pool.h), which hold no thread
// while idle.
#pragma once

#include <chrono>
#include <condition_variable>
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
  // Join within a bound (on the steady clock): true, with every thread joined,
  // when all tasks have ended by then; false, joining none, when one still runs.
  bool JoinWithin(std::chrono::nanoseconds within);
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ended_;  // a task has ended
  size_t running_ = 0;             // tasks whose function has not returned
  std::vector<std::jthread> threads_;
};

}  // namespace vexo::task
