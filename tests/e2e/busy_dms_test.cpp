// The real agent against a DMS that is busy at start-up: its capability and
// channel routes answer "503 Retry-After: 60". Start-up is held no longer than
// its own DMS series (about two minutes at most) and goes on without the
// channels; the DMS is asked again no sooner than its Retry-After; once it
// answers, the channels arrive in the background and the health job reports on
// them.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/agent_env.h"
#include "tests/e2e/process.h"
#include "tests/fakes/cloud_dms.h"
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
  void StartAgent() {
    auto env = AgentEnv(*doubles_, wd_.path(), 0, kInitialPassword);
    for (auto& [k, v] : VideoManagerAt(vm_)) env[k] = v;
    env["HEALTH_STATUS_UPDATE_PERIOD"] = "1s";
    env["HEALTH_STATUS_SEND_PERIOD"] = "1s";
    agent_ = std::make_unique<Child>(kBinary, std::vector<std::string>{"server"}, env, wd_.path(), 022);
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

}  // namespace
}  // namespace vexo::e2e
