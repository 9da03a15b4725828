// Long-lived tasks of their own thread, started through a Supervisor that owns
// them. Only for work that must block for its whole life; periodic services use
// periodic.h and blocking work the shared pool (pool.h), which hold no thread
// while idle.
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

}  // namespace vexo::task
