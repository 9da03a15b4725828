#include "src/infrastructure/persistent/auth/provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <ctime>
#include <functional>
#include <future>
#include <thread>

#include "lib/platform/files/files.h"
#include "src/infrastructure/utils/retry.h"
#include "src/logger/logger.h"
#include "tests/support/temp_dir.h"
#include "tests/fakes/cloud_double.h"

namespace vexo::auth {
namespace {

using namespace std::chrono_literals;

// A steady clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> seconds{1'000'000};
  Clock::time_point Now() const { return Clock::time_point(std::chrono::seconds(seconds.load())); }
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    cert_ = dir_ / "device.cert";
    ASSERT_TRUE(files::WriteFileAtomic(cert_, "A\nB\n", 0666));
  }

  // On the test's fake clock, or (steady) on the real one, for the tests whose
  // calls wait for a pause to end.
  std::shared_ptr<Provider> Make(std::shared_ptr<AnswerPause> pause = nullptr, bool steady = false) {
    http::ClientOptions co;
    co.timeout = 10s;
    co.transport_options.tls.ca_file = cloud_.CAFile();
    ProviderOptions po;
    po.client = std::make_shared<http::Client>(co);
    if (!steady) po.now = [this] { return clock_.Now(); };
    po.pause = std::move(pause);
    auto p = NewProvider(cloud_.URL() + "/ignored/path", cert_, "dev-1", po);
    EXPECT_TRUE(p) << p.error().What();
    return *p;
  }

  size_t TokenCalls() { return cloud_.Log().Count("POST", "/v3/proxy/v2/device/identities/dev-1/jwt"); }

  fakes::CloudDouble cloud_;
  support::TempDir dir_{"vexo-auth"};
  std::string cert_;
  FakeClock clock_;
};

TEST_F(ProviderTest, TokenIsCachedUntilItExpires) {
  cloud_.On("POST", fakes::cloud_paths::kAccessToken,
            fakes::Answer::Json(R"({"access_token":"tok-1","expires_in":3600})"));
  auto p = Make();
  for (int i = 0; i < 3; ++i) {
    auto t = p->GenerateJWT(Context::Background());
    ASSERT_TRUE(t) << t.error().What();
    EXPECT_EQ(*t, "tok-1");
  }
  EXPECT_EQ(TokenCalls(), 1u);
  // Reused up to the instant it expires, then fetched anew.
  clock_.seconds += 3600;
  ASSERT_TRUE(p->GenerateJWT(Context::Background()));
  EXPECT_EQ(TokenCalls(), 1u);
  clock_.seconds += 1;
  cloud_.On("POST", fakes::cloud_paths::kAccessToken,
            fakes::Answer::Json(R"({"access_token":"tok-2","expires_in":3600})"));
  auto t = p->GenerateJWT(Context::Background());
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "tok-2");
  EXPECT_EQ(TokenCalls(), 2u);

  auto req = cloud_.Log().Find("POST", "/v3/proxy/v2/device/identities/dev-1/jwt").front();
  EXPECT_EQ(req.header.Get("Authorization"), "Vel A\\nB\\n");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"device_cert":"A\nB\n"})");
}

TEST_F(ProviderTest, WithoutLifetimeEveryUseFetches) {
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, fakes::Answer::Json(R"({"access_token":"tok"})"));
  auto p = Make();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->GenerateJWT(Context::Background()));
  EXPECT_EQ(TokenCalls(), 3u);
}

TEST_F(ProviderTest, FailuresAreErrorsAndKeepTheOldToken) {
  auto p = Make();
  struct Case {
    fakes::Answer answer;
    std::string error;
  };
  const Case cases[] = {
      {fakes::Answer::Json(R"({"error":"unknown device certificate"})", 401),
       "failed to fetch jwt from token provider error: unknown device certificate"},
      {fakes::Answer::Json(R"({"expires_in":60})"),
       "failed to fetch jwt from token provider error: the answer holds no usable access token"},
      {fakes::Answer::Json(R"({"access_token":"","expires_in":60})"),
       "failed to fetch jwt from token provider error: the answer holds no usable access token"},
      {fakes::Answer::Json(R"({"access_token":"a b","expires_in":60})"),
       "failed to fetch jwt from token provider error: the answer holds no usable access token"},
      {fakes::Answer::Json(R"({"access_token":7})"),
       "failed to fetch jwt from token provider error: json: cannot unmarshal number into Go struct field "
       "Response.access_token of type string"},
      {fakes::Answer::Json(R"({"access_token":"t","expires_in":"soon"})"),
       "failed to fetch jwt from token provider error: json: cannot unmarshal string into Go struct field "
       "Response.expires_in of type int64"},
      // The token goes into every request header: an oversized one is refused here.
      {fakes::Answer::Json(R"({"access_token":")" + std::string(20000, 't') + R"(","expires_in":60})"),
       "failed to fetch jwt from token provider error: invalid access token from the cloud: 20000 bytes, at most "
       "16384 allowed"},
      {fakes::Answer::Json(R"({"access_token":"t","pad":")" + std::string(2 << 20, 'p') + R"("})"),
       "failed to fetch jwt from token provider error: could not execute query: Post \"" + cloud_.URL() +
           "/v3/proxy/v2/device/identities/dev-1/jwt\": http: response body too large"},
  };
  for (const auto& c : cases) {
    cloud_.On("POST", fakes::cloud_paths::kAccessToken, c.answer);
    clock_.seconds += 61;  // past the pause that an unreadable answer starts
    auto t = p->GenerateJWT(Context::Background());
    ASSERT_FALSE(t) << c.answer.body;
    EXPECT_EQ(t.error().What(), c.error);
  }

  // A good token survives a failed refresh attempt... and is replaced by the next good one.
  clock_.seconds += 61;
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, fakes::Answer::Json(R"({"access_token":"good","expires_in":10})"));
  ASSERT_TRUE(p->GenerateJWT(Context::Background()));
  clock_.seconds += 11;
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, fakes::Answer::Json(R"({"error":"down"})", 500));
  EXPECT_FALSE(p->GenerateJWT(Context::Background()));

  std::filesystem::remove(cert_);
  auto t = p->GenerateJWT(Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().What(), "failed to load device certificate into memory");
}

// An answer that cannot be read is asked again after the start-up back-off's
// steps (0.5 s, 1 s, 2 s, ... up to 60 s), not at the pace of a caller that
// retries every second; in between the caller gets the same error at once.
TEST_F(ProviderTest, UnreadableAnswersAreAskedAgainAfterTheBackOff) {
  const std::vector<std::string> unreadable = {
      R"({"access_token":"t","expires_in":1e30})",
      R"({"access_token":"t","expires_in":"3600"})",
      R"({"access_token":"t","expires_in":3600.7})",
      R"({"access_token":")" + std::string(1 << 20, 't') + R"(","expires_in":3600})",
  };
  for (const auto& body : unreadable) {
    SCOPED_TRACE(body.substr(0, 48));
    cloud_.Log().Clear();
    auto p = Make();
    cloud_.On("POST", fakes::cloud_paths::kAccessToken, fakes::Answer::Json(body));
    // A caller asking once a second for 45 s: requests at 0, 1, 2, 4, 8, 16 and 32 s.
    std::string first;
    for (int second = 0; second < 45; ++second) {
      auto t = p->GenerateJWT(Context::Background());
      ASSERT_FALSE(t);
      if (first.empty()) first = t.error().What();
      EXPECT_EQ(t.error().What(), first);
      clock_.seconds += 1;
    }
    EXPECT_EQ(TokenCalls(), 7u);

    // A readable answer ends the pause; the next unreadable one starts it anew.
    clock_.seconds += 60;
    cloud_.On("POST", fakes::cloud_paths::kAccessToken, fakes::Answer::Json(R"({"access_token":"good","expires_in":1})"));
    ASSERT_TRUE(p->GenerateJWT(Context::Background()));
    cloud_.On("POST", fakes::cloud_paths::kAccessToken, fakes::Answer::Json(body));
    clock_.seconds += 2;
    EXPECT_FALSE(p->GenerateJWT(Context::Background()));
    EXPECT_FALSE(p->GenerateJWT(Context::Background()));
    EXPECT_EQ(TokenCalls(), 9u);
    clock_.seconds += 1;  // past the first step of 0.5 s
    EXPECT_FALSE(p->GenerateJWT(Context::Background()));
    EXPECT_EQ(TokenCalls(), 10u);
  }

  // Providers made afresh (one per onboarding pass) share the device's pause:
  // a new one does not start the count again.
  cloud_.Log().Clear();
  auto pause = std::make_shared<AnswerPause>();
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, fakes::Answer::Json(unreadable.front()));
  for (int second = 0; second < 45; ++second) {
    EXPECT_FALSE(Make(pause)->GenerateJWT(Context::Background()));
    clock_.seconds += 1;
  }
  EXPECT_EQ(TokenCalls(), 7u);

  // A refusal is an answer the device can read: each use asks again.
  cloud_.Log().Clear();
  auto p = Make();
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, fakes::Answer::Json(R"({"error":"down"})", 500));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p->GenerateJWT(Context::Background()));
  EXPECT_EQ(TokenCalls(), 3u);
}

// The times (seconds from the start) at which a caller asking once a second
// for `seconds` made a token request.
std::vector<int64_t> RequestTimes(ProviderTest& t, FakeClock& clock, Provider& p, int seconds,
                                  const std::function<size_t()>& calls) {
  std::vector<int64_t> at;
  const int64_t start = clock.seconds;
  for (int second = 0; second < seconds; ++second) {
    const size_t before = calls();
    (void)p.GenerateJWT(Context::Background());
    if (calls() > before) at.push_back(clock.seconds - start);
    clock.seconds += 1;
  }
  (void)t;
  return at;
}

// The back-off's steps double up to their cap of 60 s and stay there: a
// service that never answers readably is asked once a minute at most, never
// less often.
TEST_F(ProviderTest, TheBackOffStopsGrowingAtItsCap) {
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, fakes::Answer::Json(R"({"access_token":"t","expires_in":"x"})"));
  auto p = Make();
  EXPECT_EQ(RequestTimes(*this, clock_, *p, 250, [this] { return TokenCalls(); }),
            (std::vector<int64_t>{0, 1, 2, 4, 8, 16, 32, 64, 124, 184, 244}));
}

// A busy token service (429, 503) is paced as an unreadable answer is, and
// its Retry-After (seconds or a date) makes each pause at least that long, up
// to the pause's cap.
TEST_F(ProviderTest, BusyAnswersArePacedAndRetryAfterIsTheLeastPause) {
  // The date form is read against the real wall clock while the provider's
  // pause runs on the test's fake steady clock, so the service names its date
  // afresh in each answer, 30 s after that answer's moment: the gap then does
  // not shrink by the real time the earlier answers took.
  const auto dateIn = [](int s) {
    char buf[64];
    const time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::seconds(s));
    struct tm tm {};
    gmtime_r(&at, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  struct Case {
    int status;
    std::string retryAfter;  // none when empty; "date" for a date 30 s ahead
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {429, "", {0, 1, 2, 4, 8, 16, 32}},
      {503, "", {0, 1, 2, 4, 8, 16, 32}},
      {503, "20", {0, 20, 40}},
      {429, "20", {0, 20, 40}},
      {429, "3600", {0}},  // capped at the pause's 60 s
      {503, "date", {0, 30}},
      {503, "soon", {0, 1, 2, 4, 8, 16, 32}},  // an unreadable value is no value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter);
    cloud_.Log().Clear();
    cloud_.On("POST", fakes::cloud_paths::kAccessToken, [&c, &dateIn](http::ResponseWriter& w, http::Request&) {
      auto answer = fakes::Answer::Json(R"({"error":"busy"})", c.status);
      if (c.retryAfter == "date") {
        answer.header.Set("Retry-After", dateIn(30));
      } else if (!c.retryAfter.empty()) {
        answer.header.Set("Retry-After", c.retryAfter);
      }
      fakes::WriteAnswer(w, answer);
    });
    auto p = Make();
    auto at = RequestTimes(*this, clock_, *p, 60, [this] { return TokenCalls(); });
    if (c.retryAfter == "date") {
      // Every gap is 30 s, or 29 s when the wall clock passed a whole second
      // between the answer's writing and its reading.
      ASSERT_GE(at.size(), 2u);
      EXPECT_EQ(at[0], 0);
      for (size_t i = 1; i < at.size(); ++i) EXPECT_TRUE(at[i] - at[i - 1] == 30 || at[i] - at[i - 1] == 29) << at[i];
    } else {
      EXPECT_EQ(at, c.want);
    }
    // While it holds back the caller gets the busy answer's error.
    auto t = p->GenerateJWT(Context::Background());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().What(), "failed to fetch jwt from token provider error: busy");
    clock_.seconds += 120;
    cloud_.On("POST", fakes::cloud_paths::kAccessToken, fakes::Answer::Json(R"({"access_token":"ok","expires_in":1})"));
    ASSERT_TRUE(p->GenerateJWT(Context::Background()));
    clock_.seconds += 2;
  }
}

// A token a cloud service refuses (401) is dropped and the next use asks for a
// new one; a burst of refusals of one token costs one new token; a cloud that
// refuses every token is asked for tokens after the back-off's growing steps.
TEST_F(ProviderTest, ARefusedTokenIsReplacedOncePerBurstAndPacedWhenEveryTokenIsRefused) {
  int issued = 0;
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, [&](http::ResponseWriter& w, http::Request&) {
    ++issued;
    fakes::WriteAnswer(w, fakes::Answer::Json(R"({"access_token":"tok-)" + std::to_string(issued) +
                                              R"(","expires_in":3600})"));
  });
  auto p = Make();
  auto t = p->GenerateJWT(Context::Background());
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "tok-1");

  // Revoked after it served ten minutes: four callers all got 401 with it.
  clock_.seconds += 600;
  for (int i = 0; i < 4; ++i) p->Refused("tok-1");
  t = p->GenerateJWT(Context::Background());
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "tok-2");
  // A late refusal of the old token does not drop the new one.
  p->Refused("tok-1");
  p->Refused("");
  clock_.seconds += 1;
  for (int i = 0; i < 3; ++i) {
    auto again = p->GenerateJWT(Context::Background());
    ASSERT_TRUE(again) << again.error().What();
    EXPECT_EQ(*again, "tok-2");
  }
  EXPECT_EQ(TokenCalls(), 2u);

  // Now every token is refused at its first use, a caller once a second.
  cloud_.Log().Clear();
  std::vector<int64_t> at;
  const int64_t start = clock_.seconds;
  for (int second = 0; second < 60; ++second) {
    const size_t before = TokenCalls();
    auto tok = p->GenerateJWT(Context::Background());
    if (TokenCalls() > before) at.push_back(clock_.seconds - start);
    if (tok) {
      p->Refused(*tok);
    } else {
      EXPECT_EQ(tok.error().What(), "failed to fetch jwt from token provider error: the cloud refused the last access token");
    }
    clock_.seconds += 1;
  }
  // The first refused token is replaced at once, then 0.5 s, 1 s, 2 s ... apart.
  // tok-2 too came moments before its refusal: the pause starts at once.
  EXPECT_EQ(at, (std::vector<int64_t>{1, 2, 4, 8, 16, 32}));

  // A token that then serves longer than the cap resets the row.
  clock_.seconds += 61;
  t = p->GenerateJWT(Context::Background());
  ASSERT_TRUE(t);
  clock_.seconds += 61;
  p->Refused(*t);
  const size_t before = TokenCalls();
  EXPECT_TRUE(p->GenerateJWT(Context::Background()));
  EXPECT_EQ(TokenCalls(), before + 1);
}

// A spell of refusals is forgotten: after a day of tokens the cloud took, a lone
// refusal of a token that only just came (a tunnel dial's 401 right after a
// fetch) costs one new token at once, not the pause the spell had reached.
TEST_F(ProviderTest, ASpellOfRefusalsIsForgottenOnceTokensAreTakenAgain) {
  int issued = 0;
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, [&](http::ResponseWriter& w, http::Request&) {
    ++issued;
    fakes::WriteAnswer(w, fakes::Answer::Json(R"({"access_token":"tok-)" + std::to_string(issued) +
                                              R"(","expires_in":600})"));
  });
  auto p = Make();
  // A minute of every token refused at its first use, a caller once a second:
  // the pause has grown to 16 s and more.
  for (int second = 0; second < 60; ++second) {
    if (auto tok = p->GenerateJWT(Context::Background())) p->Refused(*tok);
    clock_.seconds += 1;
  }
  // A day of tokens taken: each is used until it expires and replaced then.
  clock_.seconds += 60;
  for (int minute = 0; minute < 24 * 60; minute += 10) {
    auto tok = p->GenerateJWT(Context::Background());
    ASSERT_TRUE(tok) << tok.error().What();
    clock_.seconds += 601;
  }
  struct Case {
    int64_t age;  // of the refused token, in seconds
  } cases[] = {{1}, {0}};
  for (const auto& c : cases) {
    const size_t fetches = TokenCalls();
    auto tok = p->GenerateJWT(Context::Background());
    ASSERT_TRUE(tok) << tok.error().What();
    ASSERT_EQ(TokenCalls(), fetches + 1) << "a token that has only just come";
    clock_.seconds += c.age;
    p->Refused(*tok);
    const size_t before = TokenCalls();
    auto fresh = p->GenerateJWT(Context::Background());
    ASSERT_TRUE(fresh) << "age " << c.age << ": " << fresh.error().What();
    EXPECT_NE(*fresh, *tok);
    EXPECT_EQ(TokenCalls(), before + 1);
    // Refused again at once: now it is a row, and the pause begins.
    p->Refused(*fresh);
    auto paused = p->GenerateJWT(Context::Background());
    EXPECT_FALSE(paused) << "age " << c.age;
    clock_.seconds += 120;
  }
}

TEST_F(ProviderTest, ConcurrentCallersShareOneFetch) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> arrived{0};
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, [&](http::ResponseWriter& w, http::Request&) {
    arrived++;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return release; });
    fakes::WriteAnswer(w, fakes::Answer::Json(R"({"access_token":"shared","expires_in":600})"));
  });
  auto p = Make();
  auto first = std::async(std::launch::async, [&] { return p->GenerateJWT(Context::Background()); });
  for (int i = 0; i < 1000 && arrived == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(arrived, 1);
  auto second = std::async(std::launch::async, [&] { return p->GenerateJWT(Context::Background()); });

  // A caller whose context ends while the fetch runs stops waiting.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 50ms);
  auto third = p->GenerateJWT(ctx);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(context::DeadlineExceeded()));
  cancel();

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "shared");
  EXPECT_EQ(*b, "shared");
  EXPECT_EQ(TokenCalls(), 1u);
}

// A retry series around a cloud that refuses every token: an attempt that
// finds the token paused waits for the pause's end within its deadline and then
// sends, so every attempt (and every warning) is a request that went out, and
// none is spent failing at once on the pause. The waits here are a hundredth of
// the real ones.
TEST_F(ProviderTest, AnAttemptThatFindsTheTokenPausedWaitsForTheEndOfThePause) {
  int issued = 0;
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, [&](http::ResponseWriter& w, http::Request&) {
    ++issued;
    fakes::WriteAnswer(w, fakes::Answer::Json(R"({"access_token":"tok-)" + std::to_string(issued) +
                                              R"(","expires_in":3600})"));
  });
  auto p = Make(std::make_shared<AnswerPause>(5ms, 200ms), true);
  int sent = 0;
  auto attempt = [&](const Context& ctx) -> errors::Result<void> {
    auto tok = p->GenerateJWT(ctx);
    if (!tok) return errors::Fail(tok.error());
    ++sent;
    p->Refused(*tok);  // the service's 401
    return errors::Fail(errors::Error::New("unauthorized: token refused"));
  };
  logger::Capture cap(logger::Level::Warn);
  // Ten retries 10 ms apart, each attempt with 2 s (far past the 200 ms cap).
  const utils::RetryConfig cfg{10, 10ms, {"any"}, 2s};
  auto r = utils::DoWithRetry(Context::Background(), attempt, cfg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("unauthorized: token refused"), std::string::npos) << r.error().What();
  size_t warnings = 0;
  for (const auto& l : cap.Lines()) {
    if (l.find("request failed, retrying") == std::string::npos) continue;
    ++warnings;
    EXPECT_EQ(l.find("refused the last access token"), std::string::npos) << l;
  }
  EXPECT_EQ(sent, 11);
  EXPECT_EQ(warnings, 11u) << cap.Text();
  EXPECT_EQ(TokenCalls(), 11u);
}

// The wait for the pause keeps to the call's context: a deadline that comes
// first fails the call then (with the pause's error), a cancel at once (with
// the context's), and a call without a deadline is answered at once.
TEST_F(ProviderTest, TheWaitForThePauseEndsWithTheCallersContext) {
  cloud_.On("POST", fakes::cloud_paths::kAccessToken, [&](http::ResponseWriter& w, http::Request&) {
    fakes::WriteAnswer(w, fakes::Answer::Json(R"({"access_token":"tok","expires_in":3600})"));
  });
  auto pause = std::make_shared<AnswerPause>(30s, 30s);
  auto p = Make(pause, true);
  auto tok = p->GenerateJWT(Context::Background());
  ASSERT_TRUE(tok);
  p->Refused(*tok);
  tok = p->GenerateJWT(Context::Background());
  ASSERT_TRUE(tok);
  p->Refused(*tok);  // a row: paused for 30 s
  const size_t calls = TokenCalls();
  const std::string pausedText = "failed to fetch jwt from token provider error: the cloud refused the last access token";

  auto none = p->GenerateJWT(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), pausedText);

  const auto start = std::chrono::steady_clock::now();
  auto [short_ctx, cancel_short] = context::WithTimeout(Context::Background(), 100ms);
  auto late = p->GenerateJWT(short_ctx);
  cancel_short();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), pausedText);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "failed before its deadline";

  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 20s);
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return p->GenerateJWT(c); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "did not wait for the pause";
  cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(context::Canceled())) << cancelled.error().What();
  EXPECT_EQ(TokenCalls(), calls);
}

TEST(TokenProvider, AddressAndAuthorizationValue) {
  auto p = NewProvider("https://proxy.example:8443/api/x?region=eu", "/x", "guid-7");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Host(), "https://proxy.example:8443/v3/proxy/v2/device/identities/guid-7/jwt?region=eu");
  auto bad = NewProvider("https://proxy\n.example/", "/x", "g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What().rfind("failed to parse token provider host error: ", 0), 0u) << bad.error().What();

  EXPECT_EQ(VelAuthorization("A\nB\n"), "Vel A\\nB\\n");
  EXPECT_EQ(VelAuthorization(""), "Vel ");
  EXPECT_TRUE(Token{}.Expired(Clock::now()));
  EXPECT_TRUE(Token{}.Expired(Clock::time_point{}));
}

}  // namespace
}  // namespace vexo::auth
