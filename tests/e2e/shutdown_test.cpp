// The real agent's stop, online, when the name servers it was given go silent:
// the agent runs in a private mount namespace whose resolv.conf names the name
// server double (with the long time-outs some networks hand out), the cloud's
// tunnel host is a name only that double knows, and the tunnels' connections are
// cut so that their redials wait on lookups that never end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/agent_env.h"
#include "tests/e2e/process.h"
#include "tests/fakes/name_server.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/raw_conn.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const std::string kBinary = VEXO_BINARY;
const std::string kInitialPassword = "e2e-initial-root-pw";
const std::string kListening = "listening on shutdown signals";
const std::string kTunnelHost = "cloud.test";
constexpr auto kShutdownBound = 15s;
// A hang guard for a stop that waits for its deadline: the deadline, the moment
// after it, and a loaded machine's slack.
constexpr auto kFailedStopBound = 20s;

// The arguments of unshare that run a command (appended) in a private mount
// namespace whose /etc/resolv.conf is resolv; empty when this machine makes no
// such namespace.
std::vector<std::string> InPrivateResolver(const fs::path& resolv) {
  const std::string script = "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"";
  std::vector<std::string> argv = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
                                   resolv.string()};
  auto probe = argv;
  probe.push_back("/bin/true");
  auto r = RunProcess("/usr/bin/unshare", probe, {}, fs::temp_directory_path(), 10s);
  if (!r.exited || r.status != 0) return {};
  return argv;
}

// An online agent whose tunnel host only the name server double knows, inside
// a private mount namespace with that double in its resolv.conf.
class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto r = ns_.Start(); !r) GTEST_SKIP() << "no name server double on port 53 here: " << r.error().What();
    const fs::path resolv = wd_ / "resolv.conf";
    std::ofstream(resolv) << "nameserver " << ns_.Addr() << "\noptions timeout:30 attempts:5\n";
    argv_ = InPrivateResolver(resolv);
    if (argv_.empty()) GTEST_SKIP() << "no private mount namespace here (unshare --mount needs root)";
    fakes::OnboardingDoubles::Options o;
    o.initial_password = kInitialPassword;
    o.tunnel_host = kTunnelHost;
    doubles_ = std::make_unique<fakes::OnboardingDoubles>(o);
    ASSERT_TRUE(doubles_->Start());
    ASSERT_TRUE(vm_.Start());
    for (const char* d : {"localdata", "flash", "sd"}) fs::create_directories(wd_ / d);
    argv_.push_back(kBinary);
    argv_.push_back("server");
    auto env = AgentEnv(*doubles_, wd_.path(), 0, kInitialPassword);
    env.merge(VideoManagerAt(vm_));
    agent_ = std::make_unique<Child>("/usr/bin/unshare", argv_, env, wd_.path());
    ASSERT_TRUE(agent_->WaitForOutput(kListening, kOnlineLimit)) << agent_->Out() << agent_->Err();
    // The cloud tunnel came up through a name the double answered.
    const std::string cloudTunnel = "/api/v3/vexo/" + o.device_id;
    for (int i = 0; i < 1000 && !testing::Value(doubles_->TunnelTargets(), testing::Contains(cloudTunnel)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_THAT(doubles_->TunnelTargets(), testing::Contains(cloudTunnel));
    ASSERT_GT(ns_.Queries().size(), 0u);
  }

  // Cuts the tunnels' connections: their redials ask the name server again.
  void CutTunnels() {
    const auto cut = Clock::now();
    for (const auto& peer : doubles_->TunnelPeers()) peer->Close();
    for (int i = 0; i < 1000 && ns_.QueriesSince(cut) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(ns_.QueriesSince(cut), 0u) << "a redial asks the name server";
  }

  // SIGTERM: exit status 0 within the bound, and no lookup once the stop began
  // (a moment's grace for the packets of a lookup that began just before).
  void StopsWithinTheBound() {
    const auto signalled = Clock::now();
    agent_->Signal(SIGTERM);
    ProcessResult r = agent_->Wait(kShutdownBound + 20s);
    const auto took = Clock::now() - signalled;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    ASSERT_FALSE(r.timed_out) << "still running 35 s after the signal\n" << r.out;
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_LT(took, kShutdownBound) << ms << " ms";
    EXPECT_THAT(r.out, HasSubstr("server shutdown complete"));
    EXPECT_EQ(ns_.QueriesSince(signalled + 100ms), 0u);
    std::cerr << "exit status " << r.status << " after " << ms << " ms\n";
  }

  fakes::NameServer ns_{{.addr = "", .answers = {{kTunnelHost, "127.0.0.1"}}}};
  support::TempDir wd_;
  std::vector<std::string> argv_;
  std::unique_ptr<fakes::OnboardingDoubles> doubles_;
  fakes::VideoManagerDouble vm_;  // the health job's probe, on a port of its own
  std::unique_ptr<Child> agent_;
};

TEST_F(Shutdown, AStopWithEveryLookupHangingEndsWithinTheBoundAndLooksNothingUpAgain) {
  ns_.SetMode(fakes::NameServer::Mode::Silent);
  CutTunnels();
  std::this_thread::sleep_for(500ms);
  StopsWithinTheBound();
}

// Answers later than the handshake's 10 s limit: the lookup may take as long as
// the resolver does (up to the tunnel's longest back-off wait) and the limit
// counts from the answer, so the cloud tunnel comes back through the late name.
TEST_F(Shutdown, NameAnswersLaterThanTheHandshakeLimitStillBringTheTunnelBack) {
  const std::string cloudTunnel = "/api/v3/vexo/" + fakes::OnboardingDoubles::Options{}.device_id;
  auto connections = [&] {
    const auto targets = doubles_->TunnelTargets();
    return std::count(targets.begin(), targets.end(), cloudTunnel);
  };
  const auto before = connections();
  ns_.SetMode(fakes::NameServer::Mode::Late, 12s);
  CutTunnels();
  // The late answer (12 s) and the handshake after it, with room for a slow machine.
  for (int i = 0; i < 6000 && connections() <= before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(connections(), before) << "the cloud tunnel did not come back\n" << agent_->Out();
  EXPECT_THAT(agent_->Out(), Not(HasSubstr("lookup " + kTunnelHost + ": i/o timeout")));
  StopsWithinTheBound();
}

// A stop step that runs out of the shutdown's time: a local diagnostics request
// whose lookup never ends keeps the local server's stop waiting until the
// deadline. The stop has failed: the process ends with the fatal line and
// status 1, not as an orderly stop.
TEST_F(Shutdown, AStopStepThatRunsOutOfItsTimeEndsTheProcessAsAFailedStop) {
  ns_.SetMode(fakes::NameServer::Mode::Silent);
  const int port = agent_->ListeningPort("HTTP server listening", 10s);
  ASSERT_NE(port, 0) << agent_->Out();
  const auto sent = Clock::now();
  support::RawConn held("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(held.Connected());
  held.Send("POST /api/v1/diagnostics/dns HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  // The handler is under way: its lookup of the tunnel host reached the name server.
  for (int i = 0; i < 1000 && ns_.QueriesSince(sent) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(ns_.QueriesSince(sent), 0u) << agent_->Out();

  const auto signalled = Clock::now();
  agent_->Signal(SIGTERM);
  ProcessResult r = agent_->Wait(kFailedStopBound + 20s);
  const auto took = Clock::now() - signalled;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  ASSERT_FALSE(r.timed_out) << "still running 40 s after the signal\n" << r.out;
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("failed to shutdown server"));
  EXPECT_THAT(r.out, Not(HasSubstr("server shutdown complete")));
  EXPECT_LT(took, kFailedStopBound) << ms << " ms";
  std::cerr << "exit status " << r.status << " after " << ms << " ms\n";
  if (const auto at = r.out.find("failed to shutdown"); at != std::string::npos) {
    std::cerr << r.out.substr(at, r.out.find('\n', at) - at) << "\n";
  }
}

}  // namespace
}  // namespace vexo::e2e
