// The running agent's local status server with HTTPS support, against the
// onboarding doubles: the health check on both listeners, the status routes once
// online, the web page, and the HTTPS certificate files kept across a restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/http/client.h"
#include "tests/e2e/agent_env.h"
#include "tests/e2e/process.h"
#include "tests/fakes/camera_network.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/loopback.h"
#include "tests/support/raw_conn.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = VEXO_BINARY;
const std::string kInitialPassword = "e2e-initial-root-pw";
const std::string kListening = "listening on shutdown signals";

mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class StatusServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::OnboardingDoubles::Options o;
    o.initial_password = kInitialPassword;
    doubles_ = std::make_unique<fakes::OnboardingDoubles>(o);
    ASSERT_TRUE(doubles_->Start());
    network_ = std::make_unique<fakes::CameraNetwork>(doubles_->Camera());
    ASSERT_TRUE(vm_.Start());
    fs::create_directories(wd_ / "localdata");
    fs::create_directories(wd_ / "flash");
    fs::create_directories(wd_ / "sd");
  }

  // Both listeners take any free port; the agent logs which.
  std::unique_ptr<Child> Start() {
    auto env = AgentEnv(*doubles_, wd_.path(), 0, kInitialPassword);
    env.merge(VideoManagerAt(vm_));
    env["PUBLIC_HTTPS_ADDRESS"] = "127.0.0.1:0";
    env["ENABLE_HTTPS_SUPPORT"] = "true";
    auto child = std::make_unique<Child>(kBinary, std::vector<std::string>{"server"}, std::move(env), wd_.path(), 022);
    current_ = child.get();
    httpPort_ = httpsPort_ = 0;
    return child;
  }

  // Started and online, with the ports of both listeners read from its output.
  std::unique_ptr<Child> StartOnline() {
    auto agent = Start();
    EXPECT_TRUE(agent->WaitForOutput(kListening, kOnlineLimit)) << agent->Out() << agent->Err();
    httpPort_ = agent->ListeningPort("HTTP server listening", 10s);
    httpsPort_ = agent->ListeningPort("HTTPS server listening", 10s);
    EXPECT_NE(httpPort_, 0) << agent->Out();
    EXPECT_NE(httpsPort_, 0) << agent->Out();
    return agent;
  }

  Result<http::Response> Get(const std::string& path, bool tls = false) {
    int& port = tls ? httpsPort_ : httpPort_;
    if (port == 0 && current_ != nullptr) {
      port = current_->ListeningPort(tls ? "HTTPS server listening" : "HTTP server listening", 10s);
    }
    if (port == 0) return errors::Fail(errors::Error::New("the agent logged no port"));
    http::ClientOptions co;
    co.timeout = 10s;
    co.max_redirects = 0;
    if (tls) co.transport_options.tls.ca_file = cert();
    http::Client client(co);
    http::Request req;
    auto u = http::URL::Parse((tls ? "https://127.0.0.1:" + std::to_string(httpsPort_)
                                   : "http://127.0.0.1:" + std::to_string(httpPort_)) + path);
    if (!u) return errors::Fail(u.error());
    req.url = *u;
    return client.Do(req);
  }

  std::string cert() const { return wd_ / "flash/tls/vexo.crt"; }
  std::string key() const { return wd_ / "flash/tls/vexo.key"; }

  TempDir wd_;
  std::unique_ptr<fakes::OnboardingDoubles> doubles_;
  std::unique_ptr<fakes::CameraNetwork> network_;
  fakes::VideoManagerDouble vm_;  // the health job's probe, on a port of its own
  Child* current_ = nullptr;       // the agent started last (owned by the test)
  int httpPort_ = 0, httpsPort_ = 0;  // its ports, once read from its output
};

TEST_F(StatusServer, OnlineAgentAnswersOnBothListenersAndKeepsItsCertificate) {
  auto agent = Start();
  ASSERT_TRUE(agent->WaitForOutput(kListening, kOnlineLimit)) << agent->Out() << agent->Err();

  // The certificate files as the agent made them.
  EXPECT_EQ(Mode(wd_ / "flash/tls"), 0700u);
  EXPECT_EQ(Mode(cert()), 0644u);
  EXPECT_EQ(Mode(key()), 0600u);
  const std::string certBytes = ReadAll(cert()), keyBytes = ReadAll(key());

  for (bool tls : {false, true}) {
    for (std::string prefix : {"", "/local/vexo_edge_poc"}) {
      auto hc = Get(prefix + "/hc", tls);
      ASSERT_TRUE(hc) << prefix << tls << ": " << hc.error().What();
      EXPECT_EQ(hc->status_code, 200);
      EXPECT_EQ(hc->body, "OK");
    }
  }
  auto moved = Get("/local/vexo_edge_poc//hc");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status_code, 301);
  EXPECT_EQ(moved->header.Get("Location"), "/local/vexo_edge_poc/hc");

  // The first-run settings reached the camera's settings APIs.
  fakes::NetworkState s = network_->State();
  EXPECT_FALSE(s.useDhcpResolverInfo);
  EXPECT_FALSE(s.staticNameServers.empty());

  // Status routes of the online agent, each with its JSON form.
  auto identity = Get("/api/v1/status/identity");
  ASSERT_TRUE(identity);
  json id = json::parse(identity->body, nullptr, false);
  EXPECT_EQ(identity->status_code, 200) << identity->body;
  EXPECT_EQ(id["code"], 200);
  EXPECT_THAT(id["data"]["serial_number"].get<std::string>(), HasSubstr(":"));
  auto network = Get("/api/v1/status/network");
  ASSERT_TRUE(network);
  json net = json::parse(network->body, nullptr, false);
  EXPECT_EQ(net["data"]["ip_address"], "192.168.0.90") << network->body;
  EXPECT_EQ(net["data"]["primary_ntp"], s.staticServers.empty() ? "" : s.staticServers[0]);
  auto system = Get("/api/v1/status/system");
  ASSERT_TRUE(system);
  json sys = json::parse(system->body, nullptr, false);
  EXPECT_TRUE(sys["data"].contains("banners")) << system->body;
  EXPECT_FALSE(sys["data"]["device_id"].get<std::string>().empty());
  auto csr = Get("/api/v1/csr");
  ASSERT_TRUE(csr);
  EXPECT_EQ(csr->status_code, 200);
  EXPECT_THAT(csr->body, HasSubstr("-----BEGIN CERTIFICATE REQUEST-----"));
  auto page = Get("/local/vexo_edge_poc/", true);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status_code, 200);
  EXPECT_EQ(page->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->body, HasSubstr("app.js"));

  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(15s);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("HTTPS server shutdown"));

  // A restart reuses both files byte for byte.
  auto again = Start();
  ASSERT_TRUE(again->WaitForOutput(kListening, kOnlineLimit)) << again->Out();
  EXPECT_THAT(again->Out(), HasSubstr("vexo TLS cert reused"));
  EXPECT_EQ(ReadAll(cert()), certBytes);
  EXPECT_EQ(ReadAll(key()), keyBytes);
  again->Signal(SIGTERM);
  EXPECT_TRUE(again->Wait(15s).exited);
}


// LAN clients holding connections in every phase do not hold up a stop: the
// requests that arrived whole are answered (a pipelined burst to its end), the
// others are closed, and the agent ends in order with status 0.
TEST_F(StatusServer, StopIsOrderlyWhateverLocalClientsDo) {
  auto agent = StartOnline();
  ASSERT_FALSE(HasFailure());
  std::vector<std::unique_ptr<support::RawConn>> held;
  auto open = [&](int port, const std::string& send, bool small_receive_buffer = false) {
    held.push_back(std::make_unique<support::RawConn>("127.0.0.1:" + std::to_string(port), small_receive_buffer));
    EXPECT_TRUE(held.back()->Connected());
    if (!send.empty()) held.back()->Send(send);
  };
  for (int i = 0; i < 4; i++) open(httpPort_, "POST /hc HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
  for (int i = 0; i < 400; i++) open(httpPort_, "GET /hc HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  for (int i = 0; i < 100; i++) open(httpsPort_, std::string("\x16\x03\x01\x00\x80", 5));
  std::string page;
  for (int i = 0; i < 20; i++) page += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 32; i++) open(httpPort_, page, true);

  support::RawConn burst("127.0.0.1:" + std::to_string(httpPort_));
  ASSERT_TRUE(burst.Connected());
  const size_t n = 2000;
  std::string requests;
  for (size_t i = 0; i < n; i++) requests += "GET /hc HTTP/1.1\r\nHost: x\r\n\r\n";
  burst.Send(requests);
  ASSERT_GE(burst.ReadUntilCount("HTTP/1.1 200 OK\r\n", 1, 10s), 1u);

  agent->Signal(SIGTERM);
  EXPECT_EQ(burst.ReadUntilCount("HTTP/1.1 200 OK\r\n", n, 15s), n);
  ProcessResult r = agent->Wait(15s);
  ASSERT_TRUE(r.exited) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("server shutdown complete"));
  EXPECT_THAT(r.out, Not(HasSubstr("failed to shutdown server")));
}

// A local client cannot frame a request two ways on either listener: nothing
// after a head with an unknown transfer coding, or without exactly one host in
// HTTP/1.1, is read as a request of its own.
TEST_F(StatusServer, AmbiguousFramingIsRefusedOnBothListeners) {
  auto agent = StartOnline();
  ASSERT_FALSE(HasFailure());
  // Each body is a whole request of its own, which a reader that takes the head
  // as bodiless would answer second.
  const std::string inner = "GET /hc HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked = "1c\r\n" + inner.substr(0, 28) + "\r\n0\r\n\r\n";
  struct Case {
    std::string name, request, status_line;
  } cases[] = {
      {"chunked, identity", "POST /hc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + inner,
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"xchunked", "POST /hc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + inner,
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"identity", "POST /hc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + inner,
       "HTTP/1.1 501 Not Implemented\r\n"},
      // Read whole, body and all: the route answers for its method.
      {"chunked", "POST /hc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked,
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"no host", "GET /hc HTTP/1.1\r\n\r\n" + inner, "HTTP/1.1 400 Bad Request\r\n"},
      {"two hosts", "GET /hc HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + inner, "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/1.0 without host", "GET /hc HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    support::RawConn plain("127.0.0.1:" + std::to_string(httpPort_));
    plain.Send(c.request);
    EXPECT_TRUE(plain.WaitClosed()) << c.name << ": the connection ends";
    const std::string tls = support::TLSExchange("127.0.0.1:" + std::to_string(httpsPort_), c.request);
    for (const auto& [listener, got] : {std::pair<std::string, std::string>{"plain", plain.Got()}, {"TLS", tls}}) {
      EXPECT_THAT(got, ::testing::StartsWith(c.status_line)) << c.name << " (" << listener << "): " << got;
      EXPECT_EQ(got.find("HTTP/1.", 1), std::string::npos) << c.name << " (" << listener << "): one answer: " << got;
    }
  }
  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(15s);
  ASSERT_TRUE(r.exited) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace vexo::e2e
