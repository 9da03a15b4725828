// The one bridge from blocking callers to the runtime: runs an asynchronous
// operation on an executor of the runtime and blocks the calling thread until it
// has completed, bounded by a Context (deadline and cancellation) and optionally a
// time limit of its own. Pulls Asio in; include it from .cpp files only.
//
// Never call it on a runtime thread (it would wait for itself); it refuses with
// operation_not_supported there.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "lib/platform/context/context.h"

namespace vexo::runtime {

// True on a thread of any runtime.
bool OnRuntimeThread();

struct Outcome {
  boost::system::error_code ec;
  size_t bytes = 0;
  bool ctx_ended = false;  // aborted because the context ended
  bool timed_out = false;  // aborted because the time limit passed
};

namespace detail {
struct AwaitState {
  std::atomic<int> done{0};
  Outcome out;
  bool aborted = false;  // touched on the executor only
  std::optional<boost::asio::steady_timer> timer;
};
// The completion handler handed to start: (error_code) or (error_code, size_t).
struct Completion {
  std::shared_ptr<AwaitState> st;
  void operator()(const boost::system::error_code& ec) const { Finish(ec, 0); }
  void operator()(const boost::system::error_code& ec, size_t n) const { Finish(ec, n); }
  void Finish(const boost::system::error_code& ec, size_t n) const {
    st->out.ec = ec;
    st->out.bytes = n;
    if (st->timer) st->timer->cancel();
    st->done.store(1, std::memory_order_release);
    st->done.notify_one();
  }
};
}  // namespace detail

// start(done) runs on ex and starts the operation with `done` as its completion
// handler (it takes (error_code) or (error_code, size_t)). abort() runs on ex when
// the context ends or the limit passes before completion; it must make the
// operation complete soon (close the socket, cancel the resolver). Whatever start
// and abort refer to must live until Await returns; neither runs after that.
template <class Executor, class Start, class Abort>
Outcome Await(const Executor& ex, const Context& ctx, Start&& start, Abort&& abort,
              std::chrono::steady_clock::time_point limit = {}) {
  if (OnRuntimeThread()) return Outcome{boost::asio::error::operation_not_supported};
  if (ctx.Done()) return Outcome{boost::asio::error::operation_aborted, 0, true};
  auto st = std::make_shared<detail::AwaitState>();
  auto do_abort = [st, &abort](bool by_ctx) {
    // On ex: after completion the operation's objects may be gone.
    if (st->done.load(std::memory_order_acquire) || st->aborted) return;
    st->aborted = true;
    if (by_ctx) {
      st->out.ctx_ended = true;
    } else {
      st->out.timed_out = true;
    }
    abort();
  };
  boost::asio::post(ex, [st, &start, ex, limit, do_abort] {
    if (limit != std::chrono::steady_clock::time_point{}) {
      st->timer.emplace(ex);
      st->timer->expires_at(limit);
      st->timer->async_wait([st, do_abort](const boost::system::error_code& ec) {
        if (!ec) do_abort(false);
      });
    }
    start(detail::Completion{st});
  });
  context::Registration reg = ctx.OnCancel([st, ex, do_abort] {
    if (st->done.load(std::memory_order_acquire)) return;
    boost::asio::post(ex, [do_abort] { do_abort(true); });
  });
  st->done.wait(0, std::memory_order_acquire);
  reg.Reset();
  return st->out;
}

}  // namespace vexo::runtime
