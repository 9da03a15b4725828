// A one-shot signal between a test and the threads it starts: Wait blocks until
// Open (bounded, so a test never hangs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexo::support {

class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when the gate opened within limit.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace vexo::support
