// A group of concurrent tasks with a concurrency limit: the first error wins and
// cancels the group's context, the rest are awaited.
//
// Threads: none of its own. Each task is a job on a worker pool (the process's
// unless one is given), and the caller runs every task no worker has taken yet,
// in Wait, and in Go while the limit is reached. So a group started on a worker
// of that pool never waits for jobs queued behind busy workers: with the pool
// full, the caller runs them all itself. A task runs once, on a worker or on the
// caller, even when the group's context has ended before it began (it then sees
// the context ended).
#pragma once

#include <functional>
#include <memory>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/task/pool.h"

namespace vexo::taskgroup {

class TaskGroup {
 public:
  using Task = std::function<errors::Result<void>(const context::Context&)>;

  // limit <= 0 means no limit; pool null means the process's pool.
  explicit TaskGroup(const context::Context& parent, int limit = 0, std::shared_ptr<task::Pool> pool = nullptr);
  // Waits for every task; their error (or exception) goes unread.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: ends when a task fails or the parent ends.
  const context::Context& Ctx() const;
  // Starts fn. While the limit's number of tasks have been started and not
  // ended, the caller first runs a task no worker has taken, or waits for one
  // to end.
  void Go(Task fn);
  // Waits for every task, running those no worker has taken; fails with the
  // first task's error. A task that threw has its exception thrown here once
  // every task has ended.
  errors::Result<void> Wait();

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<task::Pool> pool_;
  int limit_;
};

}  // namespace vexo::taskgroup
