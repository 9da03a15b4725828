#include "src/infrastructure/utils/retry.h"

#include <atomic>
#include <optional>
#include <string>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>

#include "lib/httplib/network/executor.h"
#include "lib/httplib/network/retry_after.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "lib/platform/http/server.h"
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
      // One line per failed attempt, the last one too.
      {"succeeds on third", 3, 2, false, 3, 2, nullptr},
      {"exhausted", 2, 100, false, 3, 3, "all 3 attempts failed. Last error: connection refused (exhausted)"},
      {"single attempt", 0, 100, false, 1, 1, "all 1 attempts failed. Last error: connection refused (single attempt)"},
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
          return FailWith(std::string("connection refused (") + c.name + ")");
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

// A busy service's Retry-After (kept on the error by the cloud executor, found
// through %w wrapping) is the least pause before the next attempt, within the
// cap; without one the pause is the configured delay.
TEST(DoWithRetry, ABusyServicesRetryAfterIsTheLeastPause) {
  http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  std::string retryAfter;
  so.handler = [&](http::ResponseWriter& w, http::Request&) {
    if (!retryAfter.empty()) w.Headers().Set("Retry-After", retryAfter);
    w.WriteHeader(429);
  };
  http::Server server(so);
  ASSERT_TRUE(server.Start());
  network::Executor exec(nullptr);
  struct Case {
    std::string retryAfter;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds atLeast, below;  // bounds of the whole call
  } cases[] = {
      {"", 10ms, 0ms, 900ms},
      {"1", 10ms, 1900ms, 5s},  // two pauses of 1 s
      {"1", 1500ms, 2900ms, 5s},  // the longer of the two
      {"99999", 10ms, 0ms, 0ms},  // a long wait: the caller's context ends it
  };
  for (const auto& c : cases) {
    retryAfter = c.retryAfter;
    int calls = 0;
    RetryConfig cfg{2, c.delay, {"any"}, 5s};
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), c.below == 0ms ? 200ms : 10s);
    const auto start = std::chrono::steady_clock::now();
    auto r = DoWithRetry(
        ctx,
        [&](const Context& actx) -> errors::Result<void> {
          ++calls;
          auto a = exec.Send(actx, {.url = "http://" + server.Addr() + "/"});
          return errors::Fail(Errorf("post failed: %w", a.reply.Err));
        },
        cfg);
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_FALSE(r);
    if (c.below == 0ms) {
      // No second attempt within the context's 200 ms.
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(r.error().Is(context::DeadlineExceeded()));
      continue;
    }
    EXPECT_EQ(calls, 3) << c.retryAfter;
    EXPECT_GE(took, c.atLeast) << c.retryAfter;
    EXPECT_LT(took, c.below) << c.retryAfter;
  }
}

// A busy service that asks for an hour ("Retry-After: 3600" from a loaded
// service) does not hold the caller that long: the pause is cut to
// kMaxRetryAfter. The caller's context ends during the first attempt, so the
// pause ends at once; the warning before it tells how long it was to be.
TEST(DoWithRetry, ALongRetryAfterIsCutToTheCap) {
  struct Case {
    const char* retryAfter;
    const char* pause;  // as the warning words it
  } cases[] = {
      {"3600", "1m0s"},
      {"61", "1m0s"},
      {"59", "59s"},
  };
  static int texts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    logger::Capture cap;
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    http::Header busy;
    busy.Set("Retry-After", c.retryAfter);
    int calls = 0;
    auto r = DoWithRetry(
        ctx,
        [&, cancel = cancel](const Context&) -> errors::Result<void> {
          ++calls;
          cancel();
          return errors::Fail(network::WithRetryAfter(
              errors::Error::New(std::string("busy, after ") + c.retryAfter + " #" + std::to_string(++texts)), 503,
              busy));
        },
        RetryConfig{2, 10ms, {"any"}, 5s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), context::Canceled());
    EXPECT_EQ(calls, 1);
    std::string warning, pause;
    for (const auto& l : cap.Lines()) {
      if (l.find("request failed, retrying") != std::string::npos) warning = l;
    }
    // The text of the warning's "retryDelay" field.
    if (size_t at = warning.find("\"retryDelay\""); at != std::string::npos) {
      const size_t open = warning.find('"', warning.find(':', at) + 1);
      if (open != std::string::npos) pause = warning.substr(open + 1, warning.find('"', open + 1) - open - 1);
    }
    EXPECT_EQ(pause, c.pause) << warning;
  }
}

// A caller that waits a busy service's Retry-After itself (start-up's DMS
// series): a Retry-After longer than the series' pause ends the series at once,
// with the attempt's error as it is (its Retry-After still on it for the
// caller); one no longer than the pause, or none, leaves the series as it is.
TEST(DoWithRetry, ARetryAfterPastThePauseEndsTheSeriesWhenAsked) {
  struct Case {
    std::string retryAfter;  // "" for none
    bool endOnLonger;
    int calls;
    bool endedBySeries;  // the error is the attempt's own, not "all ... attempts failed"
    std::chrono::milliseconds limit;  // of the caller's context
  } cases[] = {
      {"60", true, 1, true, 10s},
      {"2", true, 1, true, 10s},
      {"1", true, 3, false, 10s},  // no longer than the pause
      {"", true, 3, false, 10s},
      {"60", false, 1, false, 300ms},  // the series waits it (the caller's context ends that wait)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter + (c.endOnLonger ? " ending" : " waiting"));
    logger::Capture cap;
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), c.limit);
    http::Header busy;
    if (!c.retryAfter.empty()) busy.Set("Retry-After", c.retryAfter);
    int calls = 0;
    RetryConfig cfg{2, 500ms, {"any"}, 5s};
    cfg.EndOnLongerRetryAfter = c.endOnLonger;
    if (c.retryAfter == "1") cfg.RetryDelay = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto r = DoWithRetry(
        ctx,
        [&](const Context&) -> errors::Result<void> {
          ++calls;
          return errors::Fail(network::WithRetryAfter(errors::Error::New("busy"), 503, busy));
        },
        cfg);
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(calls, c.calls);
    if (c.endedBySeries) {
      EXPECT_EQ(r.error().What(), "busy");
      EXPECT_EQ(network::LeastWait(r.error()), std::chrono::seconds(std::stoi(c.retryAfter)));
      EXPECT_LT(took, 400ms) << "no pause before the error goes back";
      EXPECT_EQ(CountLines(cap, "not retrying before the service's Retry-After"), 1u);
    } else {
      EXPECT_EQ(CountLines(cap, "not retrying before the service's Retry-After"), 0u);
    }
  }
}

// The same failure again and again, over several calls, is one line per failed
// attempt, each with its own attempt number and the number of attempts.
TEST(DoWithRetry, EachFailedAttemptIsOneLineWithItsFields) {
  logger::Capture cap;
  RetryConfig cfg{2, 1ms, {"any"}, 1s};
  for (int pass = 0; pass < 2; ++pass) {
    (void)DoWithRetry(Context::Background(), [](const Context&) { return FailWith("the same failure"); }, cfg);
  }
  std::vector<std::string> warnings;
  for (const auto& l : cap.Lines()) {
    if (l.find("request failed, retrying") != std::string::npos) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 6u) << cap.Text();
  for (size_t i = 0; i < warnings.size(); ++i) {
    const std::string attempt = format::Sprintf("\"attempt\": %d", static_cast<int>(i % 3) + 1);
    EXPECT_NE(warnings[i].find(attempt), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("\"maxRetries\": 3"), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("the same failure"), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("\"retryDelay\": \"1ms\""), std::string::npos) << warnings[i];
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
