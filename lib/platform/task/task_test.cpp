#include "lib/platform/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/gate.h"

namespace vexo::task {
namespace {

using namespace std::chrono_literals;

// A bounded join gives up on a task that still runs, joining nothing, and
// joins them all once every task has ended.
TEST(Supervisor, JoinWithinWaitsForEveryTaskUpToItsBound) {
  Supervisor s;
  support::Gate release;
  std::atomic<int> ended{0};
  s.Go("quick", [&] { ended++; });
  s.Go("held", [&] {
    release.Wait();
    ended++;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.JoinWithin(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(s.Count(), 2u) << "a join that gave up keeps the threads";

  release.Open();
  EXPECT_TRUE(s.JoinWithin(10s));
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_TRUE(s.JoinWithin(0s)) << "nothing left to wait for";
}

}  // namespace
}  // namespace vexo::task
