#include "src/infrastructure/utils/retry.h"

#include <atomic>
#include <optional>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>

#include "lib/platform/format/format.h"
#include "src/logger/logger.h"

namespace vexo::utils {
namespace {

using namespace std::chrono_literals;

errors::Result<void> FailWith(const std::string& text) { return errors::Fail(errors::Error::New(text)); }

size_t CountLines(const logger::Capture& cap, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : cap.Lines()) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(IsRetryableError, FragmentsMatchWithoutLetterCase) {
  struct Case {
    const char* text;
    std::vector<std::string> fragments;
    bool want;
  } cases[] = {
      {"dial tcp: Connection Refused", {"timeout", "connection refused"}, true},
      {"i/o TIMEOUT", {"timeout", "connection refused"}, true},
      {"unexpected status 404", {"timeout", "connection refused"}, false},
      {"anything at all", {"any"}, true},
      {"boom", {"ANY"}, false},  // the wildcard is exact; "ANY" is only a fragment
      {"MANY failures", {"ANY"}, true},
      {"some error", {""}, true},           // an empty fragment is in every text
      {"some error", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRetryableError(errors::Error::New(c.text), c.fragments), c.want) << c.text;
  }
  EXPECT_FALSE(IsRetryableError(errors::Error{}, {"any"}));
}

TEST(DoWithRetry, OutcomesOfTheAttempts) {
  const errors::Error permanent = errors::Error::New("status 404");
  struct Case {
    const char* name;
    int maxRetries;
    int failures;             // attempts that fail before one succeeds
    bool permanentOnFirst;    // the first failure is not retryable
    int wantCalls;
    size_t wantWarnings;
    const char* wantErr;      // nullptr: success
  } cases[] = {
      {"first try", 3, 0, false, 1, 0, nullptr},
      {"succeeds on third", 3, 2, false, 3, 2, nullptr},
      {"exhausted", 2, 100, false, 3, 3, "all 3 attempts failed. Last error: connection refused"},
      {"single attempt", 0, 100, false, 1, 1, "all 1 attempts failed. Last error: connection refused"},
      {"not retryable", 5, 100, true, 1, 0, "status 404"},
  };
  for (const auto& c : cases) {
    logger::Capture cap;
    int calls = 0;
    RetryConfig cfg{c.maxRetries, 1ms, {"timeout", "connection refused"}, 1s};
    auto r = DoWithRetry(
        Context::Background(),
        [&](const Context&) -> errors::Result<void> {
          ++calls;
          if (calls > c.failures) return errors::Ok();
          if (c.permanentOnFirst) return errors::Fail(permanent);
          return FailWith("connection refused");
        },
        cfg);
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(CountLines(cap, "request failed, retrying"), c.wantWarnings) << c.name;
    if (c.wantErr == nullptr) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().What(), c.wantErr) << c.name;
    }
    if (c.permanentOnFirst) {
      EXPECT_EQ(r.error(), permanent) << "returned unchanged";
    }
  }
}

TEST(DoWithRetry, FinalErrorKeepsTheLastCauseMatchable) {
  const errors::Error sentinel = errors::Error::New("recording not found yet");
  RetryConfig cfg{2, 0ms, {std::string(RetryAnyError)}, 1s};
  int calls = 0;
  auto r = DoWithRetry(
      Context::Background(),
      [&](const Context&) -> errors::Result<void> {
        ++calls;
        return errors::Fail(sentinel);
      },
      cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(r.error().Is(sentinel));
}

TEST(DoWithRetry, WarningCarriesAttemptFields) {
  logger::Capture cap;
  RetryConfig cfg{0, 500ms, {"any"}, 1s};
  (void)DoWithRetry(Context::Background(), [](const Context&) { return FailWith("boom"); }, cfg);
  const std::string text = cap.Text();
  EXPECT_NE(text.find("request failed, retrying"), std::string::npos);
  EXPECT_NE(text.find("500ms"), std::string::npos) << text;
  EXPECT_NE(text.find("boom"), std::string::npos) << text;
}

TEST(DoWithRetry, EachAttemptRunsUnderItsOwnDeadline) {
  RetryConfig cfg{2, 0ms, {"deadline"}, 20ms};
  std::vector<bool> hadDeadline;
  auto r = DoWithRetry(
      Context::Background(),
      [&](const Context& ctx) -> errors::Result<void> {
        hadDeadline.push_back(ctx.Deadline().has_value());
        // Blocks until the attempt's own deadline ends it (bounded by 5 s).
        ctx.WaitFor(5s);
        return errors::Fail(ctx.Err());
      },
      cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(hadDeadline, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(r.error().What(), "all 3 attempts failed. Last error: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(context::DeadlineExceeded()));
}

TEST(DoWithRetry, EachAttemptsDeadlineIsTheConfiguredTimeOut) {
  using context::Clock;
  // A time-out far longer than the test, so a deadline taken from anything else
  // (the pause, a sum over attempts, a fixed default) cannot fall in the window.
  constexpr auto kTimeout = std::chrono::hours(1);
  struct Case {
    const char* name;
    std::optional<Clock::duration> parentTimeout;  // the caller's own deadline, if any
  } cases[] = {
      {"no caller deadline", std::nullopt},
      {"later caller deadline", std::chrono::hours(5)},
      {"earlier caller deadline", std::chrono::minutes(10)},
  };
  for (const auto& c : cases) {
    Context parent = Context::Background();
    context::CancelFunc cancelParent = [] {};
    if (c.parentTimeout) std::tie(parent, cancelParent) = context::WithTimeout(Context::Background(), *c.parentTimeout);
    struct Seen {
      std::optional<Clock::time_point> deadline;
      Clock::time_point before, at;  // end of the previous attempt, and the call itself
    };
    std::vector<Seen> seen;
    Clock::time_point mark = Clock::now();
    auto r = DoWithRetry(
        parent,
        [&](const Context& ctx) -> errors::Result<void> {
          seen.push_back({ctx.Deadline(), mark, Clock::now()});
          mark = Clock::now();
          return FailWith("timeout");
        },
        RetryConfig{2, 0ms, {"timeout"}, kTimeout});
    ASSERT_FALSE(r) << c.name;
    ASSERT_EQ(seen.size(), 3u) << c.name;
    for (size_t i = 0; i < seen.size(); ++i) {
      ASSERT_TRUE(seen[i].deadline.has_value()) << c.name << " attempt " << i + 1;
      if (c.parentTimeout && *c.parentTimeout < kTimeout) {
        EXPECT_EQ(*seen[i].deadline, *parent.Deadline()) << c.name << " attempt " << i + 1;
      } else {
        EXPECT_GE(*seen[i].deadline, seen[i].before + kTimeout) << c.name << " attempt " << i + 1;
        EXPECT_LE(*seen[i].deadline, seen[i].at + kTimeout) << c.name << " attempt " << i + 1;
      }
    }
    cancelParent();
  }
}

TEST(DoWithRetry, CancelDuringPauseReturnsContextErrorWithoutAnotherAttempt) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  RetryConfig cfg{10, 10s, {"any"}, 1s};
  std::thread canceller;
  auto r = DoWithRetry(
      ctx,
      [&](const Context&) -> errors::Result<void> {
        if (++calls == 1) canceller = std::thread([c = cancel] {
          std::this_thread::sleep_for(20ms);
          c();
        });
        return FailWith("temporary");
      },
      cfg);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(r.error(), context::Canceled());
}

TEST(DoWithRetry, EndedDeadlineDuringPauseIsReturned) {
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 30ms);
  RetryConfig cfg{5, 10s, {"any"}, 1s};
  int calls = 0;
  auto r = DoWithRetry(
      ctx,
      [&](const Context&) -> errors::Result<void> {
        ++calls;
        return FailWith("temporary");
      },
      cfg);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.error().Is(context::DeadlineExceeded()));
}

}  // namespace
}  // namespace vexo::utils
