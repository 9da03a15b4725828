/*
 * Runs the diagnostics tunnel and its remote-access routes over loopback, with a double for the
 * cloud and echo servers for the device's local ports. A fixture test first calls StartClaimed or
 * starts a management of its own, and the cloud double then hands out the connections the device
 * dialled. Requests travel as frames over the diagnostics connection, one at a time, and the
 * relays they open arrive at the double as further peers. Plain tests at the end check the request
 * decoder, the proxy link, the time-out, the worker settings and the listen-port parser.
 */
#include "src/logger/logger.h"
#include "src/application/diagnostics/diagnostics_management.h"
#include "src/application/diagnostics/rda_service.h"

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/httpwire/httpwire.h"
#include "tests/fakes/test_pki.h"
#include "tests/fakes/tunnel/echo_server.h"
#include "tests/fakes/tunnel/remote_access_double.h"
#include "tests/fakes/tunnel/tunnel_double.h"
#include "tests/support/loopback.h"
#include "tests/support/rigs/subject_keys.h"
#include "tests/support/temp_dir.h"

namespace vexo::application_diagnostics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tunnel::EchoServer;
using tunnel::RemoteAccessDouble;
using tunnel::RemoteKind;
using tunnel::RemotePeer;

// A status source the tests steer through its public fields. They change them only between
// requests, since the service reads them while it handles one.
class FakeStatus : public StatusListenerSource {
 public:
  std::tuple<std::string, bool, bool> StatusListenerAddr() const override {
    if (throws) throw std::runtime_error("status source broke");
    return {addr, tls, exists};
  }
  std::string addr;
  bool tls = false;
  bool exists = true;
  bool throws = false;
};

struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
};

// With a PKI the double serves TLS under its server certificate, with null it serves plain
// connections. A failed start is recorded as a test failure and gives null, so callers that go on
// to use the double check it first.
std::unique_ptr<RemoteAccessDouble> StartCloud(const std::shared_ptr<fakes::TestPKI>& pki) {
  tunnel::RemoteAccessOptions o;
  if (pki) {
    o.tls = true;
    o.cert_file = pki->ServerCertFile();
    o.key_file = pki->ServerKeyFile();
  }
  auto d = RemoteAccessDouble::Start(o);
  EXPECT_TRUE(d) << d.error().Text();
  return d ? std::move(*d) : nullptr;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = fakes::TestPKI::Create();
    ASSERT_TRUE(pki);
    pki_ = *pki;
    cloud_ = StartCloud(pki_);
    ASSERT_TRUE(cloud_);
    auto e = EchoServer::Start();
    ASSERT_TRUE(e);
    echo_ = std::move(*e);
    auto s = EchoServer::Start();
    ASSERT_TRUE(s);
    statusEcho_ = std::move(*s);
    // The listener's address and Options().Service.StatusPort name the same echo server, so a test
    // gets the same status tunnel whichever of the two the service follows, until it changes one.
    status_.addr = ":" + std::to_string(statusEcho_->Port());
  }
  void TearDown() override {
    // Closes the server while the doubles and status_ still live. dm_ is null when a test made its
    // own management or has reset this one.
    if (dm_) (void)dm_->Close(Context::Background());
  }

  // Reads https_ and rdaV2_ when called, so a test sets them before StartClaimed. With a unit of
  // 10 ms, a time-out of 5 lasts 50 ms, and a time-out of 0, which means 1800 units, lasts 18 s.
  ManagementOptions Options() {
    ManagementOptions o;
    o.Dialer = wstunnel_server::DialerOptions{};
    o.Dialer->CAFile = pki_->CAFile();
    o.Service.Tunnel.CAFile = pki_->CAFile();
    o.Service.StatusPort = statusEcho_->Port();
    o.Service.TimeoutUnit = 10ms;
    o.Service.EnableHTTPSSupport = https_;
    o.Service.EnableRDAV2 = rdaV2_;
    return o;
  }

  // Starts the claimed server against the double and takes its connection.
  void StartClaimed() {
    dm_ = std::make_unique<DiagnosticsManagement>(Options());
    // The diagnostics and the remote-access address are the same double; it tells the connections
    // apart by RemoteKind.
    dm_->StartClaimedDeviceServer(Context::Background(), cloud_->URL(), cloud_->URL(), "dev-1", keys_, &status_);
    auto p = cloud_->Wait(RemoteKind::Diagnostics, 10s);
    ASSERT_TRUE(p) << p.error().Text();
    diag_ = *p;
  }

  // Sends one request frame and reads its answer; with `marker`, also checks
  // that the next frame answers a following DELETE (so the request had one frame).
  Answer Call(const std::string& method, const std::string& target, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers = {}, bool marker = false) {
    http::Request req;
    req.method = method;
    auto u = http::URL::ParseRequestURI(target);
    EXPECT_TRUE(u);
    req.url = *u;
    req.host = "device";
    req.body = body;
    for (auto& [k, v] : headers) req.header.Set(k, v);
    // Ids keep rising for the whole test, also over a restarted server, so a late answer to an
    // earlier request cannot pass for this one.
    const int64_t id = ++nextID_;
    EXPECT_TRUE(diag_->Send(tunnel::MakeRequestFrame(id, req)));
    Answer a = ReadAnswer(id);
    // The marker asks for a path without a route and must get 404. Had the first request sent a
    // second frame, ReadAnswer would read that frame here and fail on its id.
    if (marker) {
      http::Request del;
      del.method = "GET";
      del.url = *http::URL::ParseRequestURI("/marker");
      del.host = "device";
      const int64_t mid = ++nextID_;
      EXPECT_TRUE(diag_->Send(tunnel::MakeRequestFrame(mid, del)));
      EXPECT_EQ(ReadAnswer(mid).status, 404) << "the next frame belongs to the next request";
    }
    return a;
  }

  // Takes the next frame, whatever it answers, and checks that its header names this id; requests
  // must therefore be sent and read one after the other. The payload is a whole HTTP response.
  // When nothing arrives, the returned status is 0, which no expectation here accepts.
  Answer ReadAnswer(int64_t id) {
    auto m = diag_->Read(30s);
    if (!m) {
      ADD_FAILURE() << m.error().Text();
      return {};
    }
    auto f = tunnel::SplitFrame(*m);
    EXPECT_TRUE(f);
    EXPECT_EQ(f->header, "{\"id\":" + std::to_string(id) + ",\"msg\":\"data\"}");
    auto r = httpwire::ParseResponse(f->payload);
    EXPECT_TRUE(r) << f->payload;
    return {r->status_code, r->header, r->body};
  }

  // An empty remote leaves the X-Remote header out instead of sending it empty. The time-out
  // counts in units of Service.TimeoutUnit, not in seconds.
  Answer Post(int port, int timeout, const std::string& remote, bool proxy = false) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!remote.empty()) h.emplace_back("X-Remote", remote);
    if (proxy) h.emplace_back("x-rhp-proxy", "true");
    return Call("POST", "/api/v1/tunnel",
                "{\"port\":" + std::to_string(port) + ",\"timeout\":" + std::to_string(timeout) + "}", h);
  }

  // The ports are those of the cloud's peers, not of the device's local servers. Link(9000, 9001)
  // ends in ":9000/local/vexo_edge_poc/index.html?statusport=9001"; without a status port the
  // query is left out altogether.
  std::string Link(int mainPort, std::optional<int> statusPort) {
    std::string l = "https://127.0.0.1:" + std::to_string(mainPort) + "/local/vexo_edge_poc/index.html";
    if (statusPort) l += "?statusport=" + std::to_string(*statusPort);
    return l;
  }

  static std::string Launched(const std::string& link) {
    return "{\"message\":\"Localhost tunnel process successfully launched\",\"url\":\"" + link + "\"}";
  }

  // On a relay the first byte of a message is a connection id and the rest is data. The bytes are
  // sent as one message and collected per id until as many have come back as went out. Returning
  // every id lets the caller see data that came back under a wrong one.
  static std::map<int, std::string> Echo(RemotePeer& p, uint8_t id, const std::string& data, size_t* biggest) {
    std::map<int, std::string> got;
    std::string m(1, static_cast<char>(id));
    EXPECT_TRUE(p.Send(m + data));
    // Looking up got[id] creates its entry, so the map holds the id even when the first read
    // fails.
    while (got[id].size() < data.size()) {
      auto r = p.Read(10s);
      if (!r) {
        ADD_FAILURE() << r.error().Text();
        break;
      }
      *biggest = std::max(*biggest, r->size());
      got[static_cast<uint8_t>((*r)[0])] += r->substr(1);
    }
    return got;
  }

  // A peer can see its connection close before the service has emptied the slot, so this polls:
  // 1000 rounds of 10 ms, about 10 s, before it gives up.
  bool WaitSlotsEmpty() {
    for (int i = 0; i < 1000; ++i) {
      auto s = dm_->Service();
      if (!s->MainTunnel() && !s->StatusTunnel()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<fakes::TestPKI> pki_;
  std::unique_ptr<RemoteAccessDouble> cloud_;
  std::unique_ptr<EchoServer> echo_;
  std::unique_ptr<EchoServer> statusEcho_;
  FakeStatus status_;
  std::shared_ptr<rigs::SubjectKeys> keys_ = std::make_shared<rigs::SubjectKeys>();
  // Declared after the doubles, status_ and keys_, so it is destroyed before them: its service
  // holds a plain pointer to status_.
  std::unique_ptr<DiagnosticsManagement> dm_;
  std::shared_ptr<RemotePeer> diag_;
  int64_t nextID_ = 0;
  bool https_ = false;
  bool rdaV2_ = false;
};

TEST_F(DiagnosticsTest, PostOpensARelayWithItsStatusTunnelAndItsBytesComeBackFramed) {
  StartClaimed();
  EXPECT_EQ(diag_->Request().target, "/api/v3/diagnostics/dev-1");
  EXPECT_EQ(diag_->Token(), "token-for-dev-1");

  Answer a = Post(echo_->Port(), 0, "198.51.100.7");
  // The main relay is expected first and the status tunnel second. The link in the body confirms
  // the order, as it names the first peer's port as the main one.
  auto main = cloud_->Wait(RemoteKind::RDA, 10s);
  auto status = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(main && status);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body, Launched(Link((*main)->Port(), (*status)->Port())));
  EXPECT_EQ((*main)->Request().header.Get("client-ip"), "198.51.100.7");
  EXPECT_EQ((*status)->Request().header.Get("client-ip"), "198.51.100.7");

  std::string data(5000, '\0');
  // A period of 251 does not divide 1024, so neighbouring blocks differ: offset 0 holds 0 and
  // offset 1024 holds 20. A lost or swapped block would show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  size_t biggest = 0;
  auto got = Echo(**main, 42, data, &biggest);
  EXPECT_EQ(got[42], data);
  EXPECT_EQ(got.size(), 1u);
  // At most 1024 data bytes and the id byte in one message, so the 5000 bytes need at least five
  // messages.
  EXPECT_LE(biggest, 1025u);
  // The status tunnel reaches the status page's port.
  biggest = 0;
  // Id 0 is a connection id like the others, not a missing one.
  EXPECT_EQ(Echo(**status, 0, "status?", &biggest)[0], "status?");
  EXPECT_EQ(statusEcho_->Accepted(), 2);  // the opening's test connection and the relay
}

TEST_F(DiagnosticsTest, ASecondPostForThePortReusesAndAnotherPortReplacesBothTunnels) {
  StartClaimed();
  auto first = Post(echo_->Port(), 0, "198.51.100.7");
  ASSERT_EQ(first.status, 200);
  auto main = cloud_->Wait(RemoteKind::RDA, 10s);
  auto status = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(main && status);
  const int attempts = cloud_->Attempts(RemoteKind::RDA);

  // Another client address does not matter for a plain relay: the port alone decides, so the
  // answer carries the first link and the cloud sees no further dial.
  auto again = Post(echo_->Port(), 0, "192.0.2.99");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"message\":\"Localhost tunnel process already exists. Reusing the existing tunnel\",\"url\":\"" +
                            Link((*main)->Port(), (*status)->Port()) + "\"}");
  EXPECT_EQ(cloud_->Attempts(RemoteKind::RDA), attempts);

  auto other = EchoServer::Start();
  ASSERT_TRUE(other);
  auto replaced = Post((*other)->Port(), 0, "198.51.100.7");
  EXPECT_EQ(replaced.status, 200);
  // The service has one main slot and one status slot. A relay for another port therefore ends
  // both old tunnels, although the status page's port has not changed.
  EXPECT_TRUE((*main)->WaitClosed(10s));
  EXPECT_TRUE((*status)->WaitClosed(10s));
  auto main2 = cloud_->Wait(RemoteKind::RDA, 10s);
  auto status2 = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(main2 && status2);
  EXPECT_EQ(replaced.body, Launched(Link((*main2)->Port(), (*status2)->Port())));
}

TEST_F(DiagnosticsTest, TheWatcherClosesATunnelAfterItsTimeOut) {
  StartClaimed();
  ASSERT_EQ(Post(echo_->Port(), 5, "198.51.100.7").status, 200);  // 5 units of 10 ms
  auto main = cloud_->Wait(RemoteKind::RDA, 10s);
  auto status = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(main && status);
  EXPECT_TRUE((*main)->WaitClosed(10s));
  EXPECT_TRUE((*status)->WaitClosed(10s));
  EXPECT_TRUE(WaitSlotsEmpty());
}

TEST_F(DiagnosticsTest, DeleteAnswersAtOnceAndShutsBothTunnelsDown) {
  StartClaimed();
  const std::string want = "{\"data\":{\"message\":\"Localhost tunneling instances have been shutdown\"}}";
  // With nothing open, DELETE gives the same answer as with two tunnels running.
  Answer none = Call("DELETE", "/api/v1/tunnel", "");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, want);

  ASSERT_EQ(Post(echo_->Port(), 0, "198.51.100.7").status, 200);
  auto main = cloud_->Wait(RemoteKind::RDA, 10s);
  auto status = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(main && status);
  // The answer does not wait for the tunnels to end, so their closing is awaited separately below.
  // The marker shows that the shutdown sends no second frame.
  Answer a = Call("DELETE", "/api/v1/tunnel", "", {}, true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body, want);
  EXPECT_TRUE((*main)->WaitClosed(10s));
  EXPECT_TRUE((*status)->WaitClosed(10s));
  EXPECT_TRUE(WaitSlotsEmpty());
}

TEST_F(DiagnosticsTest, ATunnelThatEndsLeavesOnlyItsOwnSlot) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "HTTPS support on" : "HTTPS support off");
    // Set before StartClaimed, which copies it into the options of the management made for this
    // round.
    https_ = https;
    StartClaimed();
    ASSERT_EQ(Post(echo_->Port(), 0, "198.51.100.7").status, 200);
    auto main = cloud_->Wait(RemoteKind::RDA, 10s);
    auto status = cloud_->Wait(RemoteKind::RDA, 10s);
    ASSERT_TRUE(main && status);
    auto mainTunnel = dm_->Service()->MainTunnel();
    // The cloud drops the status tunnel: it ends, and only its slot empties.
    (*status)->Close();
    for (int i = 0; i < 1000 && dm_->Service()->StatusTunnel(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(dm_->Service()->StatusTunnel());
    // Compares the pointers: the slot must still hold the very same tunnel, not a new one opened
    // in its place.
    EXPECT_EQ(dm_->Service()->MainTunnel(), mainTunnel);
    EXPECT_TRUE(mainTunnel->IsOpen());
    // So the next POST for the port reuses the running tunnel, and DELETE ends it.
    const int attempts = cloud_->Attempts(RemoteKind::RDA);
    EXPECT_THAT(Post(echo_->Port(), 0, "198.51.100.7").body, HasSubstr("Reusing the existing tunnel"));
    EXPECT_EQ(cloud_->Attempts(RemoteKind::RDA), attempts);
    EXPECT_EQ(Call("DELETE", "/api/v1/tunnel", "").status, 200);
    EXPECT_TRUE((*main)->WaitClosed(10s));
    EXPECT_TRUE(WaitSlotsEmpty());
    ASSERT_TRUE(dm_->Close(Context::Background()));
    // The next round needs a new management, since the old one has kept the HTTPS setting it was
    // made with.
    dm_.reset();
  }
}

TEST_F(DiagnosticsTest, RefusedPosts) {
  StartClaimed();
  // The last case needs a local port whose dial fails, so the holder stays in scope until all
  // cases have run.
  support::HeldSocket refusing(false);
  ASSERT_TRUE(refusing.ok());
  const int unused = refusing.port();
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;  // prefix
  };
  const std::string ok = "{\"port\":" + std::to_string(echo_->Port()) + "}";
  // A missing port decodes to 0 and so gets the same text as an explicit 0. The valid body is
  // refused when no client address comes with it, and the proxy header makes no difference while
  // EnableRDAV2 is off.
  const std::vector<Case> cases = {
      {"body not JSON", "port=80", {{"X-Remote", "a"}}, 400, "bad request"},
      {"port a string", "{\"port\":\"80\"}", {{"X-Remote", "a"}}, 400, "bad request"},
      {"port a fraction", "{\"port\":80.5}", {{"X-Remote", "a"}}, 400, "bad request"},
      {"no client address", ok, {}, 400, "bad request"},
      {"proxy header without the proxy setting", ok, {{"x-rhp-proxy", "true"}}, 400, "bad request"},
      {"port zero", "{\"port\":0}", {{"X-Remote", "a"}}, 400, "bad request: port 0 is outside 1-65535"},
      {"port missing", "{}", {{"X-Remote", "a"}}, 400, "bad request: port 0 is outside 1-65535"},
      {"port too big", "{\"port\":65536}", {{"X-Remote", "a"}}, 400, "bad request: port 65536 is outside 1-65535"},
      {"port negative", "{\"port\":-22}", {{"X-Remote", "a"}}, 400, "bad request: port -22 is outside 1-65535"},
      {"local port closed", "{\"port\":" + std::to_string(unused) + "}", {{"X-Remote", "a"}}, 502,
       "failed to open tunnel, error: dial tcp localhost:" + std::to_string(unused) + ": connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", "/api/v1/tunnel", c.body, c.headers, true);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, ::testing::StartsWith(c.answer));
    // A 400 must match in full. The 502 ends in the system's own reason after "connect: ", so only
    // its start is compared.
    if (c.status == 400) {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  // No refusal may have reached the cloud, not even the closed local port: the service tries that
  // port before it dials out.
  EXPECT_EQ(cloud_->Attempts(RemoteKind::RDA), 0);
  EXPECT_FALSE(dm_->Service()->MainTunnel());
}

TEST_F(DiagnosticsTest, EveryRequestGetsExactlyOneFrame) {
  // With HTTPS support on, the POST below asks the status source, so the exception rises inside
  // the route.
  https_ = true;
  StartClaimed();
  Answer nf = Call("GET", "/api/v1/other", "", {}, true);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  // The path exists but the method does not, which gives 405 and not the 404 of an unknown path.
  Answer na = Call("PUT", "/api/v1/tunnel", "", {}, true);
  EXPECT_EQ(na.status, 405);
  // A route that fails on the way (here the status source) answers 500 once.
  status_.throws = true;
  Answer boom = Call("POST", "/api/v1/tunnel", "{\"port\":" + std::to_string(echo_->Port()) + "}",
                     {{"X-Remote", "a"}}, true);
  // The text comes from the guard around the routes. The marker sent with the request shows that
  // the route had not answered before it threw.
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error");
}

TEST_F(DiagnosticsTest, StatusTunnelFollowsTheStatusListenerWithHTTPSSupport) {
  https_ = true;
  auto tlsStatus = EchoServer::Start({pki_->ServerCertFile(), pki_->ServerKeyFile()});
  ASSERT_TRUE(tlsStatus);
  status_.addr = "0.0.0.0:" + std::to_string((*tlsStatus)->Port());
  status_.tls = true;
  StartClaimed();
  ASSERT_EQ(Post(echo_->Port(), 0, "198.51.100.7").status, 200);
  auto main = cloud_->Wait(RemoteKind::RDA, 10s);
  auto status = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(main && status);
  size_t biggest = 0;
  EXPECT_EQ(Echo(**status, 5, "over tls", &biggest)[5], "over tls");
  // Service.StatusPort still names statusEcho_, so no connection there shows that the listener's
  // address took its place.
  EXPECT_EQ(statusEcho_->Accepted(), 0);

  // Without a listener, no status tunnel and a link without the status port.
  status_.exists = false;
  // Another local port is needed: a second POST for the first one would reuse the running relay
  // and its status tunnel. No restart is needed, as the service asks the status source again for
  // the new relay.
  auto other = EchoServer::Start();
  ASSERT_TRUE(other);
  Answer a = Post((*other)->Port(), 0, "198.51.100.7");
  auto main2 = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(main2);
  EXPECT_EQ(a.body, Launched(Link((*main2)->Port(), std::nullopt)));
  EXPECT_FALSE(dm_->Service()->StatusTunnel());
}

TEST_F(DiagnosticsTest, ProxyTunnelsAnswer307WithTheirLinkAndAreReusedForTheSameClient) {
  // Without this setting the proxy header is ignored, as the refused posts above show.
  rdaV2_ = true;
  StartClaimed();
  Answer a = Post(echo_->Port(), 0, "198.51.100.7", true);
  auto proxy = cloud_->Wait(RemoteKind::Proxy, 10s);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.body, "");
  // The id is what follows the fixed prefix of the path the device dialled. The Location must
  // carry the same id, so the caller is led to this very tunnel.
  const std::string uuid = (*proxy)->Request().target.substr(std::string("/api/v3/diagnostics/proxy/tunnel/").size());
  EXPECT_EQ(a.header.Get("Location"), "/api/v2/proxy/diagnostics/tunnel/" + uuid);
  EXPECT_EQ((*proxy)->Token(), "token-for-dev-1");
  EXPECT_EQ(cloud_->Attempts(RemoteKind::RDA), 0) << "no status tunnel goes with a proxy tunnel";
  size_t biggest = 0;
  EXPECT_EQ(Echo(**proxy, 1, "via proxy", &biggest)[1], "via proxy");

  // The same port and the same client: the link stays and no second proxy tunnel is dialled.
  Answer same = Post(echo_->Port(), 0, "198.51.100.7", true);
  EXPECT_EQ(same.status, 307);
  EXPECT_EQ(same.header.Get("Location"), a.header.Get("Location"));
  EXPECT_EQ(cloud_->Attempts(RemoteKind::Proxy), 1);

  // Unlike a plain relay, a proxy tunnel belongs to one client. Another address replaces it, and
  // so does a missing one, which a proxy request may have without being refused.
  for (std::string client : {"192.0.2.1", ""}) {
    SCOPED_TRACE("client " + client);
    Answer other = Post(echo_->Port(), 0, client, true);
    EXPECT_EQ(other.status, 307);
    EXPECT_NE(other.header.Get("Location"), a.header.Get("Location"));
    EXPECT_TRUE((*proxy)->WaitClosed(10s));
    auto next = cloud_->Wait(RemoteKind::Proxy, 10s);
    ASSERT_TRUE(next);
    // The next round must see this newer tunnel close, not the first, which has already gone.
    proxy = next;
  }
}

TEST_F(DiagnosticsTest, UnclaimedDevicesDialTheEnvironmentOfTheirRegistry) {
  std::unique_ptr<RemoteAccessDouble> envs[3] = {StartCloud(nullptr), StartCloud(nullptr), StartCloud(nullptr)};
  struct Case {
    std::string registry;
    int env;  // 0 preview, 1 integration, 2 production
  };
  // The registry address is compared as exact text. The last case differs from the preview address
  // only by its final slash and therefore falls to production, like an unknown registry.
  for (const Case& c : std::vector<Case>{{"https://preview.example", 0},
                                         {"https://integration.example", 1},
                                         {"https://other.example", 2},
                                         {"https://preview.example/", 2}}) {
    SCOPED_TRACE(c.registry);
    ManagementOptions o = Options();
    o.GlobalRegistrationURL = c.registry;
    o.Preview = {"https://preview.example", envs[0]->URL(), envs[0]->URL()};
    o.Integration = {"https://integration.example", envs[1]->URL(), envs[1]->URL()};
    o.Production = {"", envs[2]->URL(), envs[2]->URL()};
    DiagnosticsManagement dm(o);
    dm.StartUnclaimedDeviceServer("dev-7", keys_, &status_);
    // Returns early because a server is already there. The path with dev-7 and the single attempt
    // counted below both show it.
    dm.StartUnclaimedDeviceServer("dev-8", keys_, &status_);  // only the first acts
    auto p = envs[c.env]->Wait(RemoteKind::Diagnostics, 10s);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Request().target, "/api/v3/diagnostics/dev-7");
    EXPECT_EQ((*p)->Token(), "token-for-dev-7");
    EXPECT_EQ(dm.CurrentDiagnosticsURL(), envs[c.env]->URL());
    ASSERT_TRUE(dm.Close(Context::Background()));
    EXPECT_TRUE((*p)->WaitClosed(10s));
    for (auto& e : envs) EXPECT_EQ(e->Attempts(RemoteKind::Diagnostics), e == envs[c.env] ? 1 : 0);
    for (auto& e : envs) e->Forget();
    for (auto& e : envs) {
      e->Stop();
    }
    // Each round gets fresh doubles, so the attempts count from 0 again. Their addresses are read
    // anew at the top of the loop.
    for (int i = 0; i < 3; ++i) envs[i] = StartCloud(nullptr);
  }
}

// An unreadable registration gives start-up an empty device id.
TEST_F(DiagnosticsTest, AnEmptyDeviceIDIsServedAsIs) {
  ManagementOptions o = Options();
  o.GlobalRegistrationURL = "https://other.example";
  o.Production = {"", cloud_->URL(), cloud_->URL()};
  DiagnosticsManagement dm(o);
  dm.StartUnclaimedDeviceServer("", keys_, &status_);
  auto p = cloud_->Wait(RemoteKind::Diagnostics, 10s);
  ASSERT_TRUE(p);
  // The path is cleaned before the dial, so an empty id leaves no slash at the end. The token is
  // still made, for the empty id.
  EXPECT_EQ((*p)->Request().target, "/api/v3/diagnostics");
  EXPECT_EQ((*p)->Token(), "token-for-");
}

TEST_F(DiagnosticsTest, AClaimedStartKeepsAServerWithTheSameAddressAndReplacesOneWithAnother) {
  StartClaimed();
  // Only the diagnostics address is compared. The new device id dev-2 does not replace the server,
  // and the cloud still counts one connection.
  dm_->StartClaimedDeviceServer(Context::Background(), cloud_->URL(), cloud_->URL(), "dev-2", keys_, &status_);
  EXPECT_EQ(cloud_->Attempts(RemoteKind::Diagnostics), 1);
  ASSERT_EQ(Post(echo_->Port(), 0, "198.51.100.7").status, 200);
  auto main = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(main);

  // Uses the same PKI, because the management already trusts that CA through its options.
  auto second = StartCloud(pki_);
  ASSERT_TRUE(second);
  dm_->StartClaimedDeviceServer(Context::Background(), second->URL(), second->URL(), "dev-2", keys_, &status_);
  EXPECT_TRUE(diag_->WaitClosed(10s));
  EXPECT_TRUE((*main)->WaitClosed(10s)) << "the old service's tunnels go with it";
  auto p = second->Wait(RemoteKind::Diagnostics, 10s);
  ASSERT_TRUE(p);
  // The replacement takes the device id of the call that made it, whereas the earlier call with
  // dev-2 had no effect.
  EXPECT_EQ((*p)->Request().target, "/api/v3/diagnostics/dev-2");
  EXPECT_EQ(dm_->CurrentDiagnosticsURL(), second->URL());
  ASSERT_TRUE(dm_->Close(Context::Background()));
  EXPECT_TRUE((*p)->WaitClosed(10s));
}

}  // namespace
}  // namespace vexo::application_diagnostics

namespace vexo::application_diagnostics {
namespace {

TEST_F(DiagnosticsTest, AnOrderlyCloseIsNoFailureToStart) {
  logger::Capture cap(logger::Level::Info);  // made before the management takes the global logger
  ManagementOptions o = Options();
  o.GlobalRegistrationURL = "https://other.example";
  o.Production = {"", cloud_->URL(), cloud_->URL()};
  {
    // The inner scope destroys the management before the log is read, so the second close, made by
    // its destructor, is covered as well.
    DiagnosticsManagement dm(o);
    dm.StartUnclaimedDeviceServer("", keys_, &status_);
    ASSERT_TRUE(cloud_->Wait(RemoteKind::Diagnostics, 10s));
    ASSERT_TRUE(dm.Close(Context::Background()));
  }
  // An orderly close is logged at debug level under another text. This line would appear only if
  // the server's end were taken for a failure.
  EXPECT_EQ(cap.Text().find("failed to start RHP diagnostics server"), std::string::npos) << cap.Text();
}

}  // namespace
}  // namespace vexo::application_diagnostics

namespace vexo::application_diagnostics {
namespace {

TEST(DecodeTunnelReq, ReadsThePortAndTimeOutInAnyCase) {
  struct Case {
    const char* body;
    const char* want;  // "port timeout", or the error
  };
  // Keys match in any case, a later one overrides an earlier one, and null leaves the value alone:
  // 1, then 2, then null gives 2. A bare null decodes to zeros, and the route then refuses port 0.
  // The number 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. Errors
  // name the field in lower case even when the body wrote "Port".
  const Case cases[] = {
      {R"({"port":443,"timeout":60,"other":"x"})", "443 60"},
      {R"({"Port":80,"TIMEOUT":5})", "80 5"},
      {R"({"port":1,"PORT":2,"port":null})", "2 0"},
      {"null", "0 0"},
      {R"({"port":"80"})", "json: cannot unmarshal string into Go struct field tunnelReq.port of type int"},
      {R"({"Port":80.5})", "json: cannot unmarshal number 80.5 into Go struct field tunnelReq.port of type int"},
      {R"({"timeout":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field tunnelReq.timeout of type int"},
      {"[80]", "json: cannot unmarshal array into Go value of type diagnostics.tunnelReq"},
      {"port=80", "request body is not JSON"},
  };
  for (const auto& c : cases) {
    auto r = DecodeTunnelReq(c.body);
    // Success and failure are both turned into text, so one expectation covers the two kinds of
    // case.
    EXPECT_EQ(r ? std::to_string(r->Port) + " " + std::to_string(r->Timeout) : r.error().What(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace vexo::application_diagnostics

namespace vexo::application_diagnostics {
namespace {

// A relay kept for reuse whose local port has gone away answers 502 with the
// reason, and opens nothing new.
TEST_F(DiagnosticsTest, ReusingARelayWhoseLocalPortIsDownAnswers502) {
  StartClaimed();
  auto local = EchoServer::Start();
  ASSERT_TRUE(local);
  // Taken while the server runs, so that the second POST names the same port and meets the kept
  // relay instead of replacing it.
  const int port = (*local)->Port();
  ASSERT_EQ(Post(port, 0, "198.51.100.7").status, 200);
  auto main = cloud_->Wait(RemoteKind::RDA, 10s);
  auto status = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(main && status);
  const int attempts = cloud_->Attempts(RemoteKind::RDA);
  (*local)->Stop();

  Answer a = Post(port, 0, "198.51.100.7");
  EXPECT_EQ(a.status, 502);
  EXPECT_FALSE(a.body.empty());
  EXPECT_EQ(a.body.find("Reusing"), std::string::npos) << a.body;
  EXPECT_EQ(cloud_->Attempts(RemoteKind::RDA), attempts);
}

// The proxy link of the camera's web ports leads to the status page.
TEST(ProxyLink, TheWebPortsLeadToTheStatusPage) {
  const std::string path = "/api/v2/proxy/diagnostics/tunnel/u-1";
  // Only 80 and 443 get the page added. 8080 is not treated as a web port, and its path comes back
  // unchanged, as it does for 22 and 9000.
  const std::pair<int, std::string> cases[] = {{80, path + "/local/vexo_edge_poc/index.html"},
                                               {443, path + "/local/vexo_edge_poc/index.html"},
                                               {22, path},
                                               {8080, path},
                                               {9000, path}};
  for (const auto& [port, link] : cases) EXPECT_EQ(ProxyLink(path, port), link) << port;
}

// A tunnel asked for without a usable time-out stays open 1800 s.
TEST(TunnelTimeout, BelowOneSecondMeansHalfAnHour) {
  // Both sides of the limit are covered: 0 becomes 1800 while 1 is kept. 7200 stays 7200, so 1800
  // is a default and not an upper bound.
  const std::pair<int64_t, int64_t> cases[] = {{0, 1800}, {-1, 1800}, {-3600, 1800}, {1, 1}, {60, 60}, {7200, 7200}};
  for (const auto& [asked, units] : cases) EXPECT_EQ(TunnelTimeoutUnits(asked), units) << asked;
}

// Both device tunnels serve with 5 workers, and a request waits up to 15 s for one.
TEST(TunnelWorkers, FiveWorkersAndFifteenSecondsForAFreeOne) {
  // Starts from empty options, so both values must come from UseTunnelWorkers itself.
  const wstunnel_server::Options s = UseTunnelWorkers({});
  EXPECT_EQ(s.MaxConcurrentRequests, 5);
  EXPECT_EQ(s.RequestBackupTimeout, std::chrono::seconds(15));
}

}  // namespace
}  // namespace vexo::application_diagnostics

namespace vexo::application_diagnostics {
namespace {

// A listen address's port: decimal digits with no sign, at most 2^31 - 1;
// anything else is invalid syntax (never "out of range"), as the status
// tunnel's peers read it.
TEST(ListenPort, DigitsOnlyWithinTheSignedThirtyTwoBitRange) {
  struct Case {
    std::string addr;
    int port;           // when ok
    const char* error;  // the port text refused, or null
  };
  // 2147483647 is the last port number accepted and 2147483648 the first refused. The parser does
  // not apply the 1-65535 range of the POST route, so 0 passes here. The brackets of an IPv6 host
  // do not disturb the search for the port.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", 8080, nullptr},
      {"[::1]:443", 443, nullptr},
      {":0", 0, nullptr},
      {"h:2147483647", 2147483647, nullptr},
      {"h:2147483648", 0, "2147483648"},
      {"h:99999999999999999999", 0, "99999999999999999999"},
      {"h:+80", 0, "+80"},
      {"h:-1", 0, "-1"},
      {"h:", 0, ""},
      {"h:8x", 0, "8x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto p = portFromAddress(c.addr);
    // Tests the pointer, not the text: "h:" expects an error whose port text is empty, which is
    // still a refusal.
    if (!c.error) {
      ASSERT_TRUE(p) << p.error().What();
      EXPECT_EQ(*p, c.port);
      continue;
    }
    ASSERT_FALSE(p);
    // The message quotes the whole address first and then only the refused port text, so "h:8x"
    // ends in: parsing "8x": invalid syntax.
    EXPECT_EQ(p.error().What(), "invalid port in listen address \"" + c.addr + "\": strconv.Atoi: parsing \"" +
                                    c.error + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace vexo::application_diagnostics
