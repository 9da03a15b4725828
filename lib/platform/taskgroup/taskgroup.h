// A group of concurrent tasks with a concurrency limit: the first error wins and
// cancels the group's context, the rest are awaited.
//
// Threads: none of the group's own. Each task is a job on a worker pool, and the
// caller runs every task no worker has taken yet, in Wait, and in Go while the
// limit is reached. Unless one is given, that pool is the task groups' pool
// (Pool()), not the process's pool (task::Pool::Default): a group's tasks are
// the work that waits on peers (camera and cloud calls side by side, probes,
// closes), and the paced jobs of the process's pool (a card's set-up, a health
// send) must never queue behind them. A task runs once, on a worker or on the
// caller, even when the group's context has ended before it began (it then sees
// the context ended).
//
// What a task may wait for: its peers, timers, its context, and work outside the
// group that never needs this group's caller (a group of its own included: its
// caller runs what no worker takes). Not for another task of its group, nor for
// what only such a task does: with the pool's workers busy, the task waited for
// stays queued for the caller, and the caller may be running the waiting task, or
// another that waits too, so that neither ever ends. Tasks that do not wait for
// each other always end, however busy the pool: the caller runs them itself.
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

  // limit <= 0 means no limit; pool null means the task groups' pool.
  explicit TaskGroup(const context::Context& parent, int limit = 0, std::shared_ptr<task::Pool> pool = nullptr);
  // Waits for every task; their error (or exception) goes unread.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The pool of the groups that are given none: bounded (kPoolWorkers), its
  // workers started on demand and ended when idle, as the process's pool.
  static constexpr int kPoolWorkers = 16;
  static std::shared_ptr<task::Pool> Pool();

  // The group's context: ends when a task fails or the parent ends.
  const context::Context& Ctx() const;
  // Starts fn. While the limit's number of tasks have been started and not
  // ended, the caller first runs a task no worker has taken, or waits for one
  // to end. Never throws for want of a thread: a task no worker takes is the
  // caller's.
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
