// What the cloud's end of a WebSocket connection has received, for tests that
// wait for it: the data messages in order, the pings counted, and whether the
// connection has ended. The connection's reader (on the I/O runtime) fills it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "lib/platform/errors/error.h"

namespace vexo::tunnel {

class Inbox {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks the reader as started; false when it runs already or the connection ended.
  bool BeginReading() {
    std::lock_guard l(mu_);
    if (reading_ || ended_) return false;
    reading_ = true;
    return true;
  }
  void Push(std::string message) {
    {
      std::lock_guard l(mu_);
      messages_.push_back(std::move(message));
    }
    // After the lock is let go: the reader does not wake only to wait for it.
    cv_.notify_all();
  }
  // The reader saw the connection end and stops.
  void End() {
    {
      std::lock_guard l(mu_);
      ended_ = true;
      reading_ = false;
    }
    cv_.notify_all();
  }
  void CountPing() {
    std::lock_guard l(mu_);
    pings_++;
  }

  // The next message, at most timeout.
  Result<std::string> Pop(Clock::duration timeout) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !messages_.empty() || ended_; })) {
      return errors::Fail(Error::New("timed out waiting for a message"));
    }
    if (messages_.empty()) return errors::Fail(Error::New("connection closed"));
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  bool WaitEnded(Clock::duration timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return ended_; });
  }
  // For a destructor: the reader's callback refers to its owner, so the owner
  // waits (bounded) until the read in progress has ended with the closed connection.
  void WaitReaderDone(Clock::duration limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return !reading_; });
  }
  bool Ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  int Pings() {
    std::lock_guard l(mu_);
    return pings_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  bool ended_ = false;
  bool reading_ = false;
  int pings_ = 0;
};

}  // namespace vexo::tunnel
