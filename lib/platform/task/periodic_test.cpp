#include "lib/platform/task/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lib/platform/runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"

using namespace std::chrono_literals;
using vexo::Context;
using vexo::support::Gate;
using vexo::task::Every;
using vexo::task::Periodic;
using vexo::task::Pool;

namespace {

using vexo::support::Eventually;

struct Fixture {
  std::shared_ptr<vexo::runtime::Runtime> rt = std::make_shared<vexo::runtime::Runtime>();
  std::shared_ptr<Pool> pool = std::make_shared<Pool>(vexo::task::PoolOptions{.max_workers = 4});
};

}  // namespace

TEST(Periodic, FirstTickAndStop) {
  struct Case {
    const char* name;
    bool first_tick_now;
    uint64_t runs;  // with a period far longer than the test
  };
  for (const Case& c : {Case{"first tick at once", true, 1}, Case{"first tick one period in", false, 0}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::atomic<uint64_t> calls{0};
    Gate ran;
    Periodic p = Every(f.rt, f.pool, Context{}, {.period = 1h, .first_tick_now = c.first_tick_now}, [&](const Context&) {
      calls++;
      ran.Open();
    });
    if (c.runs > 0) {
      ASSERT_TRUE(ran.Wait());
    }
    p.Close();
    EXPECT_TRUE(p.Stopped());
    EXPECT_EQ(calls.load(), c.runs);
    EXPECT_EQ(p.Runs(), c.runs);
  }
}

TEST(Periodic, APassNeverOverlapsItselfAndAFailedPassDoesNotStopTheJob) {
  Fixture f;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  Periodic p = Every(f.rt, f.pool, Context{}, {.period = 1ms, .jitter = 0.5, .first_tick_now = true},
                     [&](const Context&) {
                       int now = ++inside;
                       if (now > most) most = now;
                       int n = ++calls;
                       // The first pass outlasts many ticks; the second throws.
                       if (n == 1) std::this_thread::sleep_for(50ms);
                       --inside;
                       if (n == 2) throw std::runtime_error("pass failed");
                     });
  ASSERT_TRUE(Eventually([&] { return calls >= 5; }));
  p.Close();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(inside.load(), 0);
}

TEST(Periodic, EndsWithItsContextAndWaitsForTheRunningPass) {
  Fixture f;
  auto [ctx, cancel] = vexo::context::WithCancel(Context{});
  Gate started;
  std::atomic<bool> sawEnd{false};
  std::atomic<bool> finished{false};
  Periodic p = Every(f.rt, f.pool, ctx, {.period = 1h, .first_tick_now = true}, [&](const Context& c) {
    started.Open();
    sawEnd = c.WaitFor(10s);  // the pass's context ends with the job's
    finished = true;
  });
  ASSERT_TRUE(started.Wait());
  cancel();
  p.Wait();
  EXPECT_TRUE(sawEnd);
  EXPECT_TRUE(finished);  // Wait returned only after the pass did
  EXPECT_TRUE(p.Stopped());

  // Started on an ended context, nothing runs.
  std::atomic<int> calls{0};
  Periodic q = Every(f.rt, f.pool, ctx, {.period = 1ms, .first_tick_now = true}, [&](const Context&) { calls++; });
  q.Wait();
  EXPECT_EQ(calls.load(), 0);
}

TEST(Periodic, APacedJobWaitsWhatEachPassAsksUnlessTriggered) {
  Fixture f;
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  Periodic p = vexo::task::Repeat(f.rt, f.pool, Context{}, "paced", 1ms, [&](const Context&) -> std::chrono::nanoseconds {
    int now = ++inside;
    if (now > most) most = now;
    int n = ++calls;
    --inside;
    if (n == 2) throw std::runtime_error("pass failed");  // the next comes first_wait later
    return n < 4 ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(1h);
  });
  ASSERT_TRUE(Eventually([&] { return calls >= 4; }));
  // The fourth pass asked for an hour; a trigger cuts that wait short.
  p.Trigger();
  ASSERT_TRUE(Eventually([&] { return calls >= 5; }));
  p.Close();
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(p.Runs(), 5u);
  EXPECT_EQ(most.load(), 1);

  // A job that has done its work ends itself.
  std::atomic<int> tries{0};
  Periodic once = vexo::task::Repeat(f.rt, f.pool, Context{}, "until-done", 1ms, [&](const Context&) {
    return ++tries < 3 ? std::chrono::nanoseconds(0) : vexo::task::kDone;
  });
  ASSERT_TRUE(Eventually([&] { return once.Stopped(); }));
  EXPECT_EQ(tries.load(), 3);
}

// A paced job that serves requests as a forced check does: a pass takes the
// request pending at its start and asks for the next pass at once when another
// came meanwhile. A trigger whose handling meets the end of the pass before
// (the runtime busy elsewhere, as on a loaded machine) is still one pass, not one
// at once and one more when the wait that pass asked for runs out.
TEST(Periodic, ARequestThatMeetsTheEndOfAPassGetsOnePass) {
  Fixture f;
  std::atomic<bool> asked{false};
  std::atomic<int> passes{0};
  std::atomic<Gate*> hold{nullptr};
  std::atomic<bool> entered{false};
  Periodic p = vexo::task::Repeat(f.rt, f.pool, Context{}, "requests", 1h, [&](const Context&) {
    asked = false;
    ++passes;
    if (Gate* g = hold.exchange(nullptr)) {
      entered = true;
      EXPECT_TRUE(g->Wait());
    }
    return asked ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(1h);
  });
  auto ask = [&] {
    asked = true;
    p.Trigger();
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int before = passes;
    Gate inPass, runtimeBusy;
    entered = false;
    hold = &inPass;
    ask();
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    // The runtime is held up while the second request comes and the running pass ends.
    f.rt->Post([&] { EXPECT_TRUE(runtimeBusy.Wait()); });
    ask();
    inPass.Open();
    std::this_thread::sleep_for(20ms);
    runtimeBusy.Open();
    ASSERT_TRUE(Eventually([&] { return passes >= before + 2; }));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(passes.load(), before + 2);
  }
  p.Close();
}

namespace {

// Returns once the runtime has handled what was queued on it before, and what
// that queued in turn (a few rounds deep).
void Drain(vexo::runtime::Runtime& rt) {
  Gate done;
  rt.Post([&rt, &done] { rt.Post([&rt, &done] { rt.Post([&done] { done.Open(); }); }); });
  ASSERT_TRUE(done.Wait());
}

// Holds the runtime's thread, from when it comes to this in its queue until Let.
struct Hold {
  struct Gates {
    Gate in, out;
  };
  std::shared_ptr<Gates> g = std::make_shared<Gates>();
  explicit Hold(vexo::runtime::Runtime& rt) {
    rt.Post([g = g] {
      g->in.Open();
      EXPECT_TRUE(g->out.Wait());
    });
  }
  ~Hold() { g->out.Open(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool Holding() { return g->in.Wait(); }
  void Let() { g->out.Open(); }
};

}  // namespace

// A wait that runs out just as a trigger replaces it is no tick of its own: the
// trigger's pass is the only pass. The runtime's one thread is held up while the
// wait runs out and the trigger comes, so that the wait's end is handled after
// the trigger, and again until the trigger's pass is over, so that the wait's end
// finds no pass running that would hide a second one.
TEST(Periodic, AWaitThatRanOutAsATriggerReplacedItIsNoTick) {
  Fixture f;
  std::atomic<int> passes{0};
  Hold first(*f.rt);
  ASSERT_TRUE(first.Holding());
  // The first wait runs out at once; every pass asks for an hour.
  Periodic p = vexo::task::Repeat(f.rt, f.pool, Context{}, "replaced", 1ns, [&](const Context&) {
    ++passes;
    return std::chrono::nanoseconds(1h);
  });
  // Queued behind the arming of the first wait: holds while that wait runs out.
  Hold second(*f.rt);
  first.Let();
  ASSERT_TRUE(second.Holding());
  p.Trigger();
  Hold third(*f.rt);
  second.Let();
  // The trigger has been handled and its pass started; the wait's end comes after this.
  ASSERT_TRUE(third.Holding());
  ASSERT_TRUE(Eventually([&] { return passes == 1 && f.pool->Busy() == 0 && f.pool->Queued() == 0; }));
  third.Let();
  Drain(*f.rt);
  EXPECT_EQ(p.Runs(), 1u);
  p.Close();
  EXPECT_EQ(passes.load(), 1);
}
