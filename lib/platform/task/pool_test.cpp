/*
 * Drives the pool with real threads and checks what a caller can observe: worker counts, queueing,
 * dropped jobs and logged failures. Gates hold a job in place so that the state around it can be
 * read, and counts that change on other threads are polled. Two of the tests use a single worker
 * to make the order certain: while it is held, later jobs stay queued, and once released it takes
 * them one after another.
 */
#include "lib/platform/task/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/platform/logging/logging.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"

using namespace std::chrono_literals;
using vexo::Context;
using vexo::support::Gate;
using vexo::task::Pool;

using vexo::support::Eventually;

TEST(Pool, WorkersStartOnDemandStayBoundedAndRetireWhenIdle) {
  Pool pool({.max_workers = 2, .idle_timeout = 50ms, .name = "test-pool"});
  EXPECT_EQ(pool.Workers(), 0);  // nothing runs before the first job

  Gate release;
  std::atomic<int> done{0};
  // Two jobs occupy the two workers and block on the gate, so 5 - 2 = 3 stay queued.
  for (int i = 0; i < 5; i++) {
    pool.Submit(Context{}, "blocked", [&](const Context&) {
      release.Wait();
      done++;
    });
  }
  // Workers take jobs on their own threads, so this is polled; with both held, the counts below
  // stay put until the gate opens.
  ASSERT_TRUE(Eventually([&] { return pool.Busy() == 2; }));
  EXPECT_EQ(pool.Workers(), 2);
  EXPECT_EQ(pool.Queued(), 3u);

  release.Open();
  ASSERT_TRUE(Eventually([&] { return done == 5; }));
  // Idle workers end; the next job starts one again.
  ASSERT_TRUE(Eventually([&] { return pool.Workers() == 0; }));
  Gate ran;
  pool.Submit(Context{}, "again", [&](const Context&) { ran.Open(); });
  EXPECT_TRUE(ran.Wait());
}

TEST(Pool, JobsAreBoundToTheirContextAndFailuresAreLoggedNotFatal) {
  std::mutex mu;
  std::string logged;
  // The sink can be called from a worker's thread, hence the mutex; it refers to locals, so the
  // default logger is reset at the end of the test.
  vexo::logging::SetDefault(vexo::logging::NewLineLogger(vexo::logging::Level::Debug, [&](std::string_view l) {
    std::lock_guard lk(mu);
    logged += l;
  }));

  Pool pool({.max_workers = 1, .idle_timeout = 10s});
  Gate first;
  Gate release;
  // Occupies the only worker so the jobs below wait in the queue.
  pool.Submit(Context{}, "first", [&](const Context&) {
    first.Open();
    release.Wait();
  });
  ASSERT_TRUE(first.Wait());

  auto [ended, cancel] = vexo::context::WithCancel(Context{});
  auto [live, cancelLive] = vexo::context::WithCancel(Context{});
  std::atomic<bool> endedRan{false};
  std::atomic<bool> sawLiveCtx{false};
  Gate after;
  pool.Submit(ended, "ended", [&](const Context&) { endedRan = true; });
  pool.Submit(Context{}, "thrower", [](const Context&) { throw std::runtime_error("boom"); });
  pool.Submit(live, "after", [&](const Context& c) {
    sawLiveCtx = !c.Done();
    after.Open();
  });
  // Must come before the gate opens, or the worker could take the job with its context still live.
  cancel();  // while the job waits for the worker
  release.Open();

  // One worker takes the jobs in order, so once the last has run, the earlier two are settled and
  // need no wait of their own.
  EXPECT_TRUE(after.Wait());
  EXPECT_FALSE(endedRan);
  EXPECT_TRUE(sawLiveCtx);
  {
    std::lock_guard lk(mu);
    EXPECT_NE(logged.find("background job failed"), std::string::npos) << logged;
    EXPECT_NE(logged.find("thrower"), std::string::npos) << logged;
    EXPECT_NE(logged.find("boom"), std::string::npos) << logged;
  }
  vexo::logging::SetDefault(nullptr);
  cancelLive();
}

TEST(Pool, DrainRunsTheQueuedJobsAndTheDestructorDropsThem) {
  for (const bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "drain" : "destroy");
    std::atomic<int> ran{0};
    Gate started;
    Gate hold;  // outlives the pool: its destructor waits for the job that waits on it
    std::thread release;
    {
      Pool pool({.max_workers = 1, .idle_timeout = 10s});
      pool.Submit(Context{}, "first", [&](const Context&) {
        started.Open();
        hold.Wait();
        ran++;
      });
      ASSERT_TRUE(started.Wait());
      for (int i = 0; i < 3; i++) pool.Submit(Context{}, "queued", [&](const Context&) { ran++; });
      // Drain and the destructor both block this thread until the held job returns, so another
      // thread has to open the gate.
      release = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        hold.Open();
      });
      if (drain) {
        pool.Drain();
        EXPECT_EQ(ran, 4);
        EXPECT_EQ(pool.Workers(), 0);
        pool.Submit(Context{}, "late", [&](const Context&) { ran++; });  // dropped
        EXPECT_EQ(pool.Queued(), 0u);
      }
    }
    release.join();
    // Drained, the held job and the three queued ones give 4; destroyed, only the job already
    // running finishes.
    EXPECT_EQ(ran, drain ? 4 : 1);
  }
}
