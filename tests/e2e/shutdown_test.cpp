// The real agent's stop, online, when the name servers it was given go silent:
// the agent runs in a private mount namespace whose resolv.conf names the name
// server double (with the long time-outs some networks hand out), the cloud's
// tunnel host is a name only that double knows, and the tunnels' connections are
// cut so that their redials wait on lookups that never end.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/agent_env.h"
#include "tests/e2e/process.h"
#include "tests/fakes/name_server.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kBinary = VEXO_BINARY;
const std::string kInitialPassword = "e2e-initial-root-pw";
const std::string kListening = "listening on shutdown signals";
const std::string kTunnelHost = "cloud.test";
constexpr auto kShutdownBound = 15s;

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

TEST(Shutdown, AStopWithEveryLookupHangingEndsWithinTheBoundAndLooksNothingUpAgain) {
  fakes::NameServer ns({.answers = {{kTunnelHost, "127.0.0.1"}}});
  if (auto r = ns.Start(); !r) GTEST_SKIP() << "no name server double on port 53 here: " << r.error().What();
  support::TempDir wd;
  const fs::path resolv = wd / "resolv.conf";
  std::ofstream(resolv) << "nameserver " << ns.Addr() << "\noptions timeout:30 attempts:5\n";
  auto ns_argv = InPrivateResolver(resolv);
  if (ns_argv.empty()) GTEST_SKIP() << "no private mount namespace here (unshare --mount needs root)";

  fakes::OnboardingDoubles::Options o;
  o.initial_password = kInitialPassword;
  o.tunnel_host = kTunnelHost;
  fakes::OnboardingDoubles doubles(o);
  ASSERT_TRUE(doubles.Start());
  for (const char* d : {"localdata", "flash", "sd"}) fs::create_directories(wd / d);
  auto env = AgentEnv(doubles, wd.path(), 0, kInitialPassword);
  ns_argv.push_back(kBinary);
  ns_argv.push_back("server");
  Child agent("/usr/bin/unshare", ns_argv, env, wd.path());
  ASSERT_TRUE(agent.WaitForOutput(kListening, kOnlineLimit)) << agent.Out() << agent.Err();
  // The cloud tunnel came up through a name the double answered.
  const std::string cloudTunnel = "/api/v3/vexo/" + o.device_id;
  for (int i = 0; i < 1000 && !testing::Value(doubles.TunnelTargets(), testing::Contains(cloudTunnel)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_THAT(doubles.TunnelTargets(), testing::Contains(cloudTunnel));
  ASSERT_GT(ns.Queries().size(), 0u);

  // The name server goes silent and the tunnels' connections are cut: their
  // redials wait on lookups.
  ns.SetMode(fakes::NameServer::Mode::Silent);
  const auto cut = Clock::now();
  for (const auto& peer : doubles.TunnelPeers()) peer->Close();
  for (int i = 0; i < 1000 && ns.QueriesSince(cut) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(ns.QueriesSince(cut), 0u) << "a redial asks the name server";
  std::this_thread::sleep_for(500ms);

  const auto signalled = Clock::now();
  agent.Signal(SIGTERM);
  ProcessResult r = agent.Wait(kShutdownBound + 20s);
  const auto took = Clock::now() - signalled;
  ASSERT_FALSE(r.timed_out) << "still running 35 s after the signal\n" << r.out;
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_LT(took, kShutdownBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_THAT(r.out, HasSubstr("server shutdown complete"));
  // Nothing looked a name up once the stop had begun (a moment's grace for the
  // packets of a lookup that began just before).
  EXPECT_EQ(ns.QueriesSince(signalled + 100ms), 0u);
  std::cerr << "exit status " << r.status << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
}  // namespace vexo::e2e
