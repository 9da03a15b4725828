/*
 * Drives the pool through its public calls, with real threads. A job that counts down a latch and
 * then blocks on a gate keeps its worker busy until the test opens the gate, so a full pool can be
 * examined at a known point. Jobs capture locals by reference, and those locals are declared after
 * the pool and destroyed before it; the closing Terminate waits until no worker can still touch
 * them.
 */
#include "lib/wstunnel/workerpool/workerpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/gate.h"

namespace vexo::workerpool {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, AddWorkWaitsForAFreeWorker) {
  WorkerPool pool(2);
  support::Gate release;
  std::latch started(2);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(pool.AddWork(Context::Background(), [&] {
      started.count_down();
      EXPECT_TRUE(release.Wait());
    }));
  }
  started.wait();
  // Both workers are busy: a third job is not taken before the deadline.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 50ms);
  auto r = pool.AddWork(ctx, [] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to add work to pool error: context deadline exceeded");
  // Once one is free, it is.
  release.Open();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.AddWork(Context::Background(), [&] { ran = true; }));
  // Terminate drops no accepted job: a worker leaves its loop only when taken_ is empty, so ran is
  // set by the time this returns.
  EXPECT_TRUE(pool.Terminate(Context::Background()));
  EXPECT_TRUE(ran);
}

TEST(WorkerPool, ACallerThatMustNotBlockIsToldWhenAWorkerIsFree) {
  WorkerPool pool(1);
  support::Gate release;
  std::latch started(1);
  Job hold = [&] {
    started.count_down();
    EXPECT_TRUE(release.Wait());
  };
  ASSERT_TRUE(pool.AddWork(Context::Background(), hold));
  started.wait();
  std::atomic<int> told{0};
  std::promise<void> toldOnce;
  std::atomic<bool> ran{false};
  Job next = [&] { ran = true; };
  ASSERT_FALSE(pool.TryAddWork(next, [&] {
    // onIdle runs outside the worker's try block, where a second set_value would throw and end the
    // process; the counter turns a repeated call into a failed check instead.
    if (told++ == 0) toldOnce.set_value();
  }));
  ASSERT_TRUE(next);  // left with the caller
  EXPECT_EQ(told.load(), 0);
  release.Open();
  ASSERT_EQ(toldOnce.get_future().wait_for(5s), std::future_status::ready);
  // Accepted without waiting, because the worker lowers busy_ from 1 to 0 before it calls onIdle.
  ASSERT_TRUE(pool.TryAddWork(next));
  EXPECT_TRUE(pool.Terminate(Context::Background()));
  EXPECT_TRUE(ran);
  EXPECT_EQ(told.load(), 1);
}

TEST(WorkerPool, WorkersStartOnDemandAndRetireWhenIdle) {
  WorkerPool pool(3, 20ms);
  EXPECT_EQ(pool.Alive(), 0);
  support::Gate release;
  std::latch started(2);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(pool.AddWork(Context::Background(), [&] {
      started.count_down();
      EXPECT_TRUE(release.Wait());
    }));
  }
  started.wait();
  EXPECT_EQ(pool.Alive(), 2);  // only as many as were needed
  release.Open();
  bool retired = false;
  // Allows at least 10 s (2000 polls of 5 ms) for a 20 ms idle time-out, so a slow machine does
  // not fail the test.
  for (int i = 0; i < 2000 && !retired; i++) {
    retired = pool.Alive() == 0;
    if (!retired) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(retired);
  std::promise<void> done;
  // With no worker left, this job starts a new thread, and the same call joins the two retired
  // ones.
  ASSERT_TRUE(pool.AddWork(Context::Background(), [&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pool.Terminate(Context::Background()));
}

// Callers on several threads while workers keep retiring: every job runs once and
// every retired thread is joined once, by whichever caller comes next.
TEST(WorkerPool, CallersOnManyThreadsWhileWorkersRetire) {
  WorkerPool pool(4, 1ms);
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; c++) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        EXPECT_TRUE(pool.AddWork(Context::Background(), [&] { done++; }));
        // Long enough, now and then, for idle workers to retire.
        if (i % 8 == 0) std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (auto& t : callers) t.join();
  // The callers are joined first, since AddWork fails once the pool is terminated; the wait then
  // lets the last of the 4 x 200 jobs finish before the count is read.
  EXPECT_TRUE(pool.Terminate(Context::Background()));
  EXPECT_EQ(done.load(), 800);
}

TEST(WorkerPool, AnEscapedPanicDoesNotStopTheWorker) {
  WorkerPool pool(1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(pool.AddWork(Context::Background(), [] { throw std::runtime_error("boom"); }));
  // The only worker must have caught the exception and lowered busy_ before this second job can be
  // accepted.
  std::promise<void> done;
  ASSERT_TRUE(pool.AddWork(Context::Background(), [&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(pool.Terminate(Context::Background()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Recovered in f boom\n");
}

TEST(WorkerPool, TerminateIsBoundedByItsContext) {
  WorkerPool pool(3);
  support::Gate release;
  std::latch started(1);
  ASSERT_TRUE(pool.AddWork(Context::Background(), [&] {
    started.count_down();
    EXPECT_TRUE(release.Wait());
  }));
  started.wait();
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 50ms);
  // The blocked job keeps alive_ at 1, so the deadline ends the wait, but terminate_ stays set.
  auto r = pool.Terminate(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to wait for all workers to finish");
  // Terminated: no more work is taken.
  EXPECT_FALSE(pool.AddWork(Context::Background(), [] {}));
  release.Open();
  // Terminate may be called again: it simply waits anew for alive_ to reach 0.
  EXPECT_TRUE(pool.Terminate(Context::Background()));
}

}  // namespace
}  // namespace vexo::workerpool
