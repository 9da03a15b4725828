// The real agent, online against the doubles: requests the cloud sends down the
// main tunnel get one answer frame each from the tunnel routes, and the channel
// health reaches the gateway's health-status route.
#include <csignal>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/httpwire/httpwire.h"
#include "tests/e2e/agent_env.h"
#include "tests/e2e/process.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/loopback.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kBinary = VEXO_BINARY;
const std::string kInitialPassword = "e2e-initial-root-pw";
const std::string kListening = "listening on shutdown signals";

struct Answer {
  int64_t id = 0;
  int status = 0;
  std::string body;
};

Answer Ask(tunnel::Peer& peer, int64_t id, const std::string& method, const std::string& target,
           const std::string& body = "") {
  http::Request req;
  req.method = method;
  req.request_uri = target;
  req.host = "device";
  req.body = body;
  Answer a;
  if (!peer.Send(tunnel::MakeRequestFrame(id, req))) return a;
  auto m = peer.ReadMessage(10s);
  if (!m) return a;
  auto f = tunnel::SplitFrame(*m);
  if (!f) return a;
  auto header = nlohmann::json::parse(f->header, nullptr, false);
  if (header.is_object()) a.id = header.value("id", int64_t{0});
  auto r = httpwire::ParseResponse(f->payload);
  if (!r) return a;
  a.status = r->status_code;
  a.body = r->body;
  return a;
}

TEST(DeviceAPI, TunnelRoutesAnswerOneFrameEachAndHealthReachesTheGateway) {
  fakes::OnboardingDoubles::Options o;
  o.initial_password = kInitialPassword;
  fakes::OnboardingDoubles doubles(o);
  ASSERT_TRUE(doubles.Start());
  support::TempDir wd;
  fs::create_directories(wd / "localdata");
  fs::create_directories(wd / "flash");
  fs::create_directories(wd / "sd");
  // The agent probes the video manager on its fixed local port.
  fakes::VideoManagerDouble vm;
  const bool vmUp = static_cast<bool>(vm.Start("127.0.0.1:8010"));

  auto env = AgentEnv(doubles, wd.path(), 0, kInitialPassword);
  env["HEALTH_STATUS_UPDATE_PERIOD"] = "200ms";
  env["HEALTH_STATUS_SEND_PERIOD"] = "200ms";
  Child agent(kBinary, {"server"}, env, wd.path(), 022);
  ASSERT_TRUE(agent.WaitForOutput(kListening, 60s)) << agent.Out();

  // The main tunnel is the one whose log-file route answers.
  std::shared_ptr<tunnel::Peer> main;
  int64_t id = 100;
  for (const auto& p : doubles.TunnelPeers()) {
    auto a = Ask(*p, ++id, "GET", "/api/v1/log-files");
    if (a.status == 200 && a.body.rfind("{\"files\":", 0) == 0) main = p;
  }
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
  if (vmUp) {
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
  }

  agent.Signal(SIGTERM);
  auto r = agent.Wait(15s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("health check job stopped"));
}

}  // namespace
}  // namespace vexo::e2e
