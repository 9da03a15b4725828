// State::mu guards every field of State but ctx and cancel, which are set once.
// A task is counted in `active` from Go until it has ended; its slot is taken
// exactly once, by a worker or by the caller, and a slot a worker finds taken is
// left alone, so a job the pool runs after the group has gone touches nothing
// but the shared state.
#include "lib/platform/taskgroup/taskgroup.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace vexo::taskgroup {

struct TaskGroup::State {
  struct Slot {
    Task fn;
    bool taken = false;
  };

  context::Context ctx;
  context::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;  // a task has ended
  std::deque<std::shared_ptr<Slot>> pending;  // started, perhaps taken by a worker since
  int active = 0;
  errors::Error first;
  std::exception_ptr thrown;

  // Under mu: the oldest slot no worker has taken, now the caller's; null when none.
  std::shared_ptr<Slot> TakePending() {
    while (!pending.empty()) {
      std::shared_ptr<Slot> s = std::move(pending.front());
      pending.pop_front();
      if (s->taken) continue;
      s->taken = true;
      return s;
    }
    return nullptr;
  }

  // Runs a slot already taken, without mu, and counts it ended.
  void Run(Slot& s) {
    errors::Result<void> r = errors::Ok();
    std::exception_ptr ex;
    try {
      r = s.fn(ctx);
    } catch (...) {
      ex = std::current_exception();
    }
    // What the task captured goes before it counts as ended, so that a waiter
    // never sees the group done while the task's objects still live.
    s.fn = nullptr;
    if (ex || !r) {
      {
        std::lock_guard lk(mu);
        if (ex) {
          if (!thrown) thrown = ex;
        } else if (!first) {
          first = r.error();
        }
      }
      // Recorded before the others see the end (their "context canceled" comes
      // second); the end runs other code, the context's callbacks: not under mu.
      cancel();
    }
    std::lock_guard lk(mu);
    --active;
    cv.notify_all();
  }
};

std::shared_ptr<task::Pool> TaskGroup::Pool() {
  // Never destroyed: a group of a static object may still run at exit. Its
  // ended workers are joined then.
  static auto* p = [] {
    auto* made = new std::shared_ptr<task::Pool>(
        std::make_shared<task::Pool>(task::PoolOptions{.max_workers = kPoolWorkers, .name = "vexo-group"}));
    std::atexit([] { Pool()->JoinEnded(); });
    return made;
  }();
  return *p;
}

TaskGroup::TaskGroup(const context::Context& parent, int limit, std::shared_ptr<task::Pool> pool)
    : st_(std::make_shared<State>()), pool_(pool ? std::move(pool) : Pool()), limit_(limit) {
  std::tie(st_->ctx, st_->cancel) = context::WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  try {
    (void)Wait();  // nobody is left to read the error
  } catch (...) {
  }
  st_->cancel();
}

const context::Context& TaskGroup::Ctx() const { return st_->ctx; }

void TaskGroup::Go(Task fn) {
  auto slot = std::make_shared<State::Slot>();
  slot->fn = std::move(fn);
  {
    std::unique_lock lk(st_->mu);
    while (limit_ > 0 && st_->active >= limit_) {
      if (auto mine = st_->TakePending()) {
        lk.unlock();
        st_->Run(*mine);
        lk.lock();
        continue;
      }
      st_->cv.wait(lk);
    }
    ++st_->active;
    st_->pending.push_back(slot);
  }
  // A job the pool drops uncalled (the group's context ended first, or the pool
  // closes) leaves its slot to the caller.
  pool_->Submit(st_->ctx, "task group", [st = st_, slot](const Context&) {
    {
      std::lock_guard lk(st->mu);
      if (slot->taken) return;
      slot->taken = true;
    }
    st->Run(*slot);
  });
}

errors::Result<void> TaskGroup::Wait() {
  std::unique_lock lk(st_->mu);
  for (;;) {
    if (auto mine = st_->TakePending()) {
      lk.unlock();
      st_->Run(*mine);
      lk.lock();
      continue;
    }
    if (st_->active == 0) break;
    st_->cv.wait(lk);
  }
  if (st_->thrown) std::rethrow_exception(std::exchange(st_->thrown, nullptr));
  if (st_->first) return errors::Fail(st_->first);
  return errors::Ok();
}

}  // namespace vexo::taskgroup
