/*
 * Checks the sequence of waits as plain arithmetic: nothing sleeps, the tests just draw durations
 * and compare them. They cover growth and its limits, a jump to far attempts, a reset, a least
 * wait asked for by the caller, and one back-off drawn from by several threads.
 */
#include "lib/platform/backoff/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace vexo::backoff {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Takes the back-off by reference, so the draws advance the caller's own counter.
std::vector<std::chrono::nanoseconds> Draw(Backoff& b, int n) {
  std::vector<std::chrono::nanoseconds> out;
  for (int i = 0; i < n; ++i) out.push_back(b.Next());
  return out;
}

TEST(Backoff, GrowsByItsFactorUpToTheCap) {
  struct Case {
    Options o;
    // As many waits are drawn as are listed, so a repeated last value shows that the sequence has
    // settled.
    std::vector<std::chrono::nanoseconds> want;
  } cases[] = {
      {{.initial = 500ms, .factor = 2, .cap = 60s}, {500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {{.initial = 10ms, .factor = 2, .cap = 50ms}, {10ms, 20ms, 40ms, 50ms, 50ms}},  // cap not a multiple
      {{.initial = 1s, .factor = 3, .cap = 20s}, {1s, 3s, 9s, 20s}},
      {{.initial = 1s, .factor = 1, .cap = 20s}, {1s, 1s, 1s}},
      {{.initial = 1s, .factor = 0, .cap = 20s}, {1s, 1s}},
      {{.initial = 2h, .factor = 2, .cap = 1h}, {1h, 1h}},  // an initial wait past the cap
      {{.initial = 2h, .factor = 1, .cap = 1h}, {1h, 1h}},
      {{.initial = 1h, .factor = 2, .cap = 1h}, {1h, 1h}},
      {{.initial = 0s, .factor = 2, .cap = 1h}, {0s, 0s}},
      {{.initial = -1s, .factor = 2, .cap = 1h}, {0s, 0s}},
      {{.initial = 1s, .factor = 2, .cap = -1s}, {0s, 0s}},
  };
  for (auto& c : cases) {
    Backoff b(c.o);
    EXPECT_THAT(Draw(b, static_cast<int>(c.want.size())), ElementsAreArray(c.want))
        << c.o.initial.count() << " x" << c.o.factor << " cap " << c.o.cap.count();
    EXPECT_EQ(b.Attempts(), c.want.size());
  }
}

TEST(Backoff, FarAttemptsStayAtTheCapWithoutOverflow) {
  Backoff b({.initial = 1ns, .factor = 1000, .cap = std::chrono::nanoseconds::max()});
  // After six steps the wait is 1e18 ns, more than a thousandth of the maximum, so At returns the
  // cap instead of multiplying to 1e21.
  EXPECT_EQ(b.At(5000), std::chrono::nanoseconds::max());
  Backoff c({.initial = 30s, .factor = 2, .cap = 1800s});
  EXPECT_EQ(c.At(0), 30s);
  // Uncapped this would be 30s * 64 = 1920s; at 960s the wait is already above half the cap.
  EXPECT_EQ(c.At(6), 1800s);
  // Returns promptly only because the loop ends at the cap rather than counting up to n.
  EXPECT_EQ(c.At(std::numeric_limits<uint64_t>::max()), 1800s);
}

TEST(Backoff, ResetStartsAgainFromTheInitialWait) {
  Backoff b(500ms, 60s);
  (void)Draw(b, 5);
  // Five draws end at 8s, so without the reset the next would be 16s.
  b.Reset();
  EXPECT_EQ(b.Attempts(), 0u);
  EXPECT_THAT(Draw(b, 3), ElementsAre(500ms, 1s, 2s));
}

// A Retry-After is the least wait, within the cap; it counts as an attempt
// like any other, so the waits after it go on growing.
TEST(Backoff, AtLeastRaisesTheWaitWithinTheCap) {
  struct Case {
    std::chrono::nanoseconds atLeast, want;
  } cases[] = {
      {20s, 20s},         // longer than the back-off's wait
      {100ms, 500ms},     // shorter: the back-off's wait
      {0s, 500ms},
      {-5s, 500ms},
      {1000000000000s, 60s},  // at most the cap
  };
  for (const auto& c : cases) {
    Backoff b(500ms, 60s);
    EXPECT_EQ(b.Next(c.atLeast), c.want) << c.atLeast.count();
    // The second draw is 1s whatever the first was raised to: the wait follows the count of
    // attempts, not the previous wait returned.
    EXPECT_EQ(b.Next(), 1s) << c.atLeast.count();
  }
}

TEST(Backoff, OneSequenceSharedByItsUsers) {
  Backoff b({.initial = 1ms, .factor = 2, .cap = 1h});
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&b] {
      for (int i = 0; i < 5; ++i) (void)b.Next();
    });
  }
  // Joined before the count is read, so all 4 * 5 draws are in it.
  for (auto& u : users) u.join();
  EXPECT_EQ(b.Attempts(), 20u);
  // At(20) is 2^20 ms, about 1049s and below the cap, so a lost increment would show as a shorter
  // wait instead of hiding behind the cap.
  EXPECT_EQ(b.Next(), b.At(20));
}

}  // namespace
}  // namespace vexo::backoff
