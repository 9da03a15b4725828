// The real agent against a cloud that is busy or refuses its tokens, counting
// what the doubles receive: a revoked token is replaced at once and a gateway
// that refuses every token gets fewer and fewer token requests; a token endpoint
// and a DMS that answer 429 or 503 are asked after a back-off, and never sooner
// than their Retry-After.
//
// The windows are short so the suite stays quick; E2E_PACING_WINDOW_SCALE (a
// whole number) lengthens every window by that factor for longer measurements.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/agent_env.h"
#include "tests/e2e/process.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/scripted.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/temp_dir.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBinary = VEXO_BINARY;
const std::string kInitialPassword = "e2e-initial-root-pw";
const std::string kListening = "listening on shutdown signals";

std::chrono::seconds Window(std::chrono::seconds base) {
  const char* v = std::getenv("E2E_PACING_WINDOW_SCALE");
  const int scale = v != nullptr ? std::atoi(v) : 1;
  return base * (scale > 0 ? scale : 1);
}

// The times in [from, from + window).
std::vector<Clock::time_point> Within(const std::vector<Clock::time_point>& all, Clock::time_point from,
                                      std::chrono::seconds window) {
  std::vector<Clock::time_point> out;
  for (auto t : all) {
    if (t >= from && t < from + window) out.push_back(t);
  }
  return out;
}

// The times as seconds from the first, for failure messages.
std::string Seconds(const std::vector<Clock::time_point>& at) {
  std::string out;
  for (auto t : at) {
    out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - at.front()).count() / 1000.0) +
           " ";
  }
  return out;
}

// The shortest gap between two times (a day when fewer than two).
std::chrono::milliseconds ShortestGap(const std::vector<Clock::time_point>& at) {
  std::chrono::milliseconds least = 24h;
  for (size_t i = 1; i < at.size(); ++i) {
    least = std::min(least, std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]));
  }
  return least;
}

// One busy answer (a status and a Retry-After) scripted at an endpoint; the
// most requests the agent may make there in a window of the base length, and
// the least gap between two.
struct Busy {
  int status;
  std::string retryAfter;
  size_t most;
  std::chrono::milliseconds gap;
};

class CloudPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vm_.Start());
    StartDoubles({});
    for (const char* d : {"localdata", "flash", "sd"}) fs::create_directories(fs::path(wd_.path()) / d);
  }
  void StartDoubles(fakes::OnboardingDoubles::Options o) {
    o.initial_password = kInitialPassword;
    doubles_.reset();
    doubles_ = std::make_unique<fakes::OnboardingDoubles>(o);
    ASSERT_TRUE(doubles_->Start());
  }
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      (void)agent_->Wait(20s);
    }
  }
  void StartAgent(std::map<std::string, std::string> extra = {}, std::string wd = "") {
    if (wd.empty()) wd = wd_.path();
    auto env = AgentEnv(*doubles_, wd, 0, kInitialPassword);
    env.merge(VideoManagerAt(vm_));  // a case's own video manager, in extra, comes after
    env["HEALTH_STATUS_UPDATE_PERIOD"] = "1s";
    env["HEALTH_STATUS_SEND_PERIOD"] = "1s";
    for (auto& [k, v] : extra) env[k] = v;
    agent_ = std::make_unique<Child>(kBinary, std::vector<std::string>{"server"}, env, wd, 022);
  }
  // Waits until the double has seen a first request of the kind; its time.
  std::optional<Clock::time_point> First(const std::function<std::vector<Clock::time_point>()>& times) {
    for (auto deadline = Clock::now() + kOnlineLimit; Clock::now() < deadline;) {
      auto t = times();
      if (!t.empty()) return t.front();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void ExpectPaced(const Busy& c, std::chrono::seconds base, const std::string& what,
                   const std::function<void(fakes::Answer)>& script,
                   const std::function<std::vector<Clock::time_point>()>& times);

  support::TempDir wd_{"vexo-e2e-pacing"};
  std::unique_ptr<fakes::OnboardingDoubles> doubles_;
  fakes::VideoManagerDouble vm_;  // the health job's probe, on a port of its own
  std::unique_ptr<Child> agent_;
};

// A gateway that revokes the tokens issued so far: the agent gets one new token
// within seconds and is refused no more. A gateway that refuses every token:
// the token requests thin out (the token back-off) instead of following the
// health reports' pace.
TEST_F(CloudPacing, RefusedTokensAreReplacedOnceAndARefusingGatewayIsNoTokenStorm) {
  // The health job asks the video manager before each report.
  fakes::VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  StartAgent(VideoManagerAt(vm));
  ASSERT_TRUE(agent_->WaitForOutput(kListening, kOnlineLimit)) << agent_->Out();
  ASSERT_TRUE(agent_->WaitForOutput("health check job started", 30s)) << agent_->Out();
  ASSERT_TRUE(doubles_->HealthStatus().WaitFor(2, 60s)) << agent_->Out();

  const auto refused = [&](Clock::time_point from, std::chrono::seconds window) {
    size_t n = 0;
    for (const auto& r : doubles_->HealthStatus().Reports()) n += r.status == 401 && r.at >= from && r.at < from + window;
    return n;
  };
  const auto reports = [&](Clock::time_point from) {
    size_t n = 0;
    for (const auto& r : doubles_->HealthStatus().Reports()) n += r.at >= from;
    return n;
  };

  // Revoked: a new token within a few seconds, then no more refusals.
  const int tokens = doubles_->TokensIssued();
  const auto revoked = Clock::now();
  doubles_->RevokeTokens();
  const auto window = Window(20s);
  std::this_thread::sleep_for(window);
  EXPECT_EQ(doubles_->TokensIssued(), tokens + 1) << doubles_->Summary();
  EXPECT_LE(refused(revoked, window), 2u) << doubles_->Summary();
  auto later = Within(doubles_->TokenRequestTimes(), revoked, window);
  ASSERT_FALSE(later.empty());
  EXPECT_LT(later.front() - revoked, 5s);
  EXPECT_GE(reports(revoked + 5s), 10u) << "the health reports go on with the new token";

  // Every token refused from now on.
  const auto refusing = Clock::now();
  doubles_->RevokeTokens(true);
  const auto long_window = Window(40s);
  std::this_thread::sleep_for(long_window);
  const auto asked = Within(doubles_->TokenRequestTimes(), refusing, long_window);
  // Once a second they would be 40; with the back-off 0.5, 1, 2 ... s about 7.
  EXPECT_LE(asked.size(), 9u) << Seconds(asked);
  EXPECT_GE(asked.size(), 3u) << Seconds(asked);
  EXPECT_LE(refused(refusing, long_window), asked.size() + 2) << doubles_->Summary();
  std::printf("tokens after a revocation: %zu requests, %zu refusals in %llds; refusing every token: %zu requests, "
              "%zu refusals in %llds\n",
              later.size(), refused(revoked, window), static_cast<long long>(window.count()), asked.size(),
              refused(refusing, long_window), static_cast<long long>(long_window.count()));
}

// Tokens live 30 s at the gateway. A wall clock stepped back a day under the
// running agent (NTP, a corrected date) changes nothing: the agent still asks
// for a new token as each one ends, and the gateway refuses next to nothing.
TEST_F(CloudPacing, AWallClockStepBackLeavesTheTokensLifetimeAlone) {
  fakes::OnboardingDoubles::Options o;
  o.token_lifetime_seconds = 30;
  StartDoubles(o);
  fakes::VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  const std::string offset = (fs::path(wd_.path()) / "wall-clock-offset").string();
  wd_.Write("wall-clock-offset", "0");
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The shim comes before the sanitizer's runtime in the preload order.
  auto env = VideoManagerAt(vm);
  env["LD_PRELOAD"] = WALL_CLOCK_SHIM;
  env["WALL_CLOCK_OFFSET_FILE"] = offset;
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  StartAgent(env);
  ASSERT_TRUE(agent_->WaitForOutput(kListening, kOnlineLimit)) << agent_->Out();
  ASSERT_TRUE(agent_->WaitForOutput("health check job started", 30s)) << agent_->Out();
  ASSERT_TRUE(doubles_->HealthStatus().WaitFor(2, 60s)) << agent_->Out();

  const auto stepped = Clock::now();
  wd_.Write("wall-clock-offset", std::to_string(-24 * 3600));
  const auto window = Window(60s);
  std::this_thread::sleep_for(window);
  const auto asked = Within(doubles_->TokenRequestTimes(), stepped, window);
  size_t refusals = 0, reports = 0;
  for (const auto& r : doubles_->HealthStatus().Reports()) {
    if (r.at < stepped || r.at >= stepped + window) continue;
    ++reports;
    refusals += r.status == 401;
  }
  // A new token about every 30 s; at most one refusal as each token ends (the
  // gateway's clock and the agent's differ by the answer's transit).
  EXPECT_GE(asked.size(), static_cast<size_t>(window / 30s) - 1) << Seconds(asked);
  EXPECT_LE(asked.size(), static_cast<size_t>(window / 30s) * 2 + 1) << Seconds(asked);
  EXPECT_LE(refusals, static_cast<size_t>(window / 30s) + 1);
  EXPECT_GE(reports, 20u);
  std::printf("after a one-day step back: %zu token requests, %zu refusals of %zu health reports in %llds\n",
              asked.size(), refusals, reports, static_cast<long long>(window.count()));
}

// Starts an agent against the endpoint answering as the case says (script sets
// the answer, times reads the requests' times), and checks its requests in the
// window from the first.
void CloudPacing::ExpectPaced(const Busy& c, std::chrono::seconds base, const std::string& what,
                              const std::function<void(fakes::Answer)>& script,
                              const std::function<std::vector<Clock::time_point>()>& times) {
  SCOPED_TRACE(what + " " + std::to_string(c.status) + " Retry-After " + c.retryAfter);
  if (agent_) {
    agent_->Signal(SIGTERM);
    (void)agent_->Wait(20s);
    agent_.reset();
  }
  auto answer = fakes::Answer::Json(R"({"error":"busy"})", c.status);
  if (!c.retryAfter.empty()) answer.header.Set("Retry-After", c.retryAfter);
  script(answer);
  const size_t before = times().size();
  StartAgent();
  auto first = First([&] {
    auto all = times();
    return std::vector<Clock::time_point>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                                          all.end());
  });
  ASSERT_TRUE(first) << agent_->Out();
  const auto window = Window(base);
  std::this_thread::sleep_for(window);
  const auto asked = Within(times(), *first, window);
  EXPECT_LE(asked.size(), c.most * static_cast<size_t>(window / base)) << Seconds(asked);
  EXPECT_GE(ShortestGap(asked), c.gap) << Seconds(asked);
  std::printf("%s %d%s: %zu requests in %llds: %s\n", what.c_str(), c.status,
              c.retryAfter.empty() ? "" : (" Retry-After " + c.retryAfter).c_str(), asked.size(),
              static_cast<long long>(window.count()), Seconds(asked).c_str());
}

// A busy token endpoint from the first token on: the agent's callers (the DMS
// post's attempts, a second apart) do not set the pace of the token requests;
// the back-off does, and a Retry-After is the least gap.
TEST_F(CloudPacing, ABusyTokenEndpointIsAskedAfterTheBackOffAndItsRetryAfter) {
  const Busy cases[] = {
      {429, "", 8, 400ms},
      {503, "", 8, 400ms},
      {503, "20", 3, 19900ms},
  };
  for (const auto& c : cases) {
    ExpectPaced(c, 30s, "token endpoint", [&](fakes::Answer a) { doubles_->ScriptToken(std::move(a)); },
                [&] { return doubles_->TokenRequestTimes(); });
  }
}

// A busy DMS: the post's attempts within a pass stay a second apart, but the
// passes after a failed one wait a growing back-off; with a Retry-After no two
// posts come closer than it.
TEST_F(CloudPacing, ABusyDMSIsPostedLessAndNeverBeforeItsRetryAfter) {
  // Posts in 40 s: they would be 40 at one a second.
  const Busy cases[] = {
      {429, "", 26, 900ms},
      {503, "", 26, 900ms},
      {503, "20", 3, 19900ms},
  };
  for (const auto& c : cases) {
    ExpectPaced(c, 40s, "DMS post", [&](fakes::Answer a) { doubles_->ScriptDMSPost(std::move(a)); },
                [&] { return doubles_->DMSPostTimes(); });
  }
}

// A cloud route answering every request with one busy answer, noting when each
// came; it comes before the doubles' own routes.
class BusyRoute {
 public:
  BusyRoute(fakes::CloudDouble& cloud, fakes::Answer answer, const std::vector<std::string>& routes)
      : answer_(std::move(answer)) {
    for (const auto& r : routes) {
      const size_t sp = r.find(' ');
      cloud.Mount(r.substr(0, sp), r.substr(sp + 1), [this](http::ResponseWriter& w, http::Request&) {
        {
          std::lock_guard lk(mu_);
          at_.push_back(Clock::now());
        }
        fakes::WriteAnswer(w, answer_);
      }, true);
    }
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lk(mu_);
    return at_;
  }

 private:
  const fakes::Answer answer_;
  std::mutex mu_;
  std::vector<Clock::time_point> at_;
};

// The onboarding steps and the manifest check against a cloud that answers them
// 503 with a Retry-After: no two requests of the step closer than it (without
// it they follow the start-up back-off, 0.5, 1, 2 ... s apart). The manifest
// check's newer route and the older one it falls back to count as one step: a
// busy newer route is not followed at once by the older one.
TEST_F(CloudPacing, BusyOnboardingStepsAndManifestChecksWaitForTheirRetryAfter) {
  struct Step {
    std::string what;
    std::vector<std::string> routes;
    std::map<std::string, std::string> env;
  } steps[] = {
      {"claim poll", {std::string("GET ") + fakes::cloud_paths::kClaimCheck}, {}},
      {"certificate request", {std::string("PUT ") + fakes::cloud_paths::kIdentity}, {}},
      {"manifest check",
       {std::string("GET ") + fakes::cloud_paths::kManifestV3, std::string("GET ") + fakes::cloud_paths::kManifestV2},
       {{"ORCHESTRATOR_FREQUENCY", "1"}}},
  };
  const auto base = Window(45s);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (agent_) {
      agent_->Signal(SIGTERM);
      (void)agent_->Wait(20s);
      agent_.reset();
    }
    // A device of its own each time: fresh doubles and working folder.
    StartDoubles({});
    support::TempDir wd{"vexo-e2e-busy"};
    for (const char* d : {"localdata", "flash", "sd"}) fs::create_directories(fs::path(wd.path()) / d);
    auto answer = fakes::Answer::Json(R"({"error":"busy"})", 503);
    answer.header.Set("Retry-After", "20");
    BusyRoute route(doubles_->Cloud(), answer, step.routes);
    StartAgent(step.env, wd.path());
    auto first = First([&] { return route.Times(); });
    ASSERT_TRUE(first) << agent_->Out();
    std::this_thread::sleep_for(base);
    const auto asked = Within(route.Times(), *first, base);
    EXPECT_GE(ShortestGap(asked), 19900ms) << Seconds(asked);
    EXPECT_GE(asked.size(), 2u) << "the step is tried again after the Retry-After: " << Seconds(asked);
    std::printf("%s 503 Retry-After 20: %zu requests in %llds: %s\n", step.what.c_str(), asked.size(),
                static_cast<long long>(base.count()), Seconds(asked).c_str());
    agent_->Signal(SIGTERM);
    (void)agent_->Wait(20s);
    agent_.reset();
  }
}

}  // namespace
}  // namespace vexo::e2e
