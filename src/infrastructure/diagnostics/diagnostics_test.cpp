// The four checks against the camera double, loopback servers and fixture trees.
#include "src/infrastructure/diagnostics/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <condition_variable>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/task/pool.h"
#include "lib/platform/taskgroup/taskgroup.h"
#include "src/infrastructure/requester/requester.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/camera_pingtest.h"
#include "tests/fakes/camera_users.h"
#include "tests/support/busy_pool.h"
#include "tests/support/gate.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::infrastructure_diagnostics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

config::CloudUrls Cloud() {
  config::CloudUrls u;
  u.ApiGatewayHost = "gw.example";
  u.DeviceProxyHost = "dp.example";
  u.RhpHost = "";  // an empty field is tested like the others
  u.RdaHost = "rda.example";
  u.RHPDiagnosticsHost = "gw.example";
  u.PortalLink = "https://portal.example";  // never tested
  return u;
}

Options Base(bool withCloud) {
  Options o;
  o.pingServers = {"one.example", "gw.example"};
  o.registrationHost = "reg.example";
  o.readCloudUrls = [withCloud]() -> errors::Result<config::CloudUrls> {
    if (!withCloud) return errors::Fail(errors::Error::New("[cloud_urls.json] has not been created"));
    return Cloud();
  };
  return o;
}

TEST(DiagnosticsHosts, EachHostOnceAndTheCloudGroupOnlyWhenSaved) {
  struct Case {
    bool cloud;
    std::vector<std::string> dns, ping;
  } cases[] = {
      {true,
       {"reg.example", "gw.example", "dp.example", "", "rda.example"},
       {"one.example", "gw.example", "reg.example", "dp.example", "", "rda.example"}},
      {false, {"reg.example"}, {"one.example", "gw.example", "reg.example"}},
  };
  for (const Case& c : cases) {
    Options o = Base(c.cloud);
    EXPECT_EQ(dnsHosts(o), c.dns) << c.cloud;
    EXPECT_EQ(pingHosts(o), c.ping) << c.cloud;
  }
}

// A registry or cloud host may carry a port; the checks take its host part, and
// two entries that differ only in their ports are one host.
TEST(DiagnosticsHosts, TheHostPartOfAnEntryWithAPort) {
  struct Case {
    std::string registry;
    std::vector<std::string> expected;
  } cases[] = {
      {"127.0.0.1:18443", {"127.0.0.1", "localhost", "gw.example", "fd00::1", "::1"}},
      {"registry.example:8443", {"registry.example", "localhost", "gw.example", "fd00::1", "::1"}},
      {"[::1]:8443", {"::1", "localhost", "gw.example", "fd00::1"}},
      {"localhost", {"localhost", "gw.example", "fd00::1", "::1"}},
      {"reg.example:", {"reg.example", "localhost", "gw.example", "fd00::1", "::1"}},
  };
  for (const Case& c : cases) {
    Options o;
    o.registrationHost = c.registry;
    o.readCloudUrls = []() -> errors::Result<config::CloudUrls> {
      config::CloudUrls u;
      u.ApiGatewayHost = "localhost:43189";
      u.DeviceProxyHost = "localhost:43190";
      u.RhpHost = "gw.example";
      u.RdaHost = "[fd00::1]:443";
      u.RHPDiagnosticsHost = "::1";  // a bare IPv6 address has no port to take off
      return u;
    };
    EXPECT_EQ(dnsHosts(o), c.expected) << c.registry;
    o.pingServers = {"ping.example:7"};
    std::vector<std::string> ping = c.expected;
    ping.insert(ping.begin(), "ping.example");
    EXPECT_EQ(pingHosts(o), ping) << c.registry;
  }
}

lookup::Result Addresses(const std::vector<std::string>& ips) {
  lookup::Addresses out;
  for (const auto& ip : ips) out.push_back(*lookup::FromText(ip));
  return out;
}

TEST(VelmoraDNSTest, ResultPerHost) {
  Options o = Base(true);
  std::atomic<int> calls{0};
  o.resolve = [&](const std::string& host, const std::string&) -> lookup::Result {
    ++calls;
    if (host == "dp.example") return Addresses({});
    if (host == "rda.example") return errors::Fail(errors::Error::New("lookup " + host + ": no such host"));
    return Addresses({"192.0.2.1"});
  };
  Results r = VelmoraDNSTest(Context::Background(), o);
  EXPECT_EQ(calls.load(), 4) << "the empty host is refused without a resolver";
  EXPECT_EQ(r, (Results{{"reg.example", "OK"},
                        {"gw.example", "OK"},
                        {"dp.example", "No IPs Found"},
                        {"", "lookup : no such host"},
                        {"rda.example", "lookup rda.example: no such host"}}));
}

TEST(VelmoraDNSTest, SystemResolverAndTheCallersContext) {
  Options o = Base(false);
  o.registrationHost = "localhost";
  EXPECT_EQ(VelmoraDNSTest(Context::Background(), o), (Results{{"localhost", "OK"}}));
  auto [ended, cancel] = context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(VelmoraDNSTest(ended, o), (Results{{"localhost", "lookup localhost: context canceled"}}));

  // A lookup that outlives the caller's context gives the context's end; its
  // late answer goes nowhere.
  auto silent = std::make_shared<support::Gate>();
  o = Base(false);
  o.resolve = [silent](const std::string&, const std::string&) -> lookup::Result {
    (void)silent->Wait(20s);
    return Addresses({"192.0.2.1"});
  };
  auto [short_ctx, stop] = context::WithTimeout(Context::Background(), 50ms);
  EXPECT_EQ(VelmoraDNSTest(short_ctx, o), (Results{{"reg.example", "lookup reg.example: context deadline exceeded"}}));
  stop();
  silent->Open();
}

// The lookups of one check all run at once, on the lookup module's threads: with
// every worker of the process's pool and of the task groups' pool held, each
// lookup still waits (bounded) for all of them to be asked, and every host gets
// its answer.
TEST(VelmoraDNSTest, EveryNameAtOnceHoweverBusyThePoolsAre) {
  support::BusyPool work(task::Pool::Default()), groups(taskgroup::TaskGroup::Pool());
  ASSERT_TRUE(work.Held() && groups.Held());
  Options o = Base(true);
  o.readCloudUrls = []() -> errors::Result<config::CloudUrls> {
    config::CloudUrls u;
    u.ApiGatewayHost = "gw.example";
    u.DeviceProxyHost = "dp.example";
    u.RhpHost = "rhp.example";
    u.RdaHost = "rda.example";
    u.RHPDiagnosticsHost = "diag.example";
    return u;
  };
  const size_t names = dnsHosts(o).size();
  ASSERT_EQ(names, 6u);
  struct Desk {
    std::mutex mu;
    std::condition_variable cv;
    size_t asked = 0, most = 0, inFlight = 0;
  };
  auto desk = std::make_shared<Desk>();
  o.resolve = [desk, names](const std::string&, const std::string&) -> lookup::Result {
    std::unique_lock lk(desk->mu);
    ++desk->asked;
    desk->most = std::max(desk->most, ++desk->inFlight);
    desk->cv.notify_all();
    desk->cv.wait_for(lk, 5s, [&] { return desk->asked == names; });
    --desk->inFlight;
    return Addresses({"192.0.2.1"});
  };
  Results r = VelmoraDNSTest(Context::Background(), o);
  EXPECT_EQ(r.size(), names);
  for (const auto& [host, result] : r) EXPECT_EQ(result, "OK") << host;
  std::lock_guard lk(desk->mu);
  EXPECT_EQ(desk->most, names);
}

class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cam_.Start());
    cam_.AddDigestUser("root", "rootpw");
    req_ = rigs::CameraRequester(cam_.URL(), {.timeout = 5s, .user = "root", .password = "rootpw"});
  }
  fakes::CameraDouble cam_;
  std::shared_ptr<requester::Requester> req_;
};

TEST_F(CameraTest, PingEveryHostOnceThroughTheCamera) {
  fakes::CameraPingTest ping(cam_);
  ping.SetReachable("one.example");
  ping.SetReachable("reg.example");
  ping.SetAnswer("rda.example", fakes::Answer::Text("rda.example Got Response\n"));

  PingResult r = VapixPingTest(Context::Background(), *req_, Base(true));
  EXPECT_EQ(r.results, (Results{{"one.example", "one.example got response"},
                                {"gw.example", "gw.example no response"},
                                {"reg.example", "reg.example got response"},
                                {"dp.example", "dp.example no response"},
                                {"", "invalid status code: 400"},
                                {"rda.example", "rda.example Got Response"}}));
  EXPECT_EQ(r.summary, "4/6 Unavailable");
  EXPECT_THAT(ping.Asked(),
              UnorderedElementsAre("one.example", "gw.example", "reg.example", "dp.example", "", "rda.example"));

  ping.SetReachable("gw.example");
  PingResult without = VapixPingTest(Context::Background(), *req_, Base(false));
  EXPECT_EQ(without.results.size(), 3u);
  EXPECT_EQ(without.summary, "OK");
}

// The local run's hosts: everything on loopback, the registry and cloud hosts
// with their ports. The camera is asked for the hosts alone and reaches them.
TEST_F(CameraTest, LoopbackHostsWithPortsAreReached) {
  fakes::CameraPingTest ping(cam_);
  ping.SetReachable("127.0.0.2", false);
  struct Case {
    std::vector<std::string> pingServers;
    std::string summary;
  } cases[] = {
      {{"localhost"}, "OK"},
      {{"::1", "127.0.0.1:9"}, "OK"},
      {{"192.0.2.1"}, "1/3 Unavailable"},  // not on loopback: the camera gets no answer
      {{"127.0.0.2"}, "1/3 Unavailable"},  // made unreachable
  };
  for (const Case& c : cases) {
    Options o;
    o.pingServers = c.pingServers;
    o.registrationHost = "127.0.0.1:18443";
    o.readCloudUrls = []() -> errors::Result<config::CloudUrls> {
      config::CloudUrls u;
      u.ApiGatewayHost = u.DeviceProxyHost = u.RhpHost = u.RdaHost = u.RHPDiagnosticsHost = "localhost:43189";
      return u;
    };
    PingResult r = VapixPingTest(Context::Background(), *req_, o);
    EXPECT_EQ(r.summary, c.summary) << ::testing::PrintToString(r.results);
    EXPECT_EQ(r.results.at("127.0.0.1"), "127.0.0.1 got response");
    EXPECT_EQ(r.results.at("localhost"), "localhost got response");
  }
  for (const std::string& asked : ping.Asked()) EXPECT_EQ(asked.find(":18443"), std::string::npos) << asked;
}

TEST_F(CameraTest, PingFailuresAreTheHostsResult) {
  fakes::CameraPingTest ping(cam_);
  ping.SetAnswer("down.example", fakes::Answer::Text("busy", 503));
  auto bad = pingEndpoint(Context::Background(), *req_, "down.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid status code: 503");

  config::BackendConfig bc;
  support::HeldSocket refusing(false);
  ASSERT_TRUE(refusing.ok());
  bc.URL = *http::URL::Parse("http://" + refusing.HostPort());
  auto gone = *requester::NewRequester(std::move(bc));
  Results r = pingEndpoints(Context::Background(), *gone, {"a.example"});
  EXPECT_THAT(r["a.example"], StartsWith("failed to perform request: "));
  EXPECT_EQ(pingStatusFromResponses(r), "1/1 Unavailable");
  EXPECT_EQ(pingStatusFromResponses({}), "OK");
}

// A camera whose ping test counts the checks in flight and the threads that ask.
// Each check waits briefly for a ninth one to join it, so that a check that is
// not bounded shows itself without depending on the scheduler's luck.
class CountingPinger : public devicerequester::Requester {
 public:
  devicerequester::Reply Request(const Context&, std::string_view, std::string_view,
                                 const std::optional<devicerequester::Body>&, const devicerequester::Target& target,
                                 const devicerequester::RequestOptions& opts) override {
    http::Request r;
    for (const auto& o : opts) o.Apply(r);
    const std::string host = r.url.Query().Get("ip");
    {
      std::unique_lock lk(mu_);
      threads_.insert(std::this_thread::get_id());
      peak_ = std::max(peak_, ++inFlight_);
      cv_.notify_all();
      cv_.wait_for(lk, 5ms, [&] { return inFlight_ > 8; });
      --inFlight_;
    }
    // Every other host answers; the answer names the host so that a result filed
    // under the wrong host shows.
    *target.RawBody() = host + (host.back() % 2 == 0 ? " got response\n" : " no response\n");
    return {200, {}};
  }
  std::string URL(const std::vector<std::string>&) const override { return "http://127.0.0.1/axis-cgi/pingtest.cgi"; }

  int Peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }
  size_t Threads() {
    std::lock_guard lk(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;
  int peak_ = 0;
  std::set<std::thread::id> threads_;
};

TEST(VapixPingTest, ManyHostsAtMostEightAtOnceEveryResultKept) {
  constexpr int kHosts = 400;
  Options o = Base(false);
  o.pingServers.clear();
  Results want;
  for (int i = 0; i < kHosts; ++i) {
    const std::string h = "h" + std::to_string(i) + ".example";
    o.pingServers.push_back(h);
    want[h] = h + (h.back() % 2 == 0 ? " got response" : " no response");
  }
  want["reg.example"] = "reg.example no response";
  const size_t unavailable =
      std::count_if(want.begin(), want.end(), [](const auto& e) { return e.second.ends_with("no response"); });

  CountingPinger cam;
  PingResult r = VapixPingTest(Context::Background(), cam, o);
  EXPECT_EQ(r.results, want);
  EXPECT_EQ(r.summary, std::to_string(unavailable) + "/" + std::to_string(want.size()) + " Unavailable");
  EXPECT_LE(cam.Peak(), 8);
  EXPECT_LE(cam.Threads(), 8u);

  // A caller whose context has already ended still gets every host's result.
  auto [ended, cancel] = context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(pingEndpoints(ended, cam, o.pingServers).size(), static_cast<size_t>(kHosts));
}

// A camera whose ping test holds each check until eight are in flight (bounded):
// a check that runs fewer at once waits its bound and shows in the peak.
class MeetingPinger : public devicerequester::Requester {
 public:
  devicerequester::Reply Request(const Context&, std::string_view, std::string_view,
                                 const std::optional<devicerequester::Body>&, const devicerequester::Target& target,
                                 const devicerequester::RequestOptions&) override {
    {
      std::unique_lock lk(mu_);
      peak_ = std::max(peak_, ++inFlight_);
      cv_.notify_all();
      cv_.wait_for(lk, 5s, [&] { return peak_ >= 8; });
      --inFlight_;
    }
    *target.RawBody() = "got response";
    return {200, {}};
  }
  std::string URL(const std::vector<std::string>&) const override { return "http://127.0.0.1/axis-cgi/pingtest.cgi"; }
  int Peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;
  int peak_ = 0;
};

// Eight checks at once, as many as the bound allows, whether the process's pool
// is idle or every worker of it is held: the checks beside the caller are tasks
// of the task groups' pool.
TEST(VapixPingTest, EightAtOnceWhateverTheProcesssPoolHolds) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "process's pool busy" : "process's pool idle");
    std::optional<support::BusyPool> work;
    if (busy) {
      work.emplace(task::Pool::Default());
      ASSERT_TRUE(work->Held());
    }
    std::vector<std::string> hosts;
    for (int i = 0; i < 9; ++i) hosts.push_back("h" + std::to_string(i) + ".example");
    MeetingPinger cam;
    Results r = pingEndpoints(Context::Background(), cam, hosts);
    EXPECT_EQ(r.size(), hosts.size());
    EXPECT_EQ(cam.Peak(), 8);
  }
}

class SecretsTest : public CameraTest {
 protected:
  void SetUp() override {
    CameraTest::SetUp();
    users_ = std::make_unique<fakes::CameraUsers>(cam_);
    opts_.camera.DeviceURL = cam_.URL();
    opts_.flashLocation = dir_.path();
  }
  void Password(const std::string& user, const std::string& text) {
    std::filesystem::create_directories(dir_ / ("velmora/secrets/" + user));
    dir_.Write("velmora/secrets/" + user + "/password.txt", text);
  }

  support::TempDir dir_;
  std::unique_ptr<fakes::CameraUsers> users_;
  Options opts_;
};

TEST_F(SecretsTest, StoredPasswordsAgainstTheCamera) {
  cam_.AddDigestUser("k3kadmin", "admin-pw");
  cam_.AddDigestUser("k3ksystem", "system-pw");
  cam_.AddDigestUser("operator", "op-pw\r");
  Password("root", "rootpw\n");            // one line feed is not part of the password
  Password("k3kadmin", "admin-pw");        // no line feed at all
  Password("k3ksystem", "system-pw\r\n");  // the carriage return stays: refused
  Password("operator", "op-pw\r\n");       // ...and is part of what the camera holds
  std::filesystem::create_directories(dir_ / "velmora/secrets/root/nested");  // a subfolder counts as a user
  std::filesystem::create_directories(dir_ / "velmora/secrets/nopw");         // folder without a file

  SecretsResult r = ValidateDeviceSecrets(Context::Background(), opts_);
  EXPECT_EQ(r.results, (Results{{"k3kadmin", "OK"},
                                {"k3ksystem", "Invalid"},
                                {"nested", "Error"},
                                {"nopw", "Error"},
                                {"operator", "OK"},
                                {"root", "OK"}}));
  ASSERT_TRUE(r.err);
  std::vector<std::string> lines;
  for (const errors::Error& m : r.err.Members()) lines.push_back(m.What());
  ASSERT_EQ(lines.size(), 3u) << r.err.What();
  EXPECT_EQ(lines[0], "unexpected status code when validating password: 401");
  EXPECT_THAT(lines[1], StartsWith("failed to read stored password for [nopw]: "));
  EXPECT_THAT(lines[2], StartsWith("failed to read stored password for [nested]: "));
}

TEST_F(SecretsTest, AllGoodAndNoFolder) {
  Password("root", "rootpw\n");
  SecretsResult ok = ValidateDeviceSecrets(Context::Background(), opts_);
  EXPECT_EQ(ok.results, (Results{{"root", "OK"}}));
  EXPECT_FALSE(ok.err);

  opts_.flashLocation = dir_ / "missing";
  SecretsResult none = ValidateDeviceSecrets(Context::Background(), opts_);
  EXPECT_TRUE(none.results.empty());
  ASSERT_TRUE(none.err);
  EXPECT_THAT(none.err.What(), StartsWith("failed to walk secrets directory: failed to scan directory: failed to "
                                          "read directory: lstat " +
                                          dir_.path() + "/missing/velmora/secrets: "));
}

TEST(ScanDirectory, DepthFirstInLexicalOrderWithoutSecretsOrLinks) {
  support::TempDir dir;
  for (const char* d : {"secrets/b/x", "secrets/a", "secrets/c/secrets/d"})
    std::filesystem::create_directories(dir / d);
  dir.Write("secrets/file", "not a folder");
  std::filesystem::create_directory_symlink(dir / "secrets/a", dir / "secrets/link");
  auto names = scanDirectory(dir / "secrets");
  ASSERT_TRUE(names) << names.error().What();
  EXPECT_THAT(*names, ElementsAre("a", "b", "x", "c", "d"));
}

// A raw TCP listener on loopback whose every connection gets `serve`.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd, const std::atomic<bool>& stop)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve_(c, stop_);
      ::close(c);
    });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/vexo.eap"; }

 private:
  std::function<void(int, const std::atomic<bool>&)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void SendUntilStopped(int fd, const std::string& head, const std::string& filler, const std::atomic<bool>& stop) {
  char buf[4096];
  (void)::recv(fd, buf, sizeof buf, 0);
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  while (!stop && ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.reserve = {1, 3};  // the deployment's reserve multipliers: flash and memory
    dir_.Write("meminfo", "MemTotal:       1048576 kB\nMemAvailable:    524288 kB\n");  // 512 MiB free
    dir_.Write("mounts", "31 1 0:25 / " + dir_.path() + " rw - ubifs /dev/ubi0 rw\n");
    opts_.space.meminfo = dir_ / "meminfo";
    opts_.space.flash.mount_point = dir_.path();
    opts_.space.flash.mounts = dir_ / "mounts";
    server_ = support::StartHttpServer([](http::ResponseWriter& w, http::Request& req) {
      const std::string p = req.url.path;
      if (p == "/zero") w.Headers().Set("Content-Length", "0");
      if (p == "/ok") w.Headers().Set("Content-Length", "1000");
      if (p == "/huge") w.Headers().Set("Content-Length", "1073741824");  // 1 GiB, 3 GiB of memory needed
      if (p == "/gone") return w.WriteHeader(404);
      w.WriteHeader(200);
    });
  }
  std::string At(const std::string& path) const { return "http://" + server_->Addr() + path; }

  support::TempDir dir_;
  Options opts_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(DownloadTest, HeadAnswers) {
  struct Case {
    std::string path;
    std::string err;  // "" passes
  } cases[] = {
      {"/ok", ""},
      {"/zero", "HEAD request returned zero or missing content length"},
      {"/none", "HEAD request returned zero or missing content length"},
      {"/gone", "HEAD request returned non-200 status: 404"},
      {"/huge", "memory check failed: needed 3.00 GB, available 512.00 MB (total: 1.00 GB)"},
  };
  for (const Case& c : cases) {
    opts_.downloadURL = At(c.path);
    auto r = ACAPDownloadTest(Context::Background(), opts_);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().What();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().What(), c.err) << c.path;
    }
  }
  opts_.downloadURL = "http://[::1";
  auto bad = ACAPDownloadTest(Context::Background(), opts_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), StartsWith("failed to parse ACAP URL: "));
  opts_.downloadURL = "";
  auto unset = ACAPDownloadTest(Context::Background(), opts_);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().What(), "failed to parse ACAP URL: DIAGNOSTICS_DOWNLOAD_URL is not set");
}

TEST_F(DownloadTest, ServersThatNeverFinishAreBounded) {
  // The first two servers are ended by what they send (the header ceiling, the
  // head read), well within this time even on a busy machine; the last one
  // sends nothing and is ended by it.
  opts_.downloadTimeout = 2s;
  // Headers without end: stopped by the header ceiling.
  {
    RawServer s([](int fd, const std::atomic<bool>& stop) {
      SendUntilStopped(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n",
                       "X-Filler: " + std::string(1000, 'a') + "\r\n", stop);
    });
    opts_.downloadURL = s.URL();
    auto r = ACAPDownloadTest(Context::Background(), opts_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), HasSubstr("header limit exceeded"));
  }
  // A body sent after the head of a HEAD answer, without end: the head is all
  // the check reads.
  {
    RawServer s([](int fd, const std::atomic<bool>& stop) {
      SendUntilStopped(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(4096, 'b'), stop);
    });
    opts_.downloadURL = s.URL();
    auto r = ACAPDownloadTest(Context::Background(), opts_);
    EXPECT_TRUE(r) << r.error().What();
  }
  // No answer at all: the client's deadline.
  {
    RawServer s([](int fd, const std::atomic<bool>& stop) {
      while (!stop) std::this_thread::sleep_for(10ms);
      (void)fd;
    });
    opts_.downloadURL = s.URL();
    auto r = ACAPDownloadTest(Context::Background(), opts_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), StartsWith("HEAD request failed: "));
  }
}

}  // namespace
}  // namespace vexo::infrastructure_diagnostics
