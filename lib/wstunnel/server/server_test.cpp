#include "lib/wstunnel/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/platform/httpwire/httpwire.h"
#include "lib/platform/lookup/lookup.h"
#include "lib/wstunnel/response/response.h"
#include "tests/fakes/test_pki.h"
#include "tests/fakes/tunnel/tunnel_double.h"
#include "tests/support/gate.h"

namespace vexo::wstunnel_server {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound of every wait for something that must happen

class LogLines {
 public:
  LogLines() {
    log = logging::NewLineLogger(logging::Level::Debug, [this](std::string_view s) {
      std::lock_guard l(mu_);
      lines_.emplace_back(s);
      cv_.notify_all();
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  std::vector<std::string> Matching(const std::string& msg) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(msg) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  int Count(const std::string& msg) { return static_cast<int>(Matching(msg).size()); }
  bool WaitFor(const std::string& msg, int n = 1) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] {
      int c = 0;
      for (auto& s : lines_) c += s.find(msg) != std::string::npos;
      return c >= n;
    });
  }
  std::string Text() {
    std::string t;
    for (auto& l : Lines()) t += l;
    return t;
  }
  // The "backoff" values logged, in seconds.
  std::vector<double> Backoffs() {
    std::vector<double> out;
    const std::string key = "\"backoff\":";
    for (auto& l : Matching("server is backing off")) {
      size_t at = l.find(key);
      if (at != std::string::npos) out.push_back(std::stod(l.substr(at + key.size())));
    }
    return out;
  }
  logging::LoggerPtr log;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::string Body(const std::string& frame) {
  auto f = tunnel::SplitFrame(frame);
  if (!f) return "<bad frame>";
  auto r = httpwire::ParseResponse(f->payload);
  return r ? r->body : "<bad payload>";
}

http::Request Get(const std::string& path) {
  http::Request r;
  r.method = "GET";
  r.request_uri = path;
  r.host = "device";
  return r;
}

http::Request Post(const std::string& path, size_t n) {
  http::Request r = Get(path);
  r.method = "POST";
  r.body.assign(n, 'b');
  return r;
}

// The next answer's status and body; its id must be `id`.
std::pair<std::string, std::string> StatusAndBody(tunnel::Peer& peer, int64_t id) {
  auto m = peer.ReadMessage(kWait);
  if (!m) return {"<none>", ""};
  auto f = tunnel::SplitFrame(*m);
  if (!f) return {"<bad frame>", ""};
  EXPECT_EQ(f->header, "{\"id\":" + std::to_string(id) + ",\"msg\":\"data\"}");
  auto r = httpwire::ParseResponse(f->payload);
  return {r ? r->status : "<bad>", r ? r->body : ""};
}

// A tunnel server against a tunnel double, with small periods.
class Harness {
 public:
  explicit Harness(tunnel::Options opt = {}) {
    cloud = std::move(*tunnel::TunnelDouble::Start(opt));
    o.RHPHost = cloud->URL();
    o.TokenFunc = [this]() -> Result<std::string> { return "tok-" + std::to_string(++tokens); };
    o.MaxConcurrentRequests = 5;
    o.RequestBackupTimeout = 15s;
    o.Log = logs.log;
    o.Timing.PingInterval = 30s;
    o.Timing.ReadTimeout = 60s;
    o.Timing.BackoffBase = 20ms;
    o.Timing.BackoffMax = 160ms;
    o.Timing.ShortLived = 0s;
  }
  // The server, built from o on first use: a test sets o before.
  Server& Srv() {
    if (!srv) srv = std::make_unique<Server>(o);
    return *srv;
  }
  void Start() {
    Srv();
    loop = std::thread([this] { result = srv->ListenAndServe(); });
  }
  std::shared_ptr<tunnel::Peer> Connection() {
    auto p = cloud->WaitConnection(kWait);
    EXPECT_TRUE(p) << (p ? "" : p.error().What());
    if (p) peers.push_back(*p);
    return p ? *p : nullptr;
  }
  ~Harness() { Stop(); }
  void Stop() {
    if (!loop.joinable()) return;
    // The cloud reads to the end and so answers the close frame, as any peer does:
    // a connection the test never read from would hold Close for its whole wait.
    for (auto& p : peers) p->StartReader();
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), kWait);
    auto r = srv->Close(ctx);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    loop.join();
    EXPECT_EQ(result.What(), "server is closed");
  }

  LogLines logs;
  std::unique_ptr<tunnel::TunnelDouble> cloud;
  std::vector<std::shared_ptr<tunnel::Peer>> peers;  // every connection Connection() handed out
  Options o;
  std::unique_ptr<Server> srv;
  std::atomic<int> tokens{0};
  std::thread loop;
  Error result;
};

void Echo(http::ResponseWriter& w, http::Request& r) {
  w.Headers().Set("Content-Type", "text/plain");
  std::string body = r.method + " " + r.url.path + " " + r.body;
  auto full = response::Convert(w);
  if (full) {
    (void)(*full)->FullWrite(200, body);
  } else {
    (void)w.Write(body);
  }
}

TEST(Server, AnswersEachRequestWithOneFrameAndSendsAFreshToken) {
  Harness h;
  h.o.Handler = Echo;
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Token(), "tok-1");
  http::Request req = Get("/api/echo?x=1");
  req.method = "POST";
  req.body = "payload";
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(11, req)));
  auto m = peer->ReadMessage(kWait);
  ASSERT_TRUE(m) << m.error().What();
  auto f = tunnel::SplitFrame(*m);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header, R"({"id":11,"msg":"data"})");
  auto r = httpwire::ParseResponse(f->payload);
  ASSERT_TRUE(r);
  const std::string date = r->header.Get("Date");
  EXPECT_THAT(date, MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC"));
  EXPECT_EQ(f->payload, "HTTP/1.1 200 OK\r\nContent-Length: 22\r\nConnection: Keep-Alive\r\nContent-Type: text/plain\r\n"
                        "Date: " + date + "\r\nServer: vexo\r\n\r\nPOST /api/echo payload");
  // Nothing else was sent for that request.
  EXPECT_FALSE(peer->ReadMessage(100ms));

  // A dropped connection is redialled at once, with a new token.
  peer->Close();
  auto second = h.Connection();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Token(), "tok-2");
  EXPECT_TRUE(h.logs.Backoffs().empty());
  // The token is a secret: never in the log.
  EXPECT_THAT(h.logs.Text(), Not(HasSubstr("tok-1")));
}

TEST(Server, WorksOverTLS) {
  auto pki = fakes::TestPKI::Create();
  ASSERT_TRUE(pki) << pki.error().What();
  tunnel::Options opt;
  opt.tls = true;
  opt.cert_file = (*pki)->ServerCertFile();
  opt.key_file = (*pki)->ServerKeyFile();
  opt.expected_token = "tok-1";
  {
    Harness h(opt);
    h.o.Handler = Echo;
    h.o.Dialer = DialerOptions{};
    h.o.Dialer->CAFile = (*pki)->CAFile();
    h.Start();
    auto peer = h.Connection();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(1, Get("/secure"))));
    auto m = peer->ReadMessage(kWait);
    ASSERT_TRUE(m);
    EXPECT_EQ(Body(*m), "GET /secure ");
  }
}

TEST(Server, MalformedFramesGetNoAnswerAndTheConnectionGoesOn) {
  Harness h;
  h.o.Handler = Echo;
  h.o.Timing.RepeatedErrorInterval = 0s;  // every line, to see each error
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  const std::string bad[] = {
      std::string(1, '\x01'),
      tunnel::MakeFrame("{}", "").substr(0, 3) + std::string(1, '\x7f'),  // ok length
      std::string("\x00\x20{}", 4),                                      // promises more
      std::string("\x0f\xff", 2) + std::string(4095, ' '),               // header too big
      tunnel::MakeFrame("{not json", ""),
      tunnel::MakeFrame(R"({"id":5,"msg":"data"})", ""),                 // no request
      tunnel::MakeFrame(R"({"id":5,"msg":"data"})", "NOT HTTP\r\n\r\n"),
      tunnel::MakeFrame(R"({"id":5,"msg":"Data"})", ""),                 // not a known legacy type
      tunnel::MakeFrame(R"({"id":5,"msg":"live","action":"9"})", ""),
      // An id past the signed range is a wrongly typed id, not a wrapped one.
      tunnel::MakeFrame(R"({"id":18446744073709551615,"msg":"data"})", httpwire::SerializeRequest(Get("/x"))),
  };
  for (const auto& b : bad) ASSERT_TRUE(peer->Send(b));
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(77, Get("/after"))));
  auto m = peer->ReadMessage(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(tunnel::SplitFrame(*m)->header, R"({"id":77,"msg":"data"})");
  EXPECT_EQ(Body(*m), "GET /after ");
  EXPECT_EQ(h.cloud->Connects(), 1);
  EXPECT_EQ(h.logs.Count("failed to parse message from source"), 10);
  EXPECT_THAT(h.logs.Text(), HasSubstr("invalid character 'n' looking for beginning of object key string"));
  EXPECT_THAT(h.logs.Text(), HasSubstr("cannot unmarshal number 18446744073709551615 into Go struct field Header.id"));
}

// A cloud that floods the tunnel with malformed frames gets one line, then one
// with the count, per connection (each interval, here longer than the test).
TEST(Server, AFloodOfMalformedFramesIsLoggedWithItsCount) {
  Harness h;
  h.o.Handler = Echo;
  h.o.Timing.RepeatedErrorInterval = 1h;
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  const std::string bad = tunnel::MakeFrame("{not json", "");
  for (int i = 0; i < 2000; i++) ASSERT_TRUE(peer->Send(bad));
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(7, Get("/after"))));
  ASSERT_TRUE(peer->ReadMessage(kWait));
  EXPECT_EQ(h.logs.Count("failed to parse message from source"), 1);
  // The count goes out when the connection ends; the next connection starts afresh.
  peer->Close();
  auto second = h.Connection();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Send(bad));
  ASSERT_TRUE(h.logs.WaitFor("failed to parse message from source", 3));
  auto lines = h.logs.Matching("failed to parse message from source");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], Not(HasSubstr("repeated")));
  EXPECT_THAT(lines[1], HasSubstr("looking for beginning of object key string\", \"repeated\": 1999, "
                                  "\"repeated_over\": "));
  EXPECT_THAT(lines[2], Not(HasSubstr("repeated")));
}

TEST(Server, LegacyFramesGetTheLiveStatusBody) {
  Harness h;
  h.o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(r.method == "DELETE" ? 200 : (r.url.path.ends_with("/status") ? 201 : 503));
  };
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  struct Case {
    std::string header;
    std::string want_header;
    std::string want_body;
  };
  const Case cases[] = {
      {R"({"id":9,"msg":"live","channel_id":"c1","action":"2"})", R"({"id":9,"msg":"live"})", R"({"live_status": 2001})"},
      {R"({"id":10,"msg":"get_live_status","channel_id":"c1"})", R"({"id":10,"msg":"get_live_status"})",
       R"({"live_status": 2001})"},
      {R"({"id":11,"msg":"live","channel_id":"c1","action":"1"})", R"({"id":11,"msg":"live"})", R"({"live_status": 4000})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(peer->Send(tunnel::MakeFrame(c.header, "")));
    auto m = peer->ReadMessage(kWait);
    ASSERT_TRUE(m);
    auto f = tunnel::SplitFrame(*m);
    EXPECT_EQ(f->header, c.want_header);
    EXPECT_EQ(f->payload, c.want_body);
  }
}

TEST(Server, SilentPeerIsPingedThenDropped) {
  Harness h;
  h.o.Handler = Echo;
  h.o.Timing.PingInterval = 50ms;
  h.Start();
  auto silent = h.Connection();  // never reads, so never answers a ping
  ASSERT_TRUE(silent);
  auto next = h.Connection();
  ASSERT_TRUE(next);
  EXPECT_EQ(h.logs.Count("No websocket pong response to previous ping - closing websocket"), 1);
  // The silent side got the ping before being dropped.
  EXPECT_TRUE(silent->WaitClosed(kWait));
  EXPECT_GE(silent->PingsReceived(), 1);
  auto lines = h.logs.Lines();
  auto at = [&](const std::string& s) {
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(s) != std::string::npos) return i;
    }
    return lines.size();
  };
  EXPECT_LT(at("Sending websocket ping"), at("No websocket pong response"));

  // The new connection answers pings (its reader runs): it is pinged, not dropped.
  next->StartReader();
  ASSERT_TRUE(h.logs.WaitFor("Received pong", 3));
  EXPECT_EQ(h.logs.Count("No websocket pong response"), 1);
  EXPECT_EQ(h.cloud->Connects(), 2);
}

TEST(Server, QuietConnectionEndsAtTheReadDeadline) {
  Harness h;
  h.o.Handler = Echo;
  h.o.Timing.ReadTimeout = 80ms;
  h.Start();
  auto quiet = h.Connection();
  ASSERT_TRUE(quiet);
  auto next = h.Connection();
  ASSERT_TRUE(next);
  EXPECT_GE(h.logs.Count("Read pump websocket closed by peer"), 1);
  EXPECT_EQ(h.logs.Count("No websocket pong response"), 0);
}

TEST(Server, APingingCloudIsNeverPinged) {
  Harness h;
  h.o.Handler = Echo;
  h.o.Timing.PingInterval = 150ms;
  h.o.Timing.ReadTimeout = 300ms;
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  peer->StartReader();
  for (int i = 0; i < 12; i++) {
    ASSERT_TRUE(peer->Ping());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(peer->PingsReceived(), 0);
  EXPECT_EQ(h.cloud->Connects(), 1);
  EXPECT_GE(h.logs.Count("Received ping"), 12);
}

TEST(Server, FailedConnectsBackOffDoublingUpToTheCap) {
  Harness h;
  h.o.Handler = Echo;
  std::mutex refusedMu;
  std::vector<std::string> refused;
  h.o.TokenRefused = [&](const std::string& token) {
    std::lock_guard l(refusedMu);
    refused.push_back(token);
  };
  h.cloud->RefuseWith(401);
  h.Start();
  ASSERT_TRUE(h.cloud->WaitAttempts(7, kWait));
  ASSERT_TRUE(h.logs.WaitFor("server is backing off", 6));
  auto b = h.logs.Backoffs();
  ASSERT_GE(b.size(), 6u);
  std::vector<double> want = {0.02, 0.04, 0.08, 0.16, 0.16, 0.16};
  EXPECT_EQ(std::vector<double>(b.begin(), b.begin() + 6), want);
  auto err = h.logs.Matching("error connecting to server");
  ASSERT_FALSE(err.empty());
  EXPECT_THAT(err[0], HasSubstr("failed to connect to server(" + h.cloud->URL() + ") status code: 401 Unauthorized"));
  // Every attempt asked for a token of its own.
  auto tokens = h.cloud->Tokens();
  EXPECT_EQ(tokens[0], "tok-1");
  EXPECT_EQ(tokens[1], "tok-2");
  // Each refused token was handed back, so a token cache can drop it.
  {
    std::lock_guard l(refusedMu);
    ASSERT_GE(refused.size(), 2u);
    EXPECT_EQ(refused[0], "tok-1");
    EXPECT_EQ(refused[1], "tok-2");
  }
  EXPECT_THAT(h.logs.Text(), Not(HasSubstr("tok-1")));

  // A successful connect resets the back-off: a drop is redialled at once.
  h.cloud->RefuseWith(0);
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  size_t before = h.logs.Backoffs().size();
  peer->Close();
  ASSERT_TRUE(h.Connection());
  EXPECT_EQ(h.logs.Backoffs().size(), before);
}

// A name server that answers after the handshake limit still lets the tunnel
// connect: the lookup may take up to the longest back-off wait, and the
// handshake limit counts from its answer. A lookup that outlasts that wait is
// a failed connect.
TEST(Server, ANameThatAnswersLateStillConnectsWithinTheLongestWait) {
  auto byName = [](const std::string& url) {
    const std::string literal = "127.0.0.1";
    return std::string(url).replace(url.find(literal), literal.size(), "rhp.test");
  };
  {
    Harness h;
    h.o.Handler = Echo;
    h.o.RHPHost = byName(h.cloud->URL());
    h.o.Timing.BackoffMax = 60s;
    h.o.Dialer = DialerOptions{};
    h.o.Dialer->HandshakeTimeout = 200ms;
    h.o.Dialer->Resolve = [](const std::string&, const std::string& port) -> lookup::Result {
      std::this_thread::sleep_for(600ms);  // three handshake limits
      return lookup::Addresses{*lookup::FromText("127.0.0.1", static_cast<uint16_t>(std::stoi(port)))};
    };
    h.Start();
    ASSERT_TRUE(h.Connection());
    EXPECT_EQ(h.logs.Count("error connecting to server"), 0);
  }
  {
    // Shared with the lookup threads, which outlive the dials that gave up on them.
    auto release = std::make_shared<support::Gate>();
    Harness h;
    h.o.Handler = Echo;
    h.o.RHPHost = byName(h.cloud->URL());
    h.o.Timing.BackoffMax = 300ms;
    h.o.Dialer = DialerOptions{};
    h.o.Dialer->HandshakeTimeout = 60s;
    h.o.Dialer->Resolve = [release](const std::string&, const std::string&) -> lookup::Result {
      (void)release->Wait(60s);
      return errors::Fail(Error::New("lookup rhp.test: released"));
    };
    h.Start();
    ASSERT_TRUE(h.logs.WaitFor("error connecting to server", 1));
    EXPECT_THAT(h.logs.Matching("error connecting to server")[0], HasSubstr("dial tcp: lookup rhp.test: i/o timeout"));
    release->Open();
  }
}

// A stop while the tunnel's name lookup hangs (a silent name server) ends the
// lookup with the dial: the stop takes no part of the lookup's own wait (here
// the longest back-off wait, a minute).
TEST(Server, AStopEndsANameLookupInProgress) {
  // Shared with the lookup thread, which outlives the dial that gave up on it.
  auto asked = std::make_shared<support::Gate>();
  auto release = std::make_shared<support::Gate>();
  Harness h;
  h.o.Handler = Echo;
  const std::string literal = "127.0.0.1";
  h.o.RHPHost = h.cloud->URL().replace(h.cloud->URL().find(literal), literal.size(), "rhp.test");
  h.o.Timing.BackoffMax = 60s;
  h.o.Dialer = DialerOptions{};
  h.o.Dialer->Resolve = [asked, release](const std::string&, const std::string&) -> lookup::Result {
    asked->Open();
    (void)release->Wait(60s);
    return errors::Fail(Error::New("lookup rhp.test: released"));
  };
  h.Start();
  ASSERT_TRUE(asked->Wait(kWait));
  const auto began = std::chrono::steady_clock::now();
  h.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the stop waited for the lookup";
  EXPECT_EQ(h.cloud->Connects(), 0);
  release->Open();
}

TEST(Server, BackOffNeverWaitsLongerThanItsMaximum) {
  Harness h;
  h.o.Handler = Echo;
  h.o.Timing.BackoffBase = 10ms;
  h.o.Timing.BackoffMax = 50ms;  // not a power-of-two multiple of the base
  std::atomic<int> refused{0};
  h.o.TokenRefused = [&](const std::string&) { refused++; };
  h.cloud->RefuseWith(503);
  h.Start();
  ASSERT_TRUE(h.logs.WaitFor("server is backing off", 6));
  auto b = h.logs.Backoffs();
  ASSERT_GE(b.size(), 6u);
  EXPECT_EQ(std::vector<double>(b.begin(), b.begin() + 6), (std::vector<double>{0.01, 0.02, 0.04, 0.05, 0.05, 0.05}));
  EXPECT_EQ(refused, 0) << "a busy cloud did not refuse the token";
}

TEST(Server, TokenFailureIsLoggedAndBackedOff) {
  Harness h;
  h.o.Handler = Echo;
  std::atomic<int> calls{0};
  h.o.TokenFunc = [&]() -> Result<std::string> {
    if (++calls < 3) return errors::Fail(Error::New("no certificate yet"));
    return std::string("late-token");
  };
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Token(), "late-token");
  EXPECT_EQ(h.logs.Count("failed to get token: no certificate yet"), 2);
  EXPECT_EQ(h.logs.Backoffs(), (std::vector<double>{0.02, 0.04}));
}

TEST(Server, BusyWorkersMakeTheNextRequestWaitThenAnswer429) {
  Harness h;
  h.o.Timing.WorkerWait = 100ms;
  support::Gate release;
  std::atomic<int> running{0};
  h.o.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    running++;
    EXPECT_TRUE(release.Wait());
    Echo(w, r);
  };
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  for (int i = 1; i <= 5; i++) ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(i, Get("/busy"))));
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(6, Get("/sixth"))));
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(7, Get("/seventh"))));
  for (int id : {6, 7}) {
    auto m = peer->ReadMessage(kWait);
    ASSERT_TRUE(m);
    auto f = tunnel::SplitFrame(*m);
    EXPECT_EQ(f->header, "{\"id\":" + std::to_string(id) + ",\"msg\":\"data\"}");
    auto r = httpwire::ParseResponse(f->payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "429 Too Many Requests");
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header.Get("Content-Length"), "0");
  }
  EXPECT_EQ(running.load(), 5);
  release.Open();
  std::set<std::string> ids;
  for (int i = 0; i < 5; i++) {
    auto m = peer->ReadMessage(kWait);
    ASSERT_TRUE(m);
    ids.insert(tunnel::SplitFrame(*m)->header);
    EXPECT_EQ(Body(*m), "GET /busy ");
  }
  EXPECT_EQ(ids.size(), 5u);
}

// Request frames held in memory (waiting for a worker or being served) share one
// budget; a frame that does not fit waits like one that finds every worker busy.
TEST(Server, RequestsBeyondTheMemoryBudgetWaitThenAnswer429) {
  Harness h;
  h.o.Timing.WorkerWait = 100ms;
  h.o.RequestMemoryBudget = 100 << 10;
  support::Gate release;
  std::promise<void> started;
  h.o.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/hold") {
      started.set_value();
      EXPECT_TRUE(release.Wait());
    }
    auto full = response::Convert(w);
    (void)(*full)->FullWrite(200, r.url.path + " " + std::to_string(r.body.size()));
  };
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  auto answer = [&](int64_t id) { return StatusAndBody(*peer, id); };
  // 80 KiB held by a handler that waits.
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(1, Post("/hold", 80 << 10))));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  // Another 80 KiB does not fit although four workers are free: 429.
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(2, Post("/big", 80 << 10))));
  // A small one fits beside the held one.
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(3, Post("/small", 1 << 10))));
  EXPECT_EQ(answer(2), (std::pair<std::string, std::string>{"429 Too Many Requests", ""}));
  EXPECT_EQ(answer(3), (std::pair<std::string, std::string>{"200 OK", "/small 1024"}));
  release.Open();
  EXPECT_EQ(answer(1), (std::pair<std::string, std::string>{"200 OK", "/hold 81920"}));

  // Once nothing is held, a frame larger than the whole budget is taken. The held
  // frame's bytes are given back when its handler has returned, just after its
  // answer went out, so a try right after that answer may still find them held.
  std::pair<std::string, std::string> huge;
  const auto until = std::chrono::steady_clock::now() + kWait;
  for (int64_t id = 4;; ++id) {
    ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(id, Post("/huge", 150 << 10))));
    huge = answer(id);
    if (huge.first != "429 Too Many Requests" || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(huge, (std::pair<std::string, std::string>{"200 OK", "/huge 153600"}));
}

// A frame that does not fit in the budget is answered 429 at once: the connection
// reads on, and once room is made the next frame is served.
TEST(Server, AFrameBeyondTheBudgetIsRefusedAtOnceAndReadingGoesOn) {
  Harness h;
  h.o.Timing.WorkerWait = kWait;
  h.o.RequestMemoryBudget = 100 << 10;
  support::Gate release;
  std::promise<void> started;
  h.o.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/hold") {
      started.set_value();
      EXPECT_TRUE(release.Wait());
    }
    auto full = response::Convert(w);
    (void)(*full)->FullWrite(200, r.url.path + " " + std::to_string(r.body.size()));
  };
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(1, Post("/hold", 80 << 10))));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(2, Post("/next", 80 << 10))));
  EXPECT_EQ(StatusAndBody(*peer, 2), (std::pair<std::string, std::string>{"429 Too Many Requests", ""}));
  release.Open();
  EXPECT_EQ(StatusAndBody(*peer, 1), (std::pair<std::string, std::string>{"200 OK", "/hold 81920"}));
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(3, Post("/next", 80 << 10))));
  EXPECT_EQ(StatusAndBody(*peer, 3), (std::pair<std::string, std::string>{"200 OK", "/next 81920"}));
}

// Handlers stuck for many ping intervals (a camera that does not answer) neither
// stop the reading of the cloud's control frames nor end the tunnel: the pongs
// keep arriving, requests beyond the workers wait their turn, and requests
// answered from memory are served meanwhile on their own lane.
TEST(Server, StuckHandlersNeverStopTheTunnelReading) {
  Harness h;
  // The read time-out leaves a busy machine room for a late pong (a peer's
  // pong late by more than it ends the tunnel, which is not what this tests).
  h.o.Timing.PingInterval = 50ms;
  h.o.Timing.ReadTimeout = 600ms;
  h.o.Timing.WorkerWait = kWait;
  h.o.FromMemory = [](const http::Request& r) { return r.url.path == "/snapshot"; };
  support::Gate release;
  std::atomic<int> stuck{0};
  h.o.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/camera") {
      stuck++;
      EXPECT_TRUE(release.Wait());
    }
    Echo(w, r);
  };
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  // Five stuck on the camera and three more waiting behind them.
  for (int i = 1; i <= 8; i++) ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(i, Get("/camera")))) << h.logs.Text();
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(9, Get("/snapshot")))) << h.logs.Text();
  EXPECT_EQ(StatusAndBody(*peer, 9), (std::pair<std::string, std::string>{"200 OK", "GET /snapshot "}));
  // Many ping intervals and read time-outs long: the pongs are read all along.
  ASSERT_TRUE(h.logs.WaitFor("Received pong", 30)) << h.logs.Text();
  EXPECT_EQ(stuck.load(), 5);
  EXPECT_EQ(h.logs.Count("No websocket pong response"), 0);
  EXPECT_EQ(h.cloud->Connects(), 1);
  release.Open();
  std::set<std::string> ids;
  for (int i = 0; i < 8; i++) {
    auto m = peer->ReadMessage(kWait);
    ASSERT_TRUE(m);
    ids.insert(tunnel::SplitFrame(*m)->header);
    EXPECT_EQ(Body(*m), "GET /camera ");
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(h.cloud->Connects(), 1);
}

TEST(Server, LateAnswerIsNotSentOnTheNextConnection) {
  Harness h;
  support::Gate release;
  std::promise<Error> late;
  std::promise<void> started;
  std::atomic<bool> first{true};
  h.o.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (first.exchange(false)) {
      started.set_value();
      EXPECT_TRUE(release.Wait());
      auto full = response::Convert(w);
      auto res = (*full)->FullWrite(200, "late");
      late.set_value(res ? Error{} : res.error());
      return;
    }
    Echo(w, r);
  };
  h.Start();
  auto old = h.Connection();
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->Send(tunnel::MakeRequestFrame(1, Get("/slow"))));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  old->Close();
  auto next = h.Connection();
  ASSERT_TRUE(next);
  release.Open();
  auto fut = late.get_future();
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
  Error err = fut.get();
  EXPECT_EQ(err.What(),
            "failed to send response to websocket writer routing websocket has closed response cannot be forwarded");
  ASSERT_TRUE(next->Send(tunnel::MakeRequestFrame(2, Get("/fresh"))));
  auto m = next->ReadMessage(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(tunnel::SplitFrame(*m)->header, R"({"id":2,"msg":"data"})");
}

TEST(Server, ARequestsContextEndsWhenItsConnectionDrops) {
  Harness h;
  std::promise<void> started;
  std::promise<Error> ended;
  h.o.Handler = [&](http::ResponseWriter&, http::Request& r) {
    started.set_value();
    // Bounded: a context that never ends fails the test rather than hanging it.
    if (!r.ctx.WaitFor(kWait)) {
      ended.set_value(Error::New("context still running"));
      return;
    }
    ended.set_value(r.ctx.Err());
  };
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(1, Get("/wait"))));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  peer->Close();
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(2 * kWait), std::future_status::ready);
  EXPECT_TRUE(fut.get().Is(context::Canceled()));
}

TEST(Server, PanicInAHandlerIsLoggedAndSendsNothingMore) {
  Harness h;
  h.o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/panic") {
      (void)w.Write("before");
      throw std::runtime_error("handler exploded");
    }
    Echo(w, r);
  };
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(1, Get("/panic"))));
  auto m = peer->ReadMessage(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(Body(*m), "before");
  ASSERT_TRUE(h.logs.WaitFor("panic occurred"));
  EXPECT_THAT(h.logs.Matching("panic occurred")[0], HasSubstr("handler exploded"));
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(2, Get("/ok"))));
  m = peer->ReadMessage(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(tunnel::SplitFrame(*m)->header, R"({"id":2,"msg":"data"})");
}

TEST(Server, ShortLivedConnectionsBackOffAfterTheFirstRedial) {
  // Without the threshold, a cloud that accepts and drops is redialled at once
  // every time; with it, only the first redial is immediate.
  for (auto threshold : {0s, 5s}) {
    Harness h;
    h.o.Handler = Echo;
    h.o.Timing.ShortLived = threshold;
    h.cloud->DropOnAccept(true);
    h.Start();
    ASSERT_TRUE(h.logs.WaitFor("server connected", 5));
    h.Stop();
    auto b = h.logs.Backoffs();
    if (threshold == 0s) {
      EXPECT_TRUE(b.empty());
    } else {
      ASSERT_GE(b.size(), 3u);
      EXPECT_EQ(std::vector<double>(b.begin(), b.begin() + 3), (std::vector<double>{0.02, 0.04, 0.08}));
      // The first backing off comes only after the second connection.
      auto lines = h.logs.Lines();
      int connected = 0;
      for (auto& l : lines) {
        if (l.find("server connected") != std::string::npos) connected++;
        if (l.find("server is backing off") != std::string::npos) break;
      }
      EXPECT_EQ(connected, 2);
    }
  }
}

TEST(Server, SettingsOutOfRangeTakeDefaults) {
  struct Case {
    int workers;
    Clock::duration wait;
    int want_workers;
    Clock::duration want_wait;
    int warnings;
  };
  const Case cases[] = {
      {0, 999ms, 8, 5s, 2}, {33, 31s, 8, 5s, 2}, {1, 1s, 1, 1s, 0}, {32, 30s, 32, 30s, 0},
  };
  for (const auto& c : cases) {
    LogLines logs;
    Server s({.MaxConcurrentRequests = c.workers, .RequestBackupTimeout = c.wait, .Log = logs.log});
    // Without an address the settings are applied and the server stops there.
    Error e = s.ListenAndServe();
    EXPECT_EQ(e.What(), "error with initial configuration: RHPHost is required for server to work");
    EXPECT_EQ(s.Settings().MaxConcurrentRequests, c.want_workers);
    EXPECT_EQ(s.Settings().RequestBackupTimeout, c.want_wait);
    EXPECT_EQ(logs.Count("invalid max concurrent requests updated") + logs.Count("invalid Request BackupTimeout updated"),
              c.warnings);
    EXPECT_TRUE(s.Close(Context::Background()));
  }
  Options o{.RHPHost = "ws://127.0.0.1:1/"};
  EXPECT_EQ(Server(o).ListenAndServe().What(),
            "error with initial configuration: token function is required for server to work");
  o.TokenFunc = [] { return Result<std::string>("t"); };
  EXPECT_EQ(Server(o).ListenAndServe().What(),
            "error with initial configuration: handler is required for server to work");
}

TEST(Server, CloseEndsABackOffWaitAndMayBeRepeated) {
  Harness h;
  h.o.Handler = Echo;
  h.o.Timing.BackoffBase = 1h;
  h.o.Timing.BackoffMax = 1h;
  h.cloud->RefuseWith(503);
  h.Start();
  ASSERT_TRUE(h.logs.WaitFor("server is backing off"));
  h.Stop();  // would take an hour if the wait were not interrupted
  EXPECT_TRUE(h.srv->Close(Context::Background()));

  Server never_started(Options{});
  EXPECT_TRUE(never_started.Close(Context::Background()));
}

// The first step of a stop: the live connection serves on, but once it drops
// nothing is dialled again; a dial in progress (here an upgrade nobody answers)
// ends at once instead of running to its handshake time-out.
TEST(Server, StopRedialsKeepsTheConnectionButDialsNoMore) {
  {
    Harness h;
    h.o.Handler = Echo;
    h.Start();
    auto peer = h.Connection();
    ASSERT_TRUE(peer);
    // The cloud's side sees the upgrade before the agent has read its answer: a
    // stop before then ends that dial, which is not the case this one tests.
    ASSERT_TRUE(h.logs.WaitFor("server connected"));
    h.srv->StopRedials();
    ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(3, Get("/still"))));
    EXPECT_EQ(StatusAndBody(*peer, 3), (std::pair<std::string, std::string>{"200 OK", "GET /still "}));
    const int attempts = h.cloud->Attempts();
    peer->Close();
    h.loop.join();  // the loop ends with the connection
    EXPECT_EQ(h.result.What(), "server is closed");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.cloud->Attempts(), attempts);
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), kWait);
    EXPECT_TRUE(h.srv->Close(ctx));
  }
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    LogLines logs;
    Options o;
    o.RHPHost = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api/v3/vexo/test-device";
    o.TokenFunc = []() -> Result<std::string> { return std::string("tok"); };
    o.Handler = Echo;
    o.Log = logs.log;
    Server srv(o);
    Error result;
    std::thread loop([&] { result = srv.ListenAndServe(); });
    std::this_thread::sleep_for(300ms);  // the dial waits for the upgrade's answer
    const auto stopped = std::chrono::steady_clock::now();
    srv.StopRedials();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s) << "the dial ran on to its time-out";
    EXPECT_EQ(result.What(), "server is closed");
    EXPECT_EQ(logs.Count("error connecting to server"), 0);
    EXPECT_TRUE(srv.Close(Context::Background()));
  }
}

TEST(Server, CloseWaitsForBusyWorkersWithinItsContext) {
  Harness h;
  support::Gate release;
  std::promise<void> started;
  h.o.Handler = [&release, &started](http::ResponseWriter& w, http::Request&) {
    started.set_value();
    EXPECT_TRUE(release.Wait());
    w.WriteHeader(200);
  };
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(tunnel::MakeRequestFrame(1, Get("/hold"))));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 50ms);
  auto r = h.srv->Close(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to wait for all workers to finish");
  release.Open();
  h.loop.join();
  EXPECT_EQ(h.result.What(), "server is closed");
  EXPECT_TRUE(h.srv->Close(Context::Background()));
}

}  // namespace
}  // namespace vexo::wstunnel_server

namespace vexo::wstunnel_server {
namespace {

size_t ThreadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST(Server, ARunningTunnelHoldsNoThreadOfItsOwnThroughConnectsAndRedials) {
  Harness h;
  h.o.Handler = Echo;
  // Dials run on a pool whose workers go as soon as they are idle.
  h.o.Pool = std::make_shared<task::Pool>(task::PoolOptions{.max_workers = 1, .idle_timeout = 1ms});
  (void)runtime::Runtime::Default();
  const size_t before = ThreadsOfProcess();
  std::promise<Error> ended;
  h.Srv().Start([&](Error e) { ended.set_value(std::move(e)); });
  auto first = h.Connection();
  ASSERT_TRUE(first);
  first->Close();  // the cloud drops it: the loop redials
  auto second = h.Connection();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Token(), "tok-2");
  bool back = false;
  for (int i = 0; i < 2000 && !back; i++) {
    back = ThreadsOfProcess() == before;
    if (!back) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(back) << ThreadsOfProcess() << " threads, " << before << " before";
  second->StartReader();  // the cloud answers the close frame as any peer does
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), kWait);
  EXPECT_TRUE(h.srv->Close(ctx));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get().What(), "server is closed");
}

}  // namespace
}  // namespace vexo::wstunnel_server

namespace vexo::wstunnel_server {
namespace {

TEST(Server, CloseEndsTheTunnelWithACloseFrame) {
  Harness h;
  h.o.Handler = Echo;
  h.Start();
  auto peer = h.Connection();
  ASSERT_TRUE(peer);
  peer->StartReader();  // the cloud answers the close frame as any peer does
  // The cloud holds the connection once it has sent its upgrade answer; the
  // server holds it once it has read that answer. A close in between ends a
  // dial, not a tunnel, and a dial ends with no close frame.
  ASSERT_TRUE(h.logs.WaitFor("server connected"));
  h.Stop();
  ASSERT_TRUE(peer->WaitClosed(kWait));
  EXPECT_EQ(peer->CloseCodeReceived(), websocket::CloseNormalClosure);
}

}  // namespace
}  // namespace vexo::wstunnel_server
