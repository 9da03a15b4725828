// The Asio side of the runtime, for the platform units that put sockets on it.
// Keep this header out of other headers: it pulls Asio in.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/platform/runtime/runtime.h"

namespace vexo::runtime {

struct Runtime::Impl {
  explicit Impl(int n) : io(n), count(n) {}
  bool InThread() const;

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(io)};
  int count;
  std::vector<std::thread> threads;
  // Set when the runtime was destroyed by a handler on its own thread: that
  // thread frees this once its loop has returned (see ~Runtime).
  bool orphaned = false;
};

inline boost::asio::io_context& IoContext(Runtime& rt) { return rt.impl().io; }

}  // namespace vexo::runtime
