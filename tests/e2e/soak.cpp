// A long run of the agent under the traffic of an ordinary day, sped up, to see
// whether its memory stays flat. The agent runs online against the doubles while
// this program plays the cloud, the camera and a LAN client:
//
//   every second     a capability read, a statistics read and a settings write
//                    (the first channel's brightness)
//                    down the main tunnel, and one local status route;
//   every 10 s       an address event from the camera;
//   every 30 s       a remote-access session: opened on the diagnostics tunnel,
//                    16 KiB echoed through the local port, closed again;
//   every 5 minutes  the cloud drops the main tunnel and waits for the redial.
//
// Once a minute it prints the agent's resident memory (whole and anonymous),
// threads, descriptors and the requests that failed so far. At the end it stops
// the agent with SIGTERM and prints a summary: the resident memory after the
// first 10 minutes, its lowest, highest and last values, and the exit status.
//
//   vexo-soak <vexo> [--minutes N] [--sample-seconds S] [--speed F]
//
// --speed divides every period (2: twice the traffic of the mix in the same
// time). The exit status is 0 when every request of the mix but those in
// flight at a tunnel drop succeeded and the agent stopped with 0.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/http/client.h"
#include "tests/e2e/agent_env.h"
#include "tests/e2e/process.h"
#include "tests/e2e/tunnel_client.h"
#include "tests/fakes/camera_network.h"
#include "tests/fakes/events/camera_events.h"
#include "tests/fakes/tunnel/echo_server.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/descriptors.h"
#include "tests/support/rss.h"
#include "tests/support/temp_dir.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kInitialPassword = "soak-initial-root-pw";
const std::string kChannel = "8d4b2c1e-0f3a-4b5c-9d6e-1a2b3c4d5e6f";
const char* const kStatusRoutes[] = {"/hc",
                                     "/api/v1/status/system",
                                     "/api/v1/status/hardware",
                                     "/api/v1/status/network",
                                     "/api/v1/status/identity",
                                     "/api/v1/status/services",
                                     "/api/v1/status/recordings",
                                     "/api/v1/status/jobs"};

struct Figures {
  long rss_kib = 0, anon_kib = 0, threads = 0, fds = 0;
};

Figures Sample(pid_t pid) {
  const std::string process = std::to_string(pid);
  return {support::StatusField("VmRSS", process), support::StatusField("RssAnon", process),
          support::StatusField("Threads", process), support::OpenDescriptors(process)};
}

// One request down a tunnel and its answer; answers to earlier requests that
// come late are skipped.
Answer AskFor(tunnel::Peer& peer, int64_t id, const std::string& method, const std::string& target,
              const std::string& body = "", const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  if (!SendRequest(peer, id, method, target, body, headers)) return {};
  return AwaitAnswer(peer, id, 10s);
}

class Soak {
 public:
  Soak(std::string binary, double minutes, int sampleSeconds, double speed)
      : binary_(std::move(binary)), minutes_(minutes), sample_(sampleSeconds), speed_(speed) {}

  int Run() {
    fakes::OnboardingDoubles::Options o;
    o.initial_password = kInitialPassword;
    doubles_ = std::make_unique<fakes::OnboardingDoubles>(o);
    if (auto r = doubles_->Start(); !r) return Fail("the doubles did not start: " + r.error().What());
    // The video manager on a port of its own (a test build's agent probes it
    // there; a shipped one asks its fixed port and reports the channels as
    // unknown, which changes nothing here).
    if (auto r = videoManager_.Start(); !r) return Fail("the video manager did not start: " + r.error().What());
    fakes::CameraNetwork network(doubles_->Camera());
    fakes::CameraEvents events(doubles_->Camera());
    if (auto r = events.Start(); !r) return Fail("the camera's events did not start: " + r.error().What());
    auto echo = tunnel::EchoServer::Start();
    if (!echo) return Fail("the echo service did not start");
    echo_ = std::move(*echo);

    for (const char* d : {"localdata", "flash", "sd"}) fs::create_directories(wd_ / d);
    auto env = AgentEnv(*doubles_, wd_.path(), 0, kInitialPassword);
    env.merge(VideoManagerAt(videoManager_));
    env["DEVICE_URL"] = events.URL();
    env["VAPIX_BASE_URL_DYNAMIC_USER"] = events.URL();
    env["LOG_CONSOLE_LEVEL"] = "info";
    env["ENABLE_RDA_V2"] = "true";
    agent_ = std::make_unique<Child>(binary_, std::vector<std::string>{"server"}, env, wd_.path(), 022);
    if (!agent_->WaitForOutput("device is online", 120s)) return Fail("the agent did not come online");
    port_ = agent_->ListeningPort("HTTP server listening", 30s);
    if (port_ == 0) return Fail("the agent logged no local port");
    if (!FindTunnels(60s)) return Fail("no main or diagnostics tunnel");
    std::printf("online: local port %d, %zu tunnels\n", port_, doubles_->TunnelPeers().size());
    std::fflush(stdout);

    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes_ * 60));
    const auto period = [&](double seconds) {
      return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / speed_));
    };
    auto nextTick = start, nextEvent = start + period(10), nextSession = start + period(30),
         nextDrop = start + period(300), nextSample = start;
    int64_t n = 0;
    while (Clock::now() < end) {
      const auto now = Clock::now();
      if (now >= nextSample) {
        Report(now - start);
        nextSample += std::chrono::seconds(sample_);
      }
      if (now >= nextDrop) {
        DropMainTunnel();
        nextDrop += period(300);
      }
      if (now >= nextSession) {
        RemoteAccessSession();
        nextSession += period(30);
      }
      if (now >= nextEvent) {
        events.Push(fakes::CameraEvents::Notification("tns1:Device/tnsaxis:Network/AddressAdded",
                                                      {{"interface", "eth0"}},
                                                      {{"address", "192.168.0." + std::to_string(90 + n % 100)}}));
        ++counts_["address events"];
        nextEvent += period(10);
      }
      if (now >= nextTick) {
        Tick(n++);
        nextTick += period(1);
        if (nextTick < Clock::now()) nextTick = Clock::now();  // late: no burst to catch up
      }
      if (!agent_->Running()) return Fail("the agent ended during the soak");
      auto next = std::min({nextTick, nextEvent, nextSession, nextDrop, nextSample, end});
      std::this_thread::sleep_until(next);
    }
    Report(Clock::now() - start);

    agent_->Signal(SIGTERM);
    const auto stopStarted = Clock::now();
    auto r = agent_->Wait(20s);
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopStarted).count();
    Summary(r.exited ? r.status : -1, stopSeconds);
    const bool ok = r.exited && r.status == 0 && failed_ <= allowed_;
    return ok ? 0 : 1;
  }

 private:
  int Fail(const std::string& why) {
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    if (agent_) {
      const std::string out = agent_->Out();
      std::fprintf(stderr, "== the agent's last output:\n%s\n", out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
    }
    return 2;
  }

  // The main tunnel among the peers accepted from `from` on, and the
  // diagnostics tunnel the first time.
  bool FindTunnels(Clock::duration limit, size_t from = 0) {
    main_.reset();
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
      auto peers = doubles_->TunnelPeers();
      const auto targets = doubles_->TunnelTargets();  // in the same order
      for (size_t i = from; i < peers.size() && i < targets.size(); ++i) {
        const std::string& target = targets[i];
        if (target.find("/proxy/") != std::string::npos || peers[i] == diagnostics_) continue;
        if (target.rfind("/api/v3/diagnostics/", 0) == 0) {
          if (!diagnostics_) diagnostics_ = peers[i];
          continue;
        }
        auto a = AskFor(*peers[i], ++id_, "GET", "/api/v1/log-files");
        if (a.status == 200) main_ = peers[i];
      }
      if (main_ && diagnostics_) return true;
    }
    return main_ != nullptr && diagnostics_ != nullptr;
  }

  void Count(const std::string& what, bool ok, const std::string& detail = "") {
    ++counts_[what];
    if (ok) return;
    ++failed_;
    ++failures_[what];
    if (failures_[what] <= 5) std::printf("  failed: %s %s\n", what.c_str(), detail.c_str());
  }

  void Tick(int64_t n) {
    auto caps = AskFor(*main_, ++id_, "GET", "/api/v1/capabilities");
    Count("capability reads", caps.status == 200, std::to_string(caps.status));
    auto stats = AskFor(*main_, ++id_, "GET", "/api/v1/stats?channel_id=" + kChannel);
    Count("statistics reads", stats.status == 200, std::to_string(stats.status) + " " + stats.body.substr(0, 200));
    auto set = AskFor(*main_, ++id_, "POST", "/api/v1/settings",
                      R"({"channels":[{"id":")" + kChannel + R"(","name":"I0","capabilities":{"brightness":{"set_value":")" +
                          std::to_string(40 + n % 20) + R"("}}}]})");
    Count("settings writes", set.status == 200, std::to_string(set.status) + " " + set.body.substr(0, 200));

    const std::string route = kStatusRoutes[n % std::size(kStatusRoutes)];
    http::ClientOptions co;
    co.timeout = 10s;
    http::Client client(co);
    http::Request req;
    req.url = *http::URL::Parse("http://127.0.0.1:" + std::to_string(port_) + route);
    auto r = client.Do(req);
    Count("status routes", r && r->status_code == 200,
          route + " " + (r ? std::to_string(r->status_code) : r.error().What()));
  }

  void RemoteAccessSession() {
    const size_t before = doubles_->TunnelPeers().size();
    auto a = AskFor(*diagnostics_, ++id_, "POST", "/api/v1/tunnel",
                    R"({"port":)" + std::to_string(echo_->Port()) + R"(,"timeout":25})",
                    {{"x-rhp-proxy", "true"}, {"X-Remote", "198.51.100.7"}});
    if (a.status != 307) return Count("remote-access sessions", false, "open: " + std::to_string(a.status) + " " + a.body);
    std::shared_ptr<tunnel::Peer> proxy;
    for (auto until = Clock::now() + 10s; !proxy && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto peers = doubles_->TunnelPeers();
      const auto targets = doubles_->TunnelTargets();
      for (size_t i = before; i < peers.size() && i < targets.size(); ++i) {
        if (targets[i].find("/proxy/tunnel/") != std::string::npos) proxy = peers[i];
      }
    }
    if (!proxy) return Count("remote-access sessions", false, "no proxy connection");
    std::string sent, echoed;
    for (int i = 0; i < 16; ++i) {
      std::string chunk(1024, static_cast<char>('a' + (i + id_) % 26));
      sent += chunk;
      if (!proxy->Send(std::string(1, '\x01') + chunk)) break;
    }
    for (auto until = Clock::now() + 10s; echoed.size() < sent.size() && Clock::now() < until;) {
      auto m = proxy->ReadMessage(1s);
      if (m && !m->empty() && (*m)[0] == '\x01') echoed += m->substr(1);
    }
    auto del = AskFor(*diagnostics_, ++id_, "DELETE", "/api/v1/tunnel");
    const bool closed = proxy->WaitClosed(10s);
    Count("remote-access sessions", echoed == sent && del.status == 200 && closed,
          "echoed " + std::to_string(echoed.size()) + "/" + std::to_string(sent.size()) + ", close " +
              std::to_string(del.status) + (closed ? "" : ", still open"));
  }

  void DropMainTunnel() {
    const size_t before = doubles_->TunnelPeers().size();
    const auto dropped = Clock::now();
    main_->Close();
    ++counts_["tunnel drops"];
    // The requests of the next second that meet the closing tunnel may fail.
    allowed_ += 3;
    if (!FindTunnels(60s, before)) {
      std::printf("  the main tunnel was not dialled again within 60 s\n");
      std::exit(Fail("no redial"));
    }
    const double s = std::chrono::duration<double>(Clock::now() - dropped).count();
    worstRedial_ = std::max(worstRedial_, s);
  }

  void Report(Clock::duration elapsed) {
    const Figures f = Sample(agent_->pid());
    const double minute = std::chrono::duration<double>(elapsed).count() / 60;
    samples_.push_back({minute, f});
    std::printf("%7.1f min  rss %6ld KiB  anon %6ld KiB  threads %2ld  fds %3ld  requests %lld  failed %d\n", minute,
                f.rss_kib, f.anon_kib, f.threads, f.fds, static_cast<long long>(Total()), failed_);
    std::fflush(stdout);
  }

  long long Total() const {
    long long t = 0;
    for (const auto& [k, v] : counts_) t += v;
    return t;
  }

  void Summary(int status, double stopSeconds) {
    std::printf("== summary\n");
    for (const auto& [k, v] : counts_) {
      std::printf("  %-24s %8lld  failed %lld\n", k.c_str(), v, failures_.count(k) ? failures_.at(k) : 0LL);
    }
    std::printf("  slowest redial %.2f s\n", worstRedial_);
    long first = -1, lo = 0, hi = 0, last = 0, firstAnon = -1, lastAnon = 0;
    for (const auto& [minute, f] : samples_) {
      if (minute < 10) continue;
      if (first < 0) first = lo = hi = f.rss_kib, firstAnon = f.anon_kib;
      lo = std::min(lo, f.rss_kib);
      hi = std::max(hi, f.rss_kib);
      last = f.rss_kib;
      lastAnon = f.anon_kib;
    }
    if (first >= 0) {
      std::printf("  rss after 10 min %ld KiB, lowest %ld, highest %ld, last %ld (range %ld KiB)\n", first, lo, hi,
                  last, hi - lo);
      std::printf("  anonymous after 10 min %ld KiB, last %ld\n", firstAnon, lastAnon);
    }
    std::printf("  stop: exit status %d after %.2f s\n", status, stopSeconds);
  }

  std::string binary_;
  double minutes_;
  int sample_;
  double speed_;
  support::TempDir wd_;
  std::unique_ptr<fakes::OnboardingDoubles> doubles_;
  fakes::VideoManagerDouble videoManager_;
  std::unique_ptr<tunnel::EchoServer> echo_;
  std::unique_ptr<Child> agent_;
  std::shared_ptr<tunnel::Peer> main_, diagnostics_;
  int port_ = 0;
  int64_t id_ = 1000;
  std::map<std::string, long long> counts_, failures_;
  int failed_ = 0, allowed_ = 0;
  double worstRedial_ = 0;
  std::vector<std::pair<double, Figures>> samples_;
};

}  // namespace
}  // namespace vexo::e2e

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vexo> [--minutes N] [--sample-seconds S] [--speed F]\n", argv[0]);
    return 2;
  }
  double minutes = 240, speed = 1;
  int sample = 60;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--minutes") minutes = std::atof(argv[i + 1]);
    else if (flag == "--sample-seconds") sample = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--speed") speed = std::max(0.01, std::atof(argv[i + 1]));
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The agent runs in its own working folder: its path must not be relative.
  return vexo::e2e::Soak(std::filesystem::absolute(argv[1]).string(), minutes, sample, speed).Run();
}
