#include "src/util/rate_limit.h"

#include <gtest/gtest.h>

#include "tests/support/response_recorder.h"

namespace vexo::util {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  TokenBucket::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(TokenBucket, BurstThenRefillAtRate) {
  struct Step {
    std::chrono::milliseconds advance;
    int requests;
    int allowed;  // how many of them get through
  };
  struct Case {
    const char* name;
    double rate;
    double burst;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // A full bucket lets the burst through, then refuses.
      {"burst", 10, 20, {{0ms, 21, 20}}},
      // 10 per second: 100 ms earns one token, 250 ms two (the half is kept).
      {"refill", 10, 20, {{0ms, 20, 20}, {100ms, 2, 1}, {250ms, 3, 2}, {50ms, 1, 1}}},
      // Refill stops at the burst, however long the pause.
      {"cap", 10, 3, {{0ms, 3, 3}, {3600s, 5, 3}}},
      // A rate below one per second still earns a token in time.
      {"slow", 0.5, 1, {{0ms, 2, 1}, {1999ms, 1, 0}, {1ms, 1, 1}}},
      // A burst of zero refuses everything.
      {"zero", 10, 0, {{0ms, 1, 0}, {10s, 1, 0}}},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    TokenBucket b(c.rate, c.burst, clock.Fn());
    int i = 0;
    for (const auto& s : c.steps) {
      clock.now += s.advance;
      int got = 0;
      for (int n = 0; n < s.requests; ++n) got += b.Allow() ? 1 : 0;
      EXPECT_EQ(got, s.allowed) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(Limit, RefusedRequestIs429WithEmptyMessageAndNoHandler) {
  ManualClock clock;
  auto mw = Limit(1, 1, clock.Fn());
  int ran = 0;
  http::Handler h = mw([&](http::ResponseWriter& w, http::Request&) {
    ++ran;
    w.WriteHeader(200);
  });
  http::Request req;
  support::ResponseRecorder first;
  h(first, req);
  EXPECT_EQ(first.status, 200);
  support::ResponseRecorder second;
  h(second, req);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, R"({"message": ""})");
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vexo::util
