// Go-like cancellation and deadlines. A Context is a cheap, copyable handle;
// children end when their parent ends. Every blocking call takes a const Context&
// and either waits with WaitFor/WaitUntil or registers OnCancel to interrupt its I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/platform/errors/error.h"

namespace vexo::context {

using Clock = std::chrono::steady_clock;

// The two ends of a context, compared by identity with Error::Is.
const errors::Error& Canceled();          // "context canceled"
const errors::Error& DeadlineExceeded();  // "context deadline exceeded"

namespace detail {
struct State;
}

// Unregisters an OnCancel callback when destroyed. If the callback is running on
// another thread at that moment, the destructor waits for it to finish, so the
// callback never outlives what it refers to.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<detail::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // nil while running; Canceled() or DeadlineExceeded() once ended.
  errors::Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one; zero or less once past).
  std::optional<Clock::duration> Remaining() const;

  // Interruptible sleep: returns true when the context ended before d elapsed.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point tp) const;
  // Blocks until the context ends (forever for Background).
  void Wait() const;

  // Runs cb once when the context ends: at once (on this thread) when it already
  // has, else on the thread that ends it. Keep callbacks short (close a socket,
  // post to an event loop). The callback is dropped when the Registration goes.
  [[nodiscard]] Registration OnCancel(std::function<void()> cb) const;

 private:
  friend std::pair<Context, std::function<void()>> WithDeadlineImpl(const Context&, std::optional<Clock::time_point>);
  explicit Context(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;  // null for Background
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace vexo::context

namespace vexo {
using context::CancelFunc;
using context::Context;
}  // namespace vexo
