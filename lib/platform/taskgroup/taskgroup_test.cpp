#include "lib/platform/taskgroup/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lib/platform/task/task.h"

using namespace std::chrono_literals;
using vexo::Context;
using vexo::Error;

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
