// The real agent, online, while a person runs the local name diagnostic and every
// cloud name it asks for goes silent. The test runs in a mount namespace of its
// own (root only; skipped elsewhere) in which /etc/resolv.conf names the name
// server double, with 5 s a try and 2 tries (a lookup of a silent name takes
// 10 s), and the card is a folder mounted on the agent's DISK_LOCATION. The
// registry is reached through a name the double knows; the saved cloud
// addresses, which the diagnostic reads anew at each call, name five hosts that
// nothing answers. So a diagnostic looks up six silent names, as on a camera
// whose name server has gone, while the health reports (to the gateway's
// address) and the card's set-up go on beside it.
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/agent_env.h"
#include "tests/e2e/card_mount.h"
#include "tests/e2e/process.h"
#include "tests/fakes/name_server.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/raw_conn.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The agent under test: the one built beside this test, or another one named by
// VEXO_E2E_AGENT (an older build, for figures before and after a change).
std::string Agent() {
  const char* other = std::getenv("VEXO_E2E_AGENT");
  return other != nullptr && *other != '\0' ? other : VEXO_BINARY;
}

const std::string kInitialPassword = "e2e-initial-root-pw";
const std::string kListening = "listening on shutdown signals";
const std::string kCloudName = "cloud.test";  // the registry and the tunnels
const std::vector<std::string> kSilentNames = {"gateway.silent.test", "proxy.silent.test", "rhp.silent.test",
                                               "rda.silent.test", "diagnostics.silent.test"};
constexpr auto kHealthPeriod = 1s;
// One lookup of a silent name: 2 tries of 5 s.
constexpr auto kLookupTime = 10s;
// What a diagnostic may take beyond one lookup's time on a slow, busy machine;
// a second lookup one after the other would take another 10 s.
constexpr auto kDiagnosticSlack = 3s;
constexpr auto kShutdownBound = 15s;
// A bound against a hang (a minute and a half, for a slow machine), not a measure.
constexpr auto kSetUpLimit = 90s;

std::string DNSRequest() {
  return "POST /api/v1/diagnostics/dns HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
}

class DiagnosticsLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateMountNamespace()) GTEST_SKIP() << "no mount namespace of the test's own here (needs root)";
    if (auto r = ns_.Start(); !r) GTEST_SKIP() << "no name server double on port 53 here: " << r.error().What();
    const fs::path resolv = Wd() / "resolv.conf";
    std::ofstream(resolv) << "nameserver " << ns_.Addr() << "\noptions timeout:5 attempts:2\n";
    if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "no resolv.conf of the test's own here";
    }
    fakes::OnboardingDoubles::Options o;
    o.initial_password = kInitialPassword;
    o.tunnel_host = kCloudName;
    doubles_ = std::make_unique<fakes::OnboardingDoubles>(o);
    ASSERT_TRUE(doubles_->Start());
    ASSERT_TRUE(vm_.Start());
    for (const char* d : {"localdata", "flash", "sd", "card1", "card2"}) fs::create_directories(Wd() / d);
    fs::create_directories(Wd() / "card1/velmora");
    fs::permissions(Wd() / "card1/velmora", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
    card_ = std::make_unique<CardMount>(Wd() / "card1", Bare());
    ASSERT_TRUE(card_->In());

    auto env = AgentEnv(*doubles_, Wd(), 0, kInitialPassword);
    env.merge(VideoManagerAt(vm_));
    const std::string cloud = doubles_->CloudHost();
    env["K3K_DEVICE_REGISTRATION_HOST"] = kCloudName + cloud.substr(cloud.rfind(':'));
    env["HEALTH_STATUS_SEND_PERIOD"] = "1s";
    env["HEALTH_STATUS_UPDATE_PERIOD"] = "1s";
    agent_ = std::make_unique<Child>(Agent(), std::vector<std::string>{"server"}, env, Wd());
    ASSERT_TRUE(agent_->WaitForOutput(kListening, kOnlineLimit)) << agent_->Out() << agent_->Err();
    port_ = agent_->ListeningPort("HTTP server listening", 10s);
    ASSERT_NE(port_, 0) << agent_->Out();
    // The apps' check opens the maker folder up at its first pass; a card pulled
    // before it would find the folder made where the card was.
    const fs::path maker = Wd() / "card1/velmora";
    for (auto end = Clock::now() + kSetUpLimit;
         Clock::now() < end && fs::status(maker).permissions() != fs::perms::all;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(fs::status(maker).permissions(), fs::perms::all) << agent_->Out();
    ASSERT_TRUE(doubles_->HealthStatus().WaitFor(2, kSetUpLimit)) << "no health reports\n" << agent_->Out();

    // The cloud hosts of the saved addresses become names nothing answers.
    const fs::path saved = Wd() / "localdata/cloud_urls.json";
    std::ifstream in(saved);
    nlohmann::json urls = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(urls.is_object()) << "no saved cloud addresses at " << saved;
    const char* keys[] = {"gateway_api", "device_proxy", "rhp", "rda", "rhp_diagnostics"};
    for (size_t i = 0; i < kSilentNames.size(); ++i) urls[keys[i]] = kSilentNames[i] + ":443";
    std::ofstream(saved, std::ios::trunc) << urls.dump() << "\n";
  }

  void TearDown() override {
    agent_.reset();
    card_.reset();
    ::umount2("/etc/resolv.conf", MNT_DETACH);
  }

  fs::path Wd() const { return wd_.path(); }
  fs::path Bare() const { return Wd() / "sd"; }

  // Every name a diagnostic looks up.
  static std::set<std::string> DiagnosedNames() {
    std::set<std::string> names(kSilentNames.begin(), kSilentNames.end());
    names.insert(kCloudName);
    return names;
  }
  // Waits until the name server has been asked for a name of the diagnostic
  // since t: the diagnostic is under way.
  bool WaitLookingUp(Clock::time_point t) {
    const auto want = DiagnosedNames();
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      for (const auto& q : ns_.Queries()) {
        if (q.at >= t && want.count(q.name) > 0) return true;
      }
    }
    return false;
  }

  // The largest time between two health reports from the last one before `from`
  // to the first one after `to`.
  std::chrono::milliseconds LargestHealthGap(Clock::time_point from, Clock::time_point to) {
    std::vector<Clock::time_point> at;
    for (const auto& r : doubles_->HealthStatus().Reports()) at.push_back(r.at);
    std::sort(at.begin(), at.end());
    std::chrono::milliseconds worst{0};
    for (size_t i = 1; i < at.size(); ++i) {
      if (at[i] < from || at[i - 1] > to) continue;
      worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]));
    }
    return worst;
  }

  // The camera's disk operations after the first `from`.
  std::vector<std::string> OperationsFrom(size_t from) const {
    auto ops = doubles_->Disks().Operations();
    return {ops.begin() + static_cast<std::ptrdiff_t>(std::min(from, ops.size())), ops.end()};
  }

  // The diagnostic's answer: every name, none of them "OK".
  static void ExpectEveryNameFailed(const std::string& answer) {
    ASSERT_THAT(answer, HasSubstr("HTTP/1.1 200"));
    const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer;
    EXPECT_EQ(body.value("status", ""), "6/6 Unavailable") << answer;
    std::set<std::string> names;
    for (const auto& [name, result] : body["data"].items()) {
      names.insert(name);
      EXPECT_NE(result, "OK") << name;
    }
    EXPECT_EQ(names, DiagnosedNames());
  }

  support::TempDir wd_;
  fakes::NameServer ns_{{.addr = "", .answers = {{kCloudName, "127.0.0.1"}}}};
  std::unique_ptr<fakes::OnboardingDoubles> doubles_;
  fakes::VideoManagerDouble vm_;  // the health job's probe, on a port of its own
  std::unique_ptr<CardMount> card_;
  std::unique_ptr<Child> agent_;
  int port_ = 0;
};

// Three diagnostics at once, each holding six silent lookups: the health reports
// keep their period, a card put in meanwhile is set up at once, and each
// diagnostic answers after one lookup's time (its lookups side by side).
TEST_F(DiagnosticsLoad, ThreeSilentDiagnosticsLeaveTheHealthReportsAndTheCardSetUpOnTime) {
  const size_t opsBefore = doubles_->Disks().Operations().size();
  doubles_->Disks().Update([](fakes::DiskState& d) { d.status = "disconnected"; });
  ASSERT_TRUE(card_->Out());
  ASSERT_TRUE(agent_->WaitForOutput("SD card removed", 30s)) << agent_->Out();

  ns_.SetMode(fakes::NameServer::Mode::Silent);
  const auto sent = Clock::now();
  std::vector<std::unique_ptr<support::RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<support::RawConn>("127.0.0.1:" + std::to_string(port_)));
    ASSERT_TRUE(held.back()->Connected());
    held.back()->Send(DNSRequest());
  }
  ASSERT_TRUE(WaitLookingUp(sent)) << agent_->Out();

  // A new card while the three wait on the name server.
  doubles_->Disks().Update([](fakes::DiskState& d) {
    d.status = "OK";
    d.filesystem = "vfat";
    d.encryptionenabled = "false";
    d.diskencrypted = "false";
  });
  const auto in = Clock::now();
  ASSERT_EQ(::mount((Wd() / "card2").c_str(), Bare().c_str(), nullptr, MS_BIND, nullptr), 0);
  for (auto end = in + kSetUpLimit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    auto ops = OperationsFrom(opsBefore);
    if (!ops.empty() && ops.back() == "mount") break;
  }
  const auto setUp = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - in);
  EXPECT_THAT(OperationsFrom(opsBefore), ElementsAre("unmount", "encrypt", "format ext4", "mount")) << agent_->Out();

  std::vector<std::chrono::milliseconds> took;
  for (auto& c : held) {
    const std::string answer = c->ReadUntil("Unavailable\"}", 60s);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
    ExpectEveryNameFailed(answer);
  }
  const auto answered = Clock::now();
  // A report or two after the diagnostics, to see the gap that ends with them.
  const size_t reports = doubles_->HealthStatus().Count();
  ASSERT_TRUE(doubles_->HealthStatus().WaitFor(reports + 2, 30s)) << agent_->Out();
  const auto gap = LargestHealthGap(sent, answered);

  std::cerr << "three silent diagnostics: answered after";
  for (const auto& t : took) std::cerr << " " << t.count() << " ms";
  std::cerr << "; largest health gap " << gap.count() << " ms (period " << kHealthPeriod.count()
            << " s); card set up " << setUp.count() << " ms after it was put in\n";
  EXPECT_LE(gap, kHealthPeriod + 200ms);
  EXPECT_LE(setUp, 1500ms);
  for (const auto& t : took) EXPECT_LT(t, kLookupTime + kDiagnosticSlack);
  EXPECT_GE(*std::min_element(took.begin(), took.end()), kLookupTime - 1s) << "the name server was not silent";
}

// A stop while a diagnostic waits on silent names whose lookups end inside the
// stop's bound: the diagnostic is answered and the agent ends as an orderly
// stop, with status 0.
TEST_F(DiagnosticsLoad, AStopDuringAHeldDiagnosticAnswersItAndEndsWithStatusZero) {
  ns_.SetMode(fakes::NameServer::Mode::Silent);
  const auto sent = Clock::now();
  support::RawConn held("127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(held.Connected());
  held.Send(DNSRequest());
  ASSERT_TRUE(WaitLookingUp(sent)) << agent_->Out();
  std::this_thread::sleep_until(sent + 3s);

  const auto signalled = Clock::now();
  agent_->Signal(SIGTERM);
  ProcessResult r = agent_->Wait(kShutdownBound + 20s);
  const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  const std::string answer = held.ReadUntil("Unavailable\"}", 5s);
  std::cerr << "stop during a held diagnostic: exit status " << r.status << " after " << stopped.count() << " ms; "
            << (answer.find("HTTP/1.1 200") != std::string::npos ? "the diagnostic answered" : "no answer") << "\n";
  ASSERT_FALSE(r.timed_out) << "still running 35 s after the signal\n" << r.out;
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("server shutdown complete"));
  EXPECT_LT(stopped, kShutdownBound);
  ExpectEveryNameFailed(answer);
}

}  // namespace
}  // namespace vexo::e2e
