#include "lib/platform/context/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "lib/platform/runtime/runtime.h"

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using vexo::Context;
namespace ctxns = vexo::context;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = ctxns::WithCancel(Context{});
  auto [child, cancelChild] = ctxns::WithCancel(parent);
  auto [grandchild, cancelGrand] = ctxns::WithTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ctxns::Canceled()));
  EXPECT_EQ(grandchild.Err().What(), "context canceled");
  EXPECT_FALSE(parent.Done());
  cancelParent();
  cancelGrand();
}

TEST(Context, DeadlineEndsWithDeadlineErrorAndChildInheritsEarlierDeadline) {
  auto [ctx, cancel] = ctxns::WithTimeout(Context{}, 30ms);
  auto [child, cancelChild] = ctxns::WithTimeout(ctx, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));  // ends long before 5 s
  EXPECT_TRUE(child.Err().Is(ctxns::DeadlineExceeded()));
  // A child made after the deadline passed (a busy machine) ends at once, before
  // the parent's own timer fires: wait for the parent too.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err().What(), "context deadline exceeded");
  // A later cancel does not change the reason.
  cancel();
  EXPECT_TRUE(ctx.Err().Is(ctxns::DeadlineExceeded()));
  cancelChild();
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = ctxns::WithDeadline(Context{}, ctxns::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ctxns::DeadlineExceeded()));
  cancel();
}

TEST(Context, WaitForIsInterruptedByCancelFromAnotherThread) {
  auto [ctx, cancel] = ctxns::WithCancel(Context{});
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = ctxns::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(ctxns::Clock::now() - start, 5s);
  t.join();
}

TEST(Context, OnCancelRunsOnceAndNotAfterReset) {
  auto [ctx, cancel] = ctxns::WithCancel(Context{});
  std::atomic<int> fired{0}, dropped{0};
  auto reg = ctx.OnCancel([&] { ++fired; });
  {
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs the callback at once.
  auto late = ctx.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

namespace {
size_t ThreadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}
}  // namespace

TEST(Context, DeadlinesFireInTheirOrderOnTheRuntimeWithoutAThreadOfTheirOwn) {
  (void)vexo::runtime::Runtime::Default();  // the process's runtime, started anyway by any socket
  const size_t before = ThreadsOfProcess();
  // Added latest first, so every new entry is the earliest; one is dropped
  // unfired. The deadlines count from one instant, so that their order does not
  // depend on how long this thread takes between them.
  const auto base = ctxns::Clock::now();
  auto [late, cancelLate] = ctxns::WithDeadline(Context{}, base + 60ms);
  auto [mid, cancelMid] = ctxns::WithDeadline(Context{}, base + 30ms);
  {
    auto [gone, cancelGone] = ctxns::WithDeadline(Context{}, base + 5ms);
  }
  auto [early, cancelEarly] = ctxns::WithDeadline(Context{}, base + 10ms);
  std::vector<int> order;
  std::mutex mu;
  auto note = [&](int i) {
    std::lock_guard lk(mu);
    order.push_back(i);
  };
  auto r1 = early.OnCancel([&] { note(1); });
  auto r2 = mid.OnCancel([&] { note(2); });
  auto r3 = late.OnCancel([&] { note(3); });
  ASSERT_TRUE(late.WaitFor(10s));
  EXPECT_TRUE(early.Err().Is(ctxns::DeadlineExceeded()));
  EXPECT_TRUE(late.Err().Is(ctxns::DeadlineExceeded()));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
  EXPECT_EQ(ThreadsOfProcess(), before);
}
