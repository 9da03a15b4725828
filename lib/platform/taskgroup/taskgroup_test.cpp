#include "lib/platform/taskgroup/taskgroup.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/task/pool.h"
#include "tests/support/busy_pool.h"
#include "tests/support/hang_guard.h"

using namespace std::chrono_literals;
using vexo::Context;
using vexo::Error;

namespace {
// A group whose count of its tasks goes wrong may wait for ever: the module's
// test then fails within this bound instead of hanging.
[[maybe_unused]] const bool kGuarded = vexo::support::InstallHangGuard(30s);
}  // namespace

TEST(TaskGroup, FirstErrorWinsAndCancelsTheRest) {
  vexo::taskgroup::TaskGroup g(Context{}, 2);
  Error boom = Error::New("boom");
  std::atomic<bool> sawCancel{false};
  g.Go([&](const Context& ctx) -> vexo::Result<void> {
    if (ctx.WaitFor(10s)) sawCancel = true;
    return {};
  });
  g.Go([&](const Context&) -> vexo::Result<void> { return vexo::errors::Fail(boom); });
  auto r = g.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(boom));
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(g.Ctx().Done());
}

TEST(TaskGroup, LimitBoundsConcurrency) {
  vexo::taskgroup::TaskGroup g(Context{}, 3);
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < 12; ++i) {
    g.Go([&](const Context&) -> vexo::Result<void> {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      return {};
    });
  }
  EXPECT_TRUE(g.Wait());
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

namespace {

// A number for the calling thread, given when it first asks and never reused (a
// thread id may be, once its thread has ended).
int ThreadNumber() {
  static std::atomic<int> threads{0};
  thread_local const int n = ++threads;
  return n;
}

}  // namespace

// A group started by a job on a pool whose one worker that job holds: every task
// waits in the queue behind it, so the caller runs them all, through the limit
// in Go and the rest in Wait, on its own thread.
TEST(TaskGroup, AGroupStartedOnAFullPoolRunsOnItsCaller) {
  auto pool = std::make_shared<vexo::task::Pool>(vexo::task::PoolOptions{.max_workers = 1, .name = "group-test"});
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int caller = 0;
  std::vector<int> ran;
  pool->Submit(Context{}, "fan out", [&](const Context& ctx) {
    caller = ThreadNumber();
    vexo::taskgroup::TaskGroup g(ctx, 2, pool);
    for (int i = 0; i < 6; ++i) {
      g.Go([&](const Context&) -> vexo::Result<void> {
        std::lock_guard lk(mu);
        ran.push_back(ThreadNumber());
        return {};
      });
    }
    EXPECT_TRUE(g.Wait());
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return done; })) << "the group waited on its own pool";
  EXPECT_EQ(ran, std::vector<int>(6, caller)) << "each task on the caller: no thread of its own";
  lk.unlock();
  pool.reset();  // waits for the job, which still holds what it captured
}

// The tasks run on the pool's workers and the caller, never on a thread of
// their own: ten tasks on a pool of two see at most three threads, and two of
// them run beside each other.
TEST(TaskGroup, TasksRunOnThePoolsWorkersAndTheCaller) {
  auto pool = std::make_shared<vexo::task::Pool>(vexo::task::PoolOptions{.max_workers = 2, .name = "group-test"});
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> threads;
  int inFlight = 0, most = 0;
  {
    vexo::taskgroup::TaskGroup g(Context{}, 0, pool);
    for (int i = 0; i < 10; ++i) {
      g.Go([&](const Context&) -> vexo::Result<void> {
        std::unique_lock lk(mu);
        threads.insert(ThreadNumber());
        most = std::max(most, ++inFlight);
        cv.notify_all();
        // Each waits for a second one beside it (bounded: a serial group only
        // slows the test down and fails on `most`).
        cv.wait_for(lk, 10s, [&] { return most >= 2; });
        --inFlight;
        return {};
      });
    }
    EXPECT_TRUE(g.Wait());
  }
  EXPECT_EQ(most, 2);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_LE(pool->Workers(), 2);
}

// A task that throws: the others still run to their end, and Wait throws it.
TEST(TaskGroup, AThrownTaskIsThrownByWaitOnceAllHaveEnded) {
  vexo::taskgroup::TaskGroup g(Context{});
  std::atomic<int> ended{0};
  g.Go([](const Context&) -> vexo::Result<void> { throw std::runtime_error("broken"); });
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const Context&) -> vexo::Result<void> {
      ++ended;
      return {};
    });
  }
  EXPECT_THROW((void)g.Wait(), std::runtime_error);
  EXPECT_EQ(ended.load(), 3);
  EXPECT_TRUE(g.Ctx().Done());
}

namespace {

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

// A group given no pool runs on the task groups' own, never on the process's:
// with every worker of the process's pool held, its tasks still run side by
// side (each waits, bounded, for all to be in flight), and none on a worker of
// the process's pool.
TEST(TaskGroup, AGroupGivenNoPoolRunsBesideABusyProcessPool) {
  vexo::support::BusyPool busy(vexo::task::Pool::Default());
  ASSERT_TRUE(busy.Held());
  constexpr int kTasks = 3;
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  std::set<std::string> names;
  vexo::taskgroup::TaskGroup g(Context{});
  for (int i = 0; i < kTasks; ++i) {
    g.Go([&](const Context&) -> vexo::Result<void> {
      std::unique_lock lk(mu);
      names.insert(ThreadName());
      most = std::max(most, ++inFlight);
      cv.notify_all();
      cv.wait_for(lk, 5s, [&] { return most == kTasks; });
      --inFlight;
      return {};
    });
  }
  EXPECT_TRUE(g.Wait());
  EXPECT_EQ(most, kTasks);
  EXPECT_EQ(names.count("vexo-work"), 0u) << "a task ran on the process's pool";
  EXPECT_GE(names.count("vexo-group"), 1u);
}

// The tasks the caller ran are its alone: when the pool's worker comes free
// and reaches their jobs, each job finds its task taken and leaves it (a job
// that ran it again would run an emptied task, fail the group and end its
// context, or run the task twice). Each task runs once, the group's context
// stays as it was, and the group ends.
TEST(TaskGroup, ATaskTheCallerRanIsNotRunAgainByItsJob) {
  auto pool = std::make_shared<vexo::task::Pool>(vexo::task::PoolOptions{.max_workers = 1, .name = "group-test"});
  constexpr int kTasks = 4;
  std::atomic<int> runs[kTasks] = {};
  auto g = std::make_unique<vexo::taskgroup::TaskGroup>(Context{}, 0, pool);
  {
    vexo::support::BusyPool busy(pool);  // the jobs of the tasks wait behind it
    ASSERT_TRUE(busy.Held());
    for (int i = 0; i < kTasks; ++i) {
      g->Go([&runs, i](const Context&) -> vexo::Result<void> {
        ++runs[i];
        return {};
      });
    }
    EXPECT_TRUE(g->Wait());  // the caller runs them all
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }  // the worker comes free and reaches the tasks' jobs; this waits until it has
  EXPECT_EQ(pool->Queued(), 0u);
  EXPECT_EQ(pool->Busy(), 0);
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_FALSE(g->Ctx().Done()) << "a job ran a task that had been run";
  if (HasFailure()) {
    // A group whose count went wrong may never end its Wait: leave it.
    (void)g.release();
    return;
  }
  EXPECT_TRUE(g->Wait());
}
