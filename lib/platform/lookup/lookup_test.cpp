#include "lib/platform/lookup/lookup.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/gate.h"

namespace vexo::lookup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A name server that answers only when the test lets it. Shared with the lookup
// threads, which outlive the test's frame when the test gives up on them.
struct Silent {
  support::Gate release;
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  Blocking Resolver() {
    return [self = this](const std::string&, const std::string& port) -> Result {
      ++self->asked;
      (void)self->release.Wait(20s);
      ++self->answered;
      return Addresses{*FromText("192.0.2.7", static_cast<uint16_t>(std::stoi(port.empty() ? "0" : port)))};
    };
  }
};

// Every way a caller stops waiting for a name server that does not answer: the
// caller hears at once, with the reason, and the answer that comes later is
// dropped (its callback runs once).
TEST(Lookup, ACallerStopsWaitingWhenItsContextEndsOrItGivesUp) {
  struct Case {
    const char* name;
    const char* text;
    bool deadline;  // the context's end is a deadline (else a cancel)
    bool abandon;   // the caller abandons instead
  };
  const Case cases[] = {
      {"cancel", "lookup cloud.test: context canceled", false, false},
      {"deadline", "lookup cloud.test: context deadline exceeded", true, false},
      {"abandon", "lookup cloud.test: operation was canceled", false, true},
  };
  static Silent& silent = *new Silent;  // outlives the threads this test leaves waiting
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline ? context::WithTimeout(Context::Background(), 100ms)
                                    : context::WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::promise<Result> got;
    const auto start = Clock::now();
    auto pending = Start(
        ctx, "cloud.test", "443",
        [&calls, &got](Result r) {
          if (++calls == 1) got.set_value(std::move(r));
        },
        silent.Resolver());
    if (!c.deadline) {
      std::this_thread::sleep_for(50ms);
      if (c.abandon) {
        pending->Abandon();
      } else {
        cancel();
      }
    }
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    Result r = fut.get();
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.text);
    if (!c.abandon) {
      EXPECT_TRUE(r.error().Is(c.deadline ? context::DeadlineExceeded() : context::Canceled()));
    }
    cancel();
    pending->Abandon();  // too late: nothing more reaches the caller
    EXPECT_EQ(calls.load(), 1);
  }
  // The resolver was asked each time, and its late answers went nowhere.
  EXPECT_EQ(silent.asked.load(), 3);
  silent.release.Open();
  for (int i = 0; i < 400 && silent.answered.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(silent.answered.load(), 3);
}

// The blocking form honours its context the same way, and hands on the answer.
TEST(Lookup, ResolveBlocksOnlyWhileItsContextLasts) {
  auto silent = std::make_shared<Silent>();
  Blocking hung = [silent](const std::string& h, const std::string& p) { return silent->Resolver()(h, p); };
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 100ms);
  const auto start = Clock::now();
  Result r = Resolve(ctx, "cloud.test", "", hung);
  cancel();
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(context::DeadlineExceeded())) << r.error().What();
  silent->release.Open();
  Result ok = Resolve(Context::Background(), "cloud.test", "8443", hung);
  ASSERT_TRUE(ok) << ok.error().What();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(Text((*ok)[0]), "192.0.2.7");
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>((*ok)[0].storage).sin_port), 8443);
}

TEST(Lookup, LookupsBeyondTheBoundWaitTheirTurnWithinTheDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  Blocking hung = [&](const std::string& host, const std::string&) -> Result {
    ++entered;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return open; });
    return Addresses{*FromText(host == "next.example" ? "192.0.2.9" : "192.0.2.1")};
  };
  std::vector<std::future<Result>> held;
  for (int i = 0; i < kMaxInFlight; ++i) {
    held.push_back(std::async(std::launch::async, [&, i] {
      return Resolve(Context::Background(), "held-" + std::to_string(i), "", hung);
    }));
  }
  for (int i = 0; i < 1000 && entered.load() < kMaxInFlight; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(entered.load(), kMaxInFlight);

  auto [shortCtx, stop] = context::WithTimeout(Context::Background(), 100ms);
  auto late = Resolve(shortCtx, "late.example", "", hung);
  stop();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), "lookup late.example: context deadline exceeded");
  EXPECT_EQ(entered.load(), kMaxInFlight);  // it never reached the resolver

  auto waiting = std::async(std::launch::async, [&] { return Resolve(Context::Background(), "next.example", "", hung); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  auto next = waiting.get();
  ASSERT_TRUE(next) << next.error().What();
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(Text((*next)[0]), "192.0.2.9");
  for (auto& h : held) EXPECT_TRUE(h.get());
  EXPECT_EQ(entered.load(), kMaxInFlight + 1);  // the one that gave up never ran
}

// A name server that holds each name until the test lets it go, and tells which
// names it was asked. Shared with the lookup threads.
struct Desk {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> asked, let;
  bool all = false;

  void Let(const std::string& host) {
    std::lock_guard lk(mu);
    let.insert(host);
    cv.notify_all();
  }
  void LetAll() {
    std::lock_guard lk(mu);
    all = true;
    cv.notify_all();
  }
  bool WaitAsked(const std::string& host) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return asked.count(host) > 0; });
  }
  size_t Asked(const std::string& prefix) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& h : asked) n += h.rfind(prefix, 0) == 0;
    return n;
  }
};

Blocking HeldBy(const std::shared_ptr<Desk>& desk) {
  return [desk](const std::string& host, const std::string&) -> Result {
    std::unique_lock lk(desk->mu);
    desk->asked.insert(host);
    desk->cv.notify_all();
    desk->cv.wait_for(lk, 20s, [&] { return desk->all || desk->let.count(host) > 0; });
    return Addresses{*FromText("192.0.2.1")};
  };
}

// No slot held and nobody queued: what the other tests started has ended.
bool SlotsIdle() {
  return support::Eventually([] {
    const SlotUse u = InUse();
    return u.running == 0 && u.waiting == 0;
  });
}

// Lookups "held-0", "held-1" ... started until one has to wait: every slot is
// held then, the last one queued. Counted from what the slots say, not from the
// bound, so that a count gone wrong earlier shows where it matters here.
std::vector<std::shared_ptr<Pending>> HoldEverySlot(const std::shared_ptr<Desk>& desk,
                                                    const std::function<void(Result)>& done) {
  std::vector<std::shared_ptr<Pending>> held;
  while (InUse().waiting == 0 && held.size() < 4 * kMaxInFlight) {
    held.push_back(Start(Context::Background(), "held-" + std::to_string(held.size()), "", done, HeldBy(desk)));
  }
  return held;
}

// A slot that a finished lookup hands to a waiting one stays taken: with every
// slot held and one lookup queued, the end of a held one lets the queued one run,
// and the next one must still wait. A slot counted free at each hand-over would
// let one lookup more run each time, until the bound held nothing.
TEST(Lookup, ASlotHandedToAWaitingLookupIsStillTaken) {
  EXPECT_TRUE(SlotsIdle());
  auto desk = std::make_shared<Desk>();
  std::atomic<int> answered{0};
  const std::function<void(Result)> count = [&answered](Result) { ++answered; };
  auto lookups = HoldEverySlot(desk, count);
  ASSERT_EQ(InUse().waiting, 1u);
  EXPECT_EQ(lookups.size(), size_t{kMaxInFlight} + 1);
  const std::string queued = "held-" + std::to_string(lookups.size() - 1);

  desk->Let("held-0");
  ASSERT_TRUE(desk->WaitAsked(queued));
  lookups.push_back(Start(Context::Background(), "one-more", "", count, HeldBy(desk)));
  EXPECT_EQ(InUse().waiting, 1u) << "the lookup past the bound did not wait";

  // The next slot to come free is its.
  desk->Let("held-1");
  ASSERT_TRUE(desk->WaitAsked("one-more"));
  EXPECT_EQ(InUse().waiting, 0u);
  desk->LetAll();
  ASSERT_TRUE(support::Eventually([&] { return answered.load() == static_cast<int>(lookups.size()); }));
  EXPECT_TRUE(SlotsIdle());
}

// Lookups whose callers gave up (abandoned, or their context ended) leave the
// queue as it goes: a caller that asks again and again while the name server is
// silent does not pile them up, and none of them reaches the name server later.
TEST(Lookup, WaitersWhoseCallersGaveUpLeaveTheQueue) {
  EXPECT_TRUE(SlotsIdle());
  auto desk = std::make_shared<Desk>();
  std::atomic<int> answered{0}, gaveUp{0};
  const std::function<void(Result)> count = [&answered](Result) { ++answered; };
  auto lookups = HoldEverySlot(desk, count);
  ASSERT_EQ(InUse().waiting, 1u);
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    auto p = Start(ctx, "gave-up-" + std::to_string(i), "", [&gaveUp](Result r) { gaveUp += r ? 0 : 1; },
                   HeldBy(desk));
    if (i % 2 == 0) {
      p->Abandon();
    } else {
      cancel();
    }
  }
  EXPECT_EQ(gaveUp.load(), 200);
  lookups.push_back(Start(Context::Background(), "still-wanted", "", count, HeldBy(desk)));
  EXPECT_EQ(InUse().waiting, 2u) << "lookups given up on are still queued";

  desk->LetAll();
  ASSERT_TRUE(desk->WaitAsked("still-wanted"));
  ASSERT_TRUE(support::Eventually([&] { return answered.load() == static_cast<int>(lookups.size()); }));
  EXPECT_TRUE(SlotsIdle());
  EXPECT_EQ(desk->Asked("gave-up-"), 0u);
}

// A name server that counts the calls per host and port and answers each when
// the test lets it (192.0.2.1 with the port asked for). Shared with the lookups'
// threads.
struct Counted {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> calls;  // "host:port"
  bool open = false;

  Blocking Resolver() {
    return [self = this](const std::string& host, const std::string& port) -> Result {
      std::unique_lock lk(self->mu);
      ++self->calls[host + ":" + port];
      self->cv.notify_all();
      self->cv.wait_for(lk, 20s, [&] { return self->open; });
      return Addresses{*FromText("192.0.2.1", static_cast<uint16_t>(port.empty() ? 0 : std::stoi(port)))};
    };
  }
  int Calls(const std::string& key) {
    std::lock_guard lk(mu);
    return calls[key];
  }
  bool WaitCalls(const std::string& key, int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return calls[key] >= n; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// What each caller was told, by the caller's number.
struct Told {
  std::mutex mu;
  std::map<int, std::vector<std::string>> texts;  // an address and port, or the error
  std::function<void(Result)> Caller(int n) {
    return [this, n](Result r) {
      std::string text = r ? Text(r->at(0)) + " " +
                                 std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(r->at(0).storage).sin_port))
                           : r.error().What();
      std::lock_guard lk(mu);
      texts[n].push_back(std::move(text));
    };
  }
  size_t Callers() {
    std::lock_guard lk(mu);
    return texts.size();
  }
};

// Callers of one name through the system resolver share one call of it, while it
// runs and while it waits for its slot: three callers of a host and port hold
// one slot and one call, another port and a resolver of a caller's own each have
// a call of their own. A caller that gives up leaves the others their answer,
// and once answered the name is asked again (answers are not kept).
TEST(Lookup, CallersOfOneNameThroughTheSystemResolverShareOneCall) {
  EXPECT_TRUE(SlotsIdle());
  static Counted& system = *new Counted;  // outlives the lookups' threads
  static Counted& own = *new Counted;
  SetSystemResolver(system.Resolver());
  Told told;
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::vector<std::shared_ptr<Pending>> lookups;
  lookups.push_back(Start(Context::Background(), "shared.example", "", told.Caller(0)));
  ASSERT_TRUE(system.WaitCalls("shared.example:", 1));
  lookups.push_back(Start(Context::Background(), "shared.example", "", told.Caller(1)));
  lookups.push_back(Start(ctx, "shared.example", "", told.Caller(2)));
  lookups.push_back(Start(Context::Background(), "shared.example", "443", told.Caller(3)));
  lookups.push_back(Start(Context::Background(), "shared.example", "", told.Caller(4), own.Resolver()));
  ASSERT_TRUE(system.WaitCalls("shared.example:443", 1));
  ASSERT_TRUE(own.WaitCalls("shared.example:", 1));
  EXPECT_EQ(InUse().running, 3);
  cancel();  // caller 2 gives up; the call goes on for 0 and 1
  EXPECT_EQ(told.Callers(), 1u);

  system.Open();
  own.Open();
  ASSERT_TRUE(support::Eventually([&] { return told.Callers() == 5; }));
  EXPECT_TRUE(SlotsIdle());
  {
    std::lock_guard lk(told.mu);
    using Texts = std::vector<std::string>;
    EXPECT_EQ(told.texts[0], Texts{"192.0.2.1 0"});
    EXPECT_EQ(told.texts[1], Texts{"192.0.2.1 0"});
    EXPECT_EQ(told.texts[2], Texts{"lookup shared.example: context canceled"});
    EXPECT_EQ(told.texts[3], Texts{"192.0.2.1 443"});
    EXPECT_EQ(told.texts[4], Texts{"192.0.2.1 0"});
    told.texts.clear();
  }
  EXPECT_EQ(system.Calls("shared.example:"), 1);
  EXPECT_EQ(system.Calls("shared.example:443"), 1);
  EXPECT_EQ(own.Calls("shared.example:"), 1);

  // Answered: the next caller asks again.
  ASSERT_TRUE(Resolve(Context::Background(), "shared.example", ""));
  EXPECT_EQ(system.Calls("shared.example:"), 2);

  // With every slot held, callers of one name wait for one slot together.
  auto desk = std::make_shared<Desk>();
  std::atomic<int> answered{0};
  auto held = HoldEverySlot(desk, [&answered](Result) { ++answered; });
  const size_t queued = InUse().waiting;
  for (int i = 0; i < 3; ++i) lookups.push_back(Start(Context::Background(), "queued.example", "", told.Caller(10 + i)));
  EXPECT_EQ(InUse().waiting, queued + 1);
  desk->LetAll();
  ASSERT_TRUE(support::Eventually([&] {
    std::lock_guard l(told.mu);
    return told.texts.size() == 3 && answered.load() == static_cast<int>(held.size());
  }));
  EXPECT_EQ(system.Calls("queued.example:"), 1);
  SetSystemResolver(nullptr);
  EXPECT_TRUE(SlotsIdle());
}

TEST(Lookup, TheSystemResolverLiteralsAndNamesThatNameNoHost) {
  auto local = Resolve(Context::Background(), "localhost", "80");
  ASSERT_TRUE(local) << local.error().What();
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_TRUE(Text(a) == "127.0.0.1" || Text(a) == "::1") << Text(a);

  // Literals never reach a resolver; bad names are refused without one.
  std::atomic<int> asked{0};
  Blocking counting = [&](const std::string& h, const std::string&) -> Result {
    ++asked;
    return errors::Fail(errors::Error::New("lookup " + h + ": no such host"));
  };
  struct Case {
    std::string host, port, text;  // text: the address, or the error
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", "9000", "127.0.0.1", true},
      {"2001:db8::5", "", "2001:db8::5", true},
      {"", "80", "lookup : no such host", false},
      {std::string("localhost\0x", 11), "80", std::string("lookup localhost\0x: no such host", 32), false},
  };
  for (const Case& c : cases) {
    auto r = Resolve(Context::Background(), c.host, c.port, counting);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.text;
    if (c.ok) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(Text((*r)[0]), c.text);
    } else {
      EXPECT_EQ(r.error().What(), c.text);
    }
  }
  EXPECT_EQ(asked.load(), 0);
  // A context that has ended asks nobody.
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  auto ended = Resolve(ctx, "localhost", "", counting);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().What(), "lookup localhost: context canceled");
  EXPECT_EQ(asked.load(), 0);
}

}  // namespace
}  // namespace vexo::lookup
