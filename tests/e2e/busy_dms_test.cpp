// The real agent against a DMS that is busy at start-up: its capability and
// channel routes answer "503 Retry-After: 60". Start-up is held no longer than
// its own DMS series (about two minutes at most) and goes on without the
// channels; the DMS is asked again no sooner than its Retry-After; once it
// answers, the channels arrive in the background and the health job reports on
// them, and the manifest requests ask for them from the next check on. A channel
// list the DMS refuses for good is not asked for again.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/agent_env.h"
#include "tests/e2e/process.h"
#include "tests/fakes/cloud_dms.h"
#include "tests/fakes/manifest_routes.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"
#include "tests/fakes/scripted.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/temp_dir.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Route = fakes::DMSDouble::Route;

const std::string kBinary = VEXO_BINARY;
const std::string kInitialPassword = "e2e-initial-root-pw";
const std::string kOnline = "device is online";

// The Part's worst case of start-up's DMS series: the capability publish's 11
// attempts of 10 s, 1 s apart, and the channel list's 6 of 5 s.
constexpr auto kSeriesWorstCase = 120s;
// The Retry-After the busy DMS sends, and what the agent is allowed to come
// short of it (the double and the agent read one steady clock).
constexpr auto kRetryAfter = 60s;
constexpr auto kSlack = 100ms;

// Seconds from `from` of each time, for failure messages.
std::string Seconds(const std::vector<Clock::time_point>& at, Clock::time_point from) {
  std::string out;
  for (auto t : at) {
    out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - from).count() / 1000.0) + " ";
  }
  return out;
}

class BusyDMS : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::OnboardingDoubles::Options o;
    o.initial_password = kInitialPassword;
    doubles_ = std::make_unique<fakes::OnboardingDoubles>(o);
    ASSERT_TRUE(doubles_->Start());
    ASSERT_TRUE(vm_.Start());
    for (const char* d : {"localdata", "flash", "sd"}) fs::create_directories(fs::path(wd_.path()) / d);
  }
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      (void)agent_->Wait(20s);
    }
  }
  void StartAgent(const std::map<std::string, std::string>& extra = {}) {
    auto env = AgentEnv(*doubles_, wd_.path(), 0, kInitialPassword);
    for (auto& [k, v] : VideoManagerAt(vm_)) env[k] = v;
    env["HEALTH_STATUS_UPDATE_PERIOD"] = "1s";
    env["HEALTH_STATUS_SEND_PERIOD"] = "1s";
    for (const auto& [k, v] : extra) env[k] = v;
    agent_ = std::make_unique<Child>(kBinary, std::vector<std::string>{"server"}, env, wd_.path(), 022);
  }

  // The query of each newer manifest request so far, in order of arrival.
  std::vector<std::string> ManifestQueries() {
    std::vector<std::string> out;
    for (const auto& r : doubles_->Cloud().Log().All()) {
      const std::string prefix = "/api/v3/devices/", suffix = "/manifest";
      if (r.method == "GET" && r.path.rfind(prefix, 0) == 0 && r.path.size() > prefix.size() + suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(r.raw_query);
      }
    }
    return out;
  }

  support::TempDir wd_{"vexo-e2e-busy-dms"};
  std::unique_ptr<fakes::OnboardingDoubles> doubles_;
  fakes::VideoManagerDouble vm_;
  std::unique_ptr<Child> agent_;
};

TEST_F(BusyDMS, ABusyDMSAtStartUpHoldsNoStartUpAndItsChannelsComeInTheBackground) {
  fakes::DMSDouble& dms = doubles_->DMS();
  auto busy = fakes::Answer::Json(R"({"error":"busy"})", 503);
  busy.header.Set("Retry-After", std::to_string(kRetryAfter.count()));
  dms.ScriptCapabilities(busy);
  dms.ScriptChannels(busy);

  const auto started = Clock::now();
  StartAgent();
  ASSERT_TRUE(agent_->WaitForOutput(kOnline, kSeriesWorstCase)) << "start-up was held by the busy DMS";
  const auto online = Clock::now() - started;
  ASSERT_GE(dms.Times(Route::Capabilities).size(), 1u);
  ASSERT_GE(dms.Times(Route::Channels).size(), 1u);
  EXPECT_NE(agent_->Out().find("channel configuration and health check will not be initialized"), std::string::npos);

  // The DMS recovers: the next requests of both routes come after the
  // Retry-After, and the channels reach the health job then.
  const auto recovered = Clock::now();
  dms.ScriptCapabilities(std::nullopt);
  dms.ScriptChannels(std::nullopt);
  ASSERT_TRUE(dms.WaitFor(Route::Channels, dms.Times(Route::Channels).size() + 1, kRetryAfter + kOnlineLimit))
      << agent_->Out();
  ASSERT_TRUE(agent_->WaitForOutput("health check job started", 30s)) << agent_->Out();
  ASSERT_TRUE(doubles_->HealthStatus().WaitFor(1, 30s)) << agent_->Out();
  ASSERT_TRUE(dms.WaitFor(Route::Capabilities, 2, 30s)) << agent_->Out();

  // Each request the busy DMS answered was followed by the next no sooner
  // than the Retry-After.
  for (Route route : {Route::Capabilities, Route::Channels}) {
    SCOPED_TRACE(route == Route::Capabilities ? "capabilities" : "channels");
    const auto at = dms.Times(route);
    ASSERT_GE(at.size(), 2u);
    for (size_t i = 1; i < at.size() && at[i - 1] < recovered; ++i) {
      EXPECT_GE(at[i] - at[i - 1], kRetryAfter - kSlack) << Seconds(at, started);
    }
  }
  std::printf("online after %.1f s with the DMS busy (Retry-After %lld); capability posts at %s; channel requests at %s\n",
              std::chrono::duration<double>(online).count(), static_cast<long long>(kRetryAfter.count()),
              Seconds(dms.Times(Route::Capabilities), started).c_str(),
              Seconds(dms.Times(Route::Channels), started).c_str());
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// How many times text occurs in out.
size_t Occurrences(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

// Two channels, and a manifest that wants no app (each check asks the newer
// route once and nothing else).
const std::string kTwoChannels =
    R"({"chA":{"on_device_id":"I0","metadata_channel_id":"m-a"},"chB":{"on_device_id":"I1","metadata_channel_id":"m-b"}})";
const std::string kNoApps = "device:\n  acap-pull-secret: \"\"\n  hash: \"h-none\"\n  acap-yaml:\n    applications: {}\n";
// The longest wait of the background channel fetch before its next try (the
// first wait is 10 s, doubling to a minute), with room for a slow machine.
constexpr auto kBackgroundTry = 90s;

// The channels that a busy DMS gives only after start-up reach the manifest
// requests: from the check after their arrival on, every newer manifest
// request names them, as a start with the channels at hand does.
TEST_F(BusyDMS, ChannelsThatComeInTheBackgroundReachTheManifestRequests) {
  fakes::ManifestRoutes routes(doubles_->Cloud());
  routes.SetManifest(kNoApps, "\"m-none\"");
  fakes::DMSDouble& dms = doubles_->DMS();
  dms.SetChannels(kTwoChannels);
  // Longer than the series' 1 s pause: start-up asks once and goes on.
  auto busy = fakes::Answer::Json(R"({"error":"busy"})", 503);
  busy.header.Set("Retry-After", "2");
  dms.ScriptChannels(busy);

  StartAgent({{"ENV", "test"}, {"ORCHESTRATOR_FREQUENCY", "1"}});
  ASSERT_TRUE(agent_->WaitForOutput(kOnline, kOnlineLimit)) << agent_->Out();
  EXPECT_NE(agent_->Out().find("channel configuration and health check will not be initialized"), std::string::npos);
  // The checks without the channels ask for none.
  ASSERT_TRUE(WaitUntil([&] { return !ManifestQueries().empty(); }, 30s)) << agent_->Out();
  EXPECT_EQ(ManifestQueries().front(), "");

  dms.ScriptChannels(std::nullopt);
  ASSERT_TRUE(agent_->WaitForOutput("channels read from DMS after an earlier failure", kBackgroundTry))
      << agent_->Out();
  // The request under way as the list came may have gone without them; the
  // next check's names both, and so does every later one.
  const size_t before = ManifestQueries().size();
  ASSERT_TRUE(WaitUntil([&] { return ManifestQueries().size() >= before + 3; }, 30s)) << agent_->Out();
  const auto queries = ManifestQueries();
  for (size_t i = before + 1; i < queries.size(); ++i) EXPECT_EQ(queries[i], "channels=chA%2CchB") << i;
}

// A channel route that refuses for good (404) is asked no more after
// start-up's series: one error line says so, and no further request comes in
// a window that the background fetch's first two tries would fall in (10 s,
// then 20 s more). With VEXO_E2E_REFUSED_FIGURE_SECONDS set (300 for the
// figure of requests in 5 minutes), the test then waits until that long after
// the agent's start and prints how many requests came by then.
TEST_F(BusyDMS, AChannelListRefusedForGoodIsNotAskedForAgain) {
  constexpr auto kWatch = 40s;
  std::chrono::seconds figure{0};
  if (const char* v = std::getenv("VEXO_E2E_REFUSED_FIGURE_SECONDS"); v != nullptr && std::atoi(v) > 0) {
    figure = std::chrono::seconds(std::atoi(v));
  }
  const std::string refused = "the DMS refused the channel list, not asking for it again until the next start";
  fakes::DMSDouble& dms = doubles_->DMS();
  dms.ScriptChannels(fakes::Answer::Json(R"({"error":"not found"})", 404));

  const auto started = Clock::now();
  StartAgent();
  ASSERT_TRUE(agent_->WaitForOutput(kOnline, kOnlineLimit)) << agent_->Out();
  // Start-up's series is over by then.
  const size_t atOnline = dms.Times(Route::Channels).size();
  EXPECT_GE(atOnline, 1u);

  EXPECT_FALSE(dms.WaitFor(Route::Channels, atOnline + 1, kWatch))
      << "asked again at " << Seconds(dms.Times(Route::Channels), started) << "\n"
      << agent_->Out();
  const std::string out = agent_->Out();
  EXPECT_EQ(Occurrences(out, refused), 1u) << out;
  EXPECT_EQ(Occurrences(out, "\tfailed to get channels\t"), 0u) << "no background try: " << out;
  EXPECT_EQ(out.find("health check job started"), std::string::npos);
  if (figure > std::chrono::seconds(0)) std::this_thread::sleep_until(started + figure);
  std::printf("channel route answering 404: %zu requests in %.0f s from the agent's start (%zu by \"%s\")\n",
              dms.Times(Route::Channels).size(), std::chrono::duration<double>(Clock::now() - started).count(),
              atOnline, kOnline.c_str());
}

}  // namespace
}  // namespace vexo::e2e
