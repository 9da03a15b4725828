// Ends a test executable that hangs: a case still running after the guard's
// bound is named on standard error and the process exits with status 1, so that
// a fault that leaves a wait without end (a count gone wrong, a task never run)
// fails the module's test within that bound instead of holding the run until
// its time-out. The bound is a hang guard for a slow, busy machine, well above
// what any case takes; the cases' own bounded waits come first.
//
// A test file installs it once, at namespace scope:
//   [[maybe_unused]] const bool kGuarded = vexo::support::InstallHangGuard(std::chrono::seconds(30));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace vexo::support {

class HangGuard : public ::testing::EmptyTestEventListener {
 public:
  explicit HangGuard(std::chrono::seconds limit) : limit_(limit) {}

  void OnTestProgramStart(const ::testing::UnitTest&) override {
    watch_ = std::thread([this] { Watch(); });
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lk(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    until_ = std::chrono::steady_clock::now() + limit_;
    armed_ = true;
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lk(mu_);
    armed_ = false;
    cv_.notify_all();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    {
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (watch_.joinable()) watch_.join();
  }

 private:
  void Watch() {
    std::unique_lock lk(mu_);
    while (!done_) {
      if (!armed_) {
        cv_.wait(lk);
        continue;
      }
      const auto until = until_;
      if (cv_.wait_until(lk, until, [&] { return done_ || !armed_ || until_ != until; })) continue;
      std::fprintf(stderr, "\n%s is still running after %lld s: it hangs; the test executable ends as a failure\n",
                   name_.c_str(), static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  const std::chrono::seconds limit_;
  std::thread watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;
  std::chrono::steady_clock::time_point until_;
  bool armed_ = false;
  bool done_ = false;
};

// Appends a guard to the test program's listeners (which own it).
inline bool InstallHangGuard(std::chrono::seconds limit) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HangGuard(limit));
  return true;
}

}  // namespace vexo::support
