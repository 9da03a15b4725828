// A group of concurrent tasks with a concurrency limit: the first error wins and
// cancels the group's context, the rest are awaited.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"

namespace vexo::taskgroup {

class TaskGroup {
 public:
  // limit <= 0 means no limit.
  explicit TaskGroup(const context::Context& parent, int limit = 0);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: ends when a task fails or the parent ends.
  const context::Context& Ctx() const { return ctx_; }
  // Starts fn, first waiting for a free slot when the limit is reached.
  void Go(std::function<errors::Result<void>(const context::Context&)> fn);
  // Waits for every task; fails with the first task's error.
  errors::Result<void> Wait();

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  errors::Error first_;
  std::vector<std::jthread> threads_;
};

}  // namespace vexo::taskgroup
