// The real agent, online against the doubles: requests the cloud sends down the
// main tunnel get one answer frame each from the tunnel routes, the channel
// health reaches the gateway's health-status route, a camera that stops
// answering never costs the cloud its tunnel, a camera event stream that
// stalls is replaced, and a settings write whose link drops never leaves a
// channel without its recording rule.
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/httpwire/httpwire.h"
#include "tests/e2e/agent_env.h"
#include "tests/e2e/process.h"
#include "tests/e2e/tunnel_client.h"
#include "tests/fakes/events/camera_events.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kBinary = VEXO_BINARY;
const std::string kInitialPassword = "e2e-initial-root-pw";
const std::string kListening = "listening on shutdown signals";

// The folders an agent works in: its local data, flash and SD card.
void MakeAgentFolders(const support::TempDir& wd) {
  for (const char* d : {"localdata", "flash", "sd"}) fs::create_directories(wd / d);
}

TEST(DeviceAPI, TunnelRoutesAnswerOneFrameEachAndHealthReachesTheGateway) {
  fakes::OnboardingDoubles::Options o;
  o.initial_password = kInitialPassword;
  fakes::OnboardingDoubles doubles(o);
  ASSERT_TRUE(doubles.Start());
  support::TempDir wd;
  MakeAgentFolders(wd);
  // The agent probes the video manager before each health report.
  fakes::VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());

  auto env = AgentEnv(doubles, wd.path(), 0, kInitialPassword);
  env.merge(VideoManagerAt(vm));
  env["HEALTH_STATUS_UPDATE_PERIOD"] = "200ms";
  env["HEALTH_STATUS_SEND_PERIOD"] = "200ms";
  Child agent(kBinary, {"server"}, env, wd.path(), 022);
  ASSERT_TRUE(agent.WaitForOutput(kListening, kOnlineLimit)) << agent.Out();

  int64_t id = 100;
  auto main = MainTunnel(doubles, id);
  ASSERT_NE(main, nullptr) << agent.Out();

  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"PUT", "/api/v1/settings", "", 405, ""},
      {"GET", "/api/v1/nowhere", "", 404, "404 page not found\n"},
      {"POST", "/api/v1/settings", "{}", 400, R"({"message": "Bad Request empty/malformed body"})"},
      {"GET", "/api/v1/log-files/x/logs/../../../etc/passwd", "", 301, ""},
      {"GET", "/api/v1/log-files/x/logs/none.log", "", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = Ask(*main, ++id, c.method, c.target, c.body);
    EXPECT_EQ(a.id, id) << "an earlier request had more than one frame";
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  auto last = Ask(*main, ++id, "GET", "/api/v1/log-files");
  EXPECT_EQ(last.id, id);

  // The cloud's one channel is the camera's first image source, which has a
  // recording configuration from the capabilities manager's first read: the job
  // starts.
  ASSERT_TRUE(agent.WaitForOutput("health check job started", 30s)) << agent.Out();
  EXPECT_THAT(agent.Out(), ::testing::Not(HasSubstr("health check exiting")));
  ASSERT_TRUE(doubles.HealthStatus().WaitFor(2, 30s)) << agent.Out();
  auto report = doubles.HealthStatus().Reports().front();
  EXPECT_THAT(report.authorization, ::testing::StartsWith("Bearer "));
  ASSERT_TRUE(report.batch.is_array()) << report.body;
  ASSERT_FALSE(report.batch.empty());
  for (const auto& e : report.batch) {
    EXPECT_EQ(e.value("type", ""), "channel");
    EXPECT_EQ(e.value("id", ""), e.value("parent_id", "-"));
    EXPECT_TRUE(e["health_status"].is_string()) << e.dump();
  }
  EXPECT_GE(vm.HealthChecks(), 1u);

  agent.Signal(SIGTERM);
  auto r = agent.Wait(15s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("health check job stopped"));
}

// A camera whose SD-card API stops answering holds every tunnel worker with
// statistics requests; the tunnel still reads the cloud's pongs, so it stays up
// through several keep-alive rounds, and the capability snapshot is answered
// from memory all the while. VEXO_E2E_HANG_SECONDS sets how long the camera
// hangs (40 s by default: more than two ping rounds).
TEST(DeviceAPI, ACameraThatHangsNeverCostsTheTunnel) {
  fakes::OnboardingDoubles::Options o;
  o.initial_password = kInitialPassword;
  fakes::OnboardingDoubles doubles(o);
  ASSERT_TRUE(doubles.Start());
  support::TempDir wd;
  MakeAgentFolders(wd);
  fakes::VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  auto env = AgentEnv(doubles, wd.path(), 0, kInitialPassword);
  env.merge(VideoManagerAt(vm));
  Child agent(kBinary, {"server"}, env, wd.path(), 022);
  ASSERT_TRUE(agent.WaitForOutput(kListening, kOnlineLimit)) << agent.Out();
  int64_t id = 100;
  auto main = MainTunnel(doubles, id);
  ASSERT_NE(main, nullptr) << agent.Out();
  ASSERT_EQ(Ask(*main, ++id, "GET", "/api/v1/capabilities").status, 200);
  const size_t tunnels = doubles.TunnelTargets().size();

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int hung = 0;
  doubles.Camera().On("GET", "axis-cgi/disks/list.cgi", [&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    ++hung;
    cv.wait_for(lock, 300s, [&] { return released; });
    w.WriteHeader(503);
  });
  const auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };

  const char* secondsText = std::getenv("VEXO_E2E_HANG_SECONDS");
  const auto hang = std::chrono::seconds(secondsText ? std::atoi(secondsText) : 40);
  const auto until = std::chrono::steady_clock::now() + hang;
  const std::string stats = "/api/v1/stats?channel_id=8d4b2c1e-0f3a-4b5c-9d6e-1a2b3c4d5e6f";
  int snapshots = 0, sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    // More statistics requests than there are workers, then a quiet cloud for
    // longer than the ping interval: the agent pings, and must read the pong.
    for (int i = 0; i < 8; ++i, ++sent) ASSERT_TRUE(SendRequest(*main, ++id, "GET", stats));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        20s, std::max<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(), 1s)));
    const int64_t want = ++id;
    ASSERT_TRUE(SendRequest(*main, want, "GET", "/api/v1/capabilities"));
    // Answers to earlier statistics requests may come first.
    const bool answered = AwaitAnswer(*main, want, 5s).status == 200;
    ASSERT_TRUE(answered) << "the capability snapshot waited on the camera\n" << agent.Out();
    ++snapshots;
  }
  release();
  {
    std::lock_guard lock(mu);
    EXPECT_GT(hung, 0) << "the statistics requests never reached the camera";
  }
  EXPECT_THAT(agent.Out(), ::testing::Not(HasSubstr("No websocket pong response")));
  EXPECT_EQ(doubles.TunnelTargets().size(), tunnels) << "a tunnel was dialled again\n" << agent.Out();
  EXPECT_GT(main->PingsReceived(), 0);
  std::printf("camera hung %llds: %d snapshots answered, %d statistics requests sent, %d pings answered, %zu tunnel dials\n",
              static_cast<long long>(hang.count()), snapshots, sent, main->PingsReceived(),
              doubles.TunnelTargets().size() - tunnels);

  agent.Signal(SIGTERM);
  auto r = agent.Wait(15s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
}

// The camera's event connections hang mid-message with their sockets open: the
// head of a 200,000-byte frame and 10 bytes of it, then nothing, or one byte
// every 2 s. Both of the agent's streams (address changes and recordings) are
// replaced within 90 s, at the agent's own stall time-out, and events flow again.
TEST(DeviceAPI, AStalledCameraEventStreamIsReplaced) {
  fakes::OnboardingDoubles::Options o;
  o.initial_password = kInitialPassword;
  fakes::OnboardingDoubles doubles(o);
  ASSERT_TRUE(doubles.Start());
  fakes::CameraEvents events(doubles.Camera());
  ASSERT_TRUE(events.Start());
  support::TempDir wd;
  MakeAgentFolders(wd);
  fakes::VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  auto env = AgentEnv(doubles, wd.path(), 0, kInitialPassword);
  env.merge(VideoManagerAt(vm));
  env["DEVICE_URL"] = events.URL();
  env["VAPIX_BASE_URL_DYNAMIC_USER"] = events.URL();
  Child agent(kBinary, {"server"}, env, wd.path(), 022);
  ASSERT_TRUE(agent.WaitForOutput(kListening, kOnlineLimit)) << agent.Out();
  ASSERT_TRUE(events.WaitForSubscriptions(2, 60s)) << agent.Out();

  struct Case {
    const char* name;
    std::chrono::milliseconds trickle;
  };
  const Case cases[] = {{"nothing after the frame's first bytes", 0ms}, {"a byte every 2 s", 2000ms}};
  int pushed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t subs = events.Subscriptions().size();
    const size_t hung = events.Hung();
    const auto from = std::chrono::steady_clock::now();
    events.Hang(c.trickle);
    ASSERT_TRUE(events.WaitForSubscriptions(subs + 2, 100s)) << agent.Out();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    EXPECT_EQ(events.Hung(), hung + 2);
    EXPECT_LE(took, 90s);
    std::printf("%s: both event streams replaced %.1f s after the stall\n", c.name, took.count() / 1000.0);
    std::fflush(stdout);
    // The new connections carry events.
    const std::string address = "192.0.2." + std::to_string(10 + pushed++);
    EXPECT_GE(events.Push(fakes::CameraEvents::Notification("tns1:Device/tnsaxis:Network/AddressAdded",
                                                             {{"interface", "eth0"}}, {{"address", address}})),
              1u);
    EXPECT_TRUE(agent.WaitForOutput(address, 20s)) << agent.Out();
  }
  EXPECT_THAT(agent.Out(), HasSubstr("i/o timeout"));

  agent.Signal(SIGTERM);
  auto r = agent.Wait(15s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
}

// A settings write that restarts a channel's recording: the camera removes the
// channel's rule and holds its answer, and the write's tunnel link drops
// meanwhile. The agent still takes the camera's answer and adds the rule
// again, within 2 s of the drop, not at the device checker's next pass (18 s
// or more after its first one, which made the rules); and it keeps the new
// rule's id, which the next write's restart removes.
TEST(DeviceAPI, ARecordingRuleWhoseRemovalWasInFlightWhenTheLinkDroppedIsBack) {
  using fakes::CameraActions;
  fakes::OnboardingDoubles::Options o;
  o.initial_password = kInitialPassword;
  fakes::OnboardingDoubles doubles(o);
  ASSERT_TRUE(doubles.Start());
  support::TempDir wd;
  MakeAgentFolders(wd);
  fakes::VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  auto env = AgentEnv(doubles, wd.path(), 0, kInitialPassword);
  env.merge(VideoManagerAt(vm));
  env["DEVICE_CHECKER_FREQUENCY"] = "20";
  Child agent(kBinary, {"server"}, env, wd.path(), 022);
  ASSERT_TRUE(agent.WaitForOutput(kListening, kOnlineLimit)) << agent.Out();
  int64_t id = 100;
  auto main = MainTunnel(doubles, id);
  ASSERT_NE(main, nullptr) << agent.Out();

  CameraActions& actions = doubles.Settings().actions;
  const std::string rule = "VELMORA-RECORD-always";  // the first image source's, the cloud's channel below
  const auto ruleOnCamera = [&]() -> std::optional<std::string> {
    for (const auto& r : actions.Rules()) {
      if (r.name == rule) return r.id;
    }
    return std::nullopt;
  };
  // The device checker's first pass makes the rules.
  ASSERT_TRUE(support::Eventually([&] { return ruleOnCamera().has_value(); }, 90s)) << agent.Out();
  const std::string write =
      R"({"channels":[{"id":"8d4b2c1e-0f3a-4b5c-9d6e-1a2b3c4d5e6f","name":"I0","capabilities":{"recording_fps":{"set_value":"15"}}}]})";

  struct Released {
    CameraActions& actions;
    ~Released() { actions.Release(CameraActions::kRemoveRule); }
  } released{actions};
  actions.Hold(CameraActions::kRemoveRule);
  const size_t peers = doubles.TunnelPeers().size();
  ASSERT_TRUE(SendRequest(*main, ++id, "POST", "/api/v1/settings", write));
  ASSERT_TRUE(actions.WaitHeld(CameraActions::kRemoveRule, 1, 60s)) << agent.Out();
  ASSERT_FALSE(ruleOnCamera()) << "the camera did not carry the removal out";
  main->Close();
  const auto dropped = std::chrono::steady_clock::now();
  // The agent ends a link's requests before it dials again.
  ASSERT_TRUE(support::Eventually([&] { return doubles.TunnelPeers().size() > peers; }, 30s)) << agent.Out();
  actions.Release(CameraActions::kRemoveRule);
  ASSERT_TRUE(support::Eventually([&] { return ruleOnCamera().has_value(); }, 30s)) << agent.Out();
  const auto back = std::chrono::steady_clock::now() - dropped;
  EXPECT_LE(back, 2s) << "the rule came back only with the device checker";
  std::printf("the recording rule was back %.2f s after the link dropped\n",
              std::chrono::duration<double>(back).count());
  std::fflush(stdout);

  // The next write restarts the channel's recording through the rule it made.
  const std::string again = *ruleOnCamera();
  main = MainTunnel(doubles, id);
  ASSERT_NE(main, nullptr) << agent.Out();
  (void)Ask(*main, ++id, "POST", "/api/v1/settings", write, {}, 60s);
  EXPECT_THAT(actions.Operations(), ::testing::Contains("RemoveActionRule " + again)) << agent.Out();

  agent.Signal(SIGTERM);
  auto r = agent.Wait(15s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
}

}  // namespace
}  // namespace vexo::e2e
