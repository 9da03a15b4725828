/*
 * Drives a Tunnel from both of its ends: RemoteAccessDouble plays the cloud over TLS and
 * EchoServer plays the camera's local port. Bytes go from a RemotePeer through the tunnel to the
 * echo service and back, so one Collect call checks both directions. A test opens its tunnel first
 * and then takes the cloud's end of that opening with Wait. Relaying and closing run on the
 * runtime, so their effects are polled for up to 5 seconds (500 times 10 ms) or awaited for 10.
 * Counts of accepted connections include the test connection that each successful opening makes.
 */
#include "src/application/diagnostics/tunnel.h"

#include <dirent.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/logger/logger.h"
#include "tests/fakes/test_pki.h"
#include "tests/fakes/tunnel/echo_server.h"
#include "tests/fakes/tunnel/remote_access_double.h"
#include "tests/support/gate.h"
#include "tests/support/loopback.h"

namespace vexo::application_diagnostics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tunnel::EchoServer;
using tunnel::RemoteAccessDouble;
using tunnel::RemoteKind;
using tunnel::RemotePeer;

// Counts "." and ".." too, and under /proc/self/fd also the descriptor opendir holds while
// reading. The result therefore serves only for comparing two calls; -1 means the directory could
// not be opened.
int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}
int OpenFDs() { return CountEntries("/proc/self/fd"); }
int Threads() { return CountEntries("/proc/self/task"); }

// Builds the wire form of a message: Msg(7, "ab") is the three bytes 7, 'a', 'b'. The
// count-and-character constructor makes number 0 a real zero byte, and empty data leaves the
// number alone.
std::string Msg(uint8_t id, std::string_view data) {
  std::string m(1, static_cast<char>(id));
  m.append(data);
  return m;
}

// Gives the same text for the same arguments, so expected bytes can be rebuilt. Pattern(4, 1)
// takes offsets 13, 20, 27 % 26 = 1 and 34 % 26 = 8, which spells "nubi".
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed * 13) % 26);
  return s;
}

class TunnelTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests use cloud_, echo_ and url_
  // without checking them.
  void SetUp() override {
    auto pki = fakes::TestPKI::Create();
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = *pki;
    // The certificate comes from the same PKI whose CA file NewTunnel hands to the tunnel; with
    // another one the TLS dial would not verify.
    auto d = RemoteAccessDouble::Start({.tls = true, .cert_file = pki_->ServerCertFile(), .key_file = pki_->ServerKeyFile()});
    ASSERT_TRUE(d) << d.error().Text();
    cloud_ = std::move(*d);
    auto e = EchoServer::Start();
    ASSERT_TRUE(e) << e.error().Text();
    echo_ = std::move(*e);
    auto u = http::URL::Parse(cloud_->URL());
    ASSERT_TRUE(u);
    url_ = *u;
  }

  // devicePort is the port the tunnel is named for (the local port unless given).
  std::shared_ptr<Tunnel> NewTunnel(uint16_t port, bool tls = false, int devicePort = 0) {
    TunnelOptions o;
    o.CAFile = pki_->CAFile();
    // Copied when the tunnel is made, so a test that wants another interval must set ping_ before
    // calling NewTunnel or OpenEcho.
    o.PingInterval = ping_;
    auto t = Tunnel::New(o);
    t->DeviceIP = "localhost:" + std::to_string(port);
    // DeviceIP alone carries the port that is really connected to. With port 40000 and devicePort
    // 443 the tunnel is named for 443 but still dials localhost:40000.
    t->DevicePort = devicePort != 0 ? devicePort : port;
    t->DeviceTLS = tls;
    return t;
  }

  // Opens an RDA tunnel to the echo service and takes the cloud's end of it.
  std::pair<std::shared_ptr<Tunnel>, std::shared_ptr<RemotePeer>> OpenEcho(bool tls = false) {
    auto t = NewTunnel(echo_->Port(), tls);
    auto r = t->Open(Context::Background(), url_, "203.0.113.9");
    // EXPECT instead of ASSERT, because ASSERT returns void and this function returns a pair.
    // Callers must check the peer, which is null when the cloud saw no connection in time.
    EXPECT_TRUE(r) << r.error().Text();
    auto p = cloud_->Wait(RemoteKind::RDA, 10s);
    EXPECT_TRUE(p) << p.error().Text();
    return {t, p ? *p : nullptr};
  }

  // Reads messages until `want` bytes arrived for each connection number.
  std::map<int, std::string> Collect(RemotePeer& p, const std::map<int, size_t>& want, size_t* biggest = nullptr) {
    std::map<int, std::string> got;
    auto done = [&] {
      for (auto& [id, n] : want) {
        // Indexing with [] adds an empty entry for each wanted number it looks at. A result larger
        // than `want` therefore means that bytes came for a number nobody asked for.
        if (got[id].size() < n) return false;
      }
      return true;
    };
    while (!done()) {
      auto m = p.Read(10s);
      // A timeout or a closed connection is recorded as a failure and ends the loop; the caller
      // still gets the bytes read so far.
      if (!m) {
        ADD_FAILURE() << m.error().Text();
        break;
      }
      if (m->empty()) {
        ADD_FAILURE() << "empty message";
        continue;
      }
      // The size includes the number byte, so the limit to compare with is 1 + kMaxRelayChunk.
      if (biggest) *biggest = std::max(*biggest, m->size());
      // The cast keeps numbers above 127 positive where char is signed: 200 would otherwise be
      // filed under -56. Message boundaries carry no meaning, so the pieces of one number are
      // simply joined.
      got[static_cast<uint8_t>((*m)[0])] += m->substr(1);
    }
    return got;
  }

  std::shared_ptr<fakes::TestPKI> pki_;
  std::unique_ptr<RemoteAccessDouble> cloud_;
  std::unique_ptr<EchoServer> echo_;
  http::URL url_;
  Clock::duration ping_ = 10s;
};

TEST_F(TunnelTest, RelaysLocalBytesInMessagesOfAtMostOneNumberAndKibibyte) {
  struct Case {
    const char* name;
    bool tlsService;  // the local service speaks TLS (and echoes what it decrypted)
    bool deviceTLS;
    int devicePort;  // 0: the local port itself
  };
  for (const Case& c : {Case{"plain local port", false, false, 0}, Case{"TLS asked for", true, true, 0},
                        // The camera's HTTPS port needs no flag: port 443 alone means TLS. The
                        // tunnel is named for 443 while its local connection goes to the test's
                        // TLS service, as 443 cannot be bound here.
                        Case{"port 443", true, false, 443}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<EchoServer> tlsEcho;
    if (c.tlsService) {
      auto e = EchoServer::Start({pki_->ServerCertFile(), pki_->ServerKeyFile()});
      ASSERT_TRUE(e);
      tlsEcho = std::move(*e);
    }
    auto t = NewTunnel(c.tlsService ? tlsEcho->Port() : echo_->Port(), c.deviceTLS, c.devicePort);
    ASSERT_TRUE(t->Open(Context::Background(), url_, "203.0.113.9"));
    auto p = cloud_->Wait(RemoteKind::RDA, 10s);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Request().target, "/ws");
    EXPECT_EQ((*p)->Request().header.Get("client-ip"), "203.0.113.9");
    // The remote port is the one the cloud gave in its answer, not the local port.
    EXPECT_EQ(t->Port, (*p)->Port());
    EXPECT_TRUE(t->ProxyURL.empty());

    const std::string data = Pattern(5000, 1);
    // Both messages of 2500 bytes are larger than one relay chunk. The 5000 echoed bytes need at
    // least five messages of at most 1024 bytes each, so the splitting is really exercised.
    for (size_t off = 0; off < data.size(); off += 2500) ASSERT_TRUE((*p)->Send(Msg(7, data.substr(off, 2500))));
    size_t biggest = 0;
    auto got = Collect(**p, {{7, data.size()}}, &biggest);
    EXPECT_EQ(got[7], data);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_LE(biggest, 1 + kMaxRelayChunk);
    ASSERT_TRUE(t->Close());
  }
}

TEST_F(TunnelTest, ConnectionNumbersKeepTheirBytesApart) {
  auto [t, p] = OpenEcho();
  ASSERT_TRUE(p);
  // Every number sends its own pattern in three interleaved rounds.
  std::map<int, std::string> sent;
  std::map<int, size_t> want;
  for (int round = 0; round < 3; ++round) {
    for (int id = 0; id < 256; ++id) {
      // Lengths run from 300 to 555 bytes, so the numbers also differ in their totals: number 0
      // gets 900 bytes back and number 255 gets 1665.
      std::string part = Pattern(300 + id, id * 3 + round);
      sent[id] += part;
      ASSERT_TRUE(p->Send(Msg(id, part)));
    }
  }
  for (auto& [id, s] : sent) want[id] = s.size();
  auto got = Collect(*p, want);
  for (int id = 0; id < 256; ++id) EXPECT_EQ(got[id], sent[id]) << "connection " << id;
  EXPECT_EQ(echo_->Accepted(), 1 + 256);  // the test connection of the opening, then one per number
  // The echo service has ended none of them, so all 256 numbers are in use at the same time.
  EXPECT_EQ(t->LocalConnections(), 256);
  ASSERT_TRUE(t->Close());
  // Close returns before the local sockets have gone, so the echo service's count is polled.
  for (int i = 0; i < 500 && echo_->Open() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo_->Open(), 0);
  EXPECT_TRUE(p->WaitClosed(10s));
}

TEST_F(TunnelTest, ANumberAloneOpensAConnectionAndAnEndedOneIsOpenedAfresh) {
  auto e = EchoServer::Start({"", "", 4});  // each connection ends after echoing 4 bytes
  ASSERT_TRUE(e);
  auto t = NewTunnel((*e)->Port());
  ASSERT_TRUE(t->Open(Context::Background(), url_, "203.0.113.9"));
  auto p = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(p);
  // Nothing is echoed for a number without data, so the accept count below is the only sign that
  // the connection was opened.
  ASSERT_TRUE((*p)->Send(Msg(3, "")));
  for (int i = 0; i < 500 && (*e)->Accepted() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*e)->Accepted(), 2);  // the opening's test connection and the new one
  ASSERT_TRUE((*p)->Send(Msg(3, "ping")));
  EXPECT_EQ(Collect(**p, {{3, 4}})[3], "ping");
  // The cloud is not told that a local connection ended. "pong" must wait until the tunnel has
  // dropped number 3, or it could go to the old connection instead of opening a new one.
  for (int i = 0; i < 500 && t->LocalConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(t->LocalConnections(), 0);
  ASSERT_TRUE((*p)->Send(Msg(3, "pong")));
  EXPECT_EQ(Collect(**p, {{3, 4}})[3], "pong");
  EXPECT_EQ((*e)->Accepted(), 3);
  ASSERT_TRUE(t->Close());
}

// A relay that floods the tunnel with empty messages gets one line, then the
// count of what followed when the tunnel ends.
TEST_F(TunnelTest, AFloodOfEmptyMessagesIsLoggedWithItsCount) {
  // Guards the two counters, as the log callback may run on a runtime thread while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  int lines = 0, total = 0;  // of the empty-message lines, and the occurrences they stand for
  logger::Config cfg;
  cfg.ConsoleLevel = logger::Level::Debug;
  auto log = logger::New(cfg, [&](std::string_view l) {
    if (l.find("received empty message") == std::string_view::npos) return;
    auto at = l.find("\"repeated\": ");
    std::lock_guard g(mu);
    lines++;
    // A line without the field stands for one message, a line with it for the count given. 12 is
    // the length of the field's name with quotes, colon and space, so stoi starts at the first
    // digit.
    total += at == std::string_view::npos ? 1 : std::stoi(std::string(l.substr(at + 12)));
    cv.notify_all();
  });
  ASSERT_TRUE(log);
  auto t = NewTunnel(echo_->Port());
  t->Log = *log;
  ASSERT_TRUE(t->Open(Context::Background(), url_, "203.0.113.9"));
  auto p = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(p);
  constexpr int kEmpty = 300;
  for (int i = 0; i < kEmpty; i++) ASSERT_TRUE((*p)->Send(""));
  // WebSocket keeps the order of messages, so the empty ones were delivered ahead of this one. Its
  // echo also shows that they did not end the tunnel.
  ASSERT_TRUE((*p)->Send(Msg(1, "after")));
  EXPECT_EQ(Collect(**p, {{1, 5}})[1], "after");
  ASSERT_TRUE(t->Close());  // the count held goes out as the tunnel's reading ends
  std::unique_lock g(mu);
  EXPECT_TRUE(cv.wait_for(g, 10s, [&] { return total >= kEmpty; }));
  EXPECT_EQ(total, kEmpty);
  // At least the first line and one count must appear, for example 1 + 299 = 300; the upper bound
  // fails if each message gets its own line.
  EXPECT_GE(lines, 2);
  EXPECT_LT(lines, 10);
}

TEST_F(TunnelTest, OpeningFails) {
  struct Case {
    std::string name;
    std::optional<std::string> portHeader;
    bool localDown;
    std::string deviceIP;  // empty: the echo service
    std::string error;
    bool dials;
  };
  // The port errors have the wording of Go's strconv.Atoi. 2147483648 is 2^31, one more than a
  // signed 32-bit integer holds, and the long negative number lies below -2^63. The last two cases
  // fail before the cloud is dialled.
  const std::vector<Case> cases = {
      {"no port header", "", false, "", "strconv.Atoi: parsing \"\": invalid syntax", true},
      {"port not a number", "abc", false, "", "strconv.Atoi: parsing \"abc\": invalid syntax", true},
      {"port past 32 bits", "2147483648", false, "", "strconv.Atoi: parsing \"2147483648\": value out of range", true},
      {"port past 64 bits", "-99999999999999999999", false, "",
       "strconv.Atoi: parsing \"-99999999999999999999\": value out of range", true},
      {"local port unreachable", std::nullopt, true, "", "connect:", false},
      {"not localhost", std::nullopt, false, "192.0.2.1:80", "only localhost ports are relayed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->SetPortHeader(c.portHeader);
    // Attempts adds up over the cases, so each case looks at the difference.
    const int before = cloud_->Attempts(RemoteKind::RDA);
    // Held until the end of the iteration, though its port is dialled only in the localDown case.
    support::HeldSocket refusing(false);
    ASSERT_TRUE(refusing.ok());
    auto t = NewTunnel(c.localDown ? refusing.port() : echo_->Port());
    if (!c.deviceIP.empty()) t->DeviceIP = c.deviceIP;
    auto r = t->Open(Context::Background(), url_, "203.0.113.9");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    EXPECT_FALSE(t->IsOpen());
    EXPECT_EQ(cloud_->Attempts(RemoteKind::RDA) - before, c.dials ? 1 : 0);
    if (c.dials) {
      // Takes this case's connection off the double, so that a later Wait does not receive it.
      auto p = cloud_->Wait(RemoteKind::RDA, 10s);
      ASSERT_TRUE(p);
      EXPECT_TRUE((*p)->WaitClosed(10s)) << "the connection of a failed open is closed";
    }
  }
}

TEST_F(TunnelTest, ProxySessionDialsWithTheTokenUnderAFreshIdentifier) {
  auto t = NewTunnel(echo_->Port());
  ASSERT_TRUE(t->OpenProxySession(Context::Background(), url_, "tok-1"));
  auto p = cloud_->Wait(RemoteKind::Proxy, 10s);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Token(), "tok-1");
  const std::string prefix = "/api/v3/diagnostics/proxy/tunnel/";
  ASSERT_THAT((*p)->Request().target, ::testing::StartsWith(prefix));
  const std::string id = (*p)->Request().target.substr(prefix.size());
  // The form of a random UUID: the third group begins with version 4 and the fourth with a variant
  // digit 8, 9, a or b.
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(t->ProxyURL, "/api/v2/proxy/diagnostics/tunnel/" + id);
  EXPECT_EQ(t->Port, 0);
  ASSERT_TRUE((*p)->Send(Msg(0, "hello")));
  EXPECT_EQ(Collect(**p, {{0, 5}})[0], "hello");
  // The same token is used again, so the differing path can only come from the new identifier.
  auto t2 = NewTunnel(echo_->Port());
  ASSERT_TRUE(t2->OpenProxySession(Context::Background(), url_, "tok-1"));
  EXPECT_NE(t2->ProxyURL, t->ProxyURL);
}

TEST_F(TunnelTest, AFailedLocalConnectSignalsShutdownToTheWatcher) {
  auto e = EchoServer::Start();
  ASSERT_TRUE(e);
  auto t = NewTunnel((*e)->Port());
  ASSERT_TRUE(t->Open(Context::Background(), url_, "203.0.113.9"));
  auto p = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(p);
  support::Gate fired;
  // One hour rules out the timer, so only a shutdown signal can run the callback within the test.
  // It captures a raw pointer so that the callback does not itself keep the tunnel alive; t and
  // the gate stay in scope during the wait.
  t->Watch(1h, [&, t = t.get()] {
    (void)t->Close();
    fired.Open();
  });
  (*e)->Stop();
  // Number 9 is new, so the tunnel has to connect to the service that was just stopped, and that
  // failure sends the signal.
  ASSERT_TRUE((*p)->Send(Msg(9, "x")));
  EXPECT_TRUE(fired.Wait(10s));
  EXPECT_TRUE((*p)->WaitClosed(10s));
  EXPECT_FALSE(t->IsOpen());
}

TEST_F(TunnelTest, WatcherRunsAfterItsTimeOutAndCloseActsOnce) {
  auto [t, p] = OpenEcho();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Send(Msg(1, "abc")));
  EXPECT_EQ(Collect(*p, {{1, 3}})[1], "abc");
  support::Gate fired;
  t->Watch(50ms, [&, t = t.get()] {
    EXPECT_TRUE(t->Close());
    // A repeated Close reports success too, even from within the watcher's callback.
    EXPECT_TRUE(t->Close());
    fired.Open();
  });
  EXPECT_TRUE(fired.Wait(10s));
  EXPECT_TRUE(p->WaitClosed(10s));
  for (int i = 0; i < 500 && echo_->Open() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo_->Open(), 0);
}

TEST_F(TunnelTest, PingsWhileTheCloudIsQuiet) {
  // Must come before OpenEcho, which copies it into the tunnel. The fixture's 10 s would give no
  // ping within the 5 seconds polled below.
  ping_ = 20ms;
  auto [t, p] = OpenEcho();
  ASSERT_TRUE(p);
  for (int i = 0; i < 500 && p->Pings() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(p->Pings(), 3);
  ASSERT_TRUE(t->Close());
}

TEST_F(TunnelTest, AThousandRelaysLeaveNoDescriptorOrThreadBehind) {
  // Warm up: the first dial brings the runtime's own helpers to life.
  {
    auto [t, p] = OpenEcho();
    ASSERT_TRUE(p);
    ASSERT_TRUE(t->Close());
    ASSERT_TRUE(p->WaitClosed(10s));
    cloud_->Forget();
  }
  // Taken after the warm-up tunnel is closed and forgotten, so that what the first dial leaves
  // running belongs to the baseline and is not counted as a leak.
  const int fds = OpenFDs();
  const int threads = Threads();
  const int kTunnels = 40;
  const int kPerTunnel = 25;  // local connections, opened and ended one after another
  for (int i = 0; i < kTunnels; ++i) {
    auto [t, p] = OpenEcho();
    ASSERT_TRUE(p);
    for (int j = 0; j < kPerTunnel; ++j) {
      // Runs on from tunnel to tunnel and wraps: tunnel 10 uses 250 to 255 and then 0 to 18. As 25
      // is below 256, no number repeats within a tunnel and each message opens a new connection.
      const uint8_t id = static_cast<uint8_t>((i * kPerTunnel + j) % 256);
      ASSERT_TRUE(p->Send(Msg(id, "x" + std::to_string(j))));
      EXPECT_EQ(Collect(*p, {{id, 1 + std::to_string(j).size()}})[id], "x" + std::to_string(j));
    }
    // The connections stay open side by side until Close, which has to end all 25.
    EXPECT_EQ(t->LocalConnections(), kPerTunnel);
    ASSERT_TRUE(t->Close());
    ASSERT_TRUE(p->WaitClosed(10s));
  }
  cloud_->Forget();
  // 1 for the warm-up plus 40 * (1 + 25) makes 1041.
  EXPECT_EQ(echo_->Accepted(), 1 + kTunnels * (1 + kPerTunnel));  // with each opening's test connection
  for (int i = 0; i < 500 && (OpenFDs() > fds || echo_->Open() > 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo_->Open(), 0);
  // At most, not equal: a descriptor of the baseline may itself have been released since.
  EXPECT_LE(OpenFDs(), fds);
  EXPECT_LE(Threads(), threads);
}

}  // namespace
}  // namespace vexo::application_diagnostics

namespace vexo::application_diagnostics {
namespace {

// Of up to 256 relayed connections, a failed one is named by its number.
TEST_F(TunnelTest, ARelayedConnectionThatFailsIsNamedByItsNumber) {
  tunnel::EchoOptions eo;
  eo.close_after = 4;  // echoes 4 bytes, then resets
  // An orderly end would give end of stream; the reset is what makes the tunnel's read fail and
  // log the error looked for below.
  eo.reset = true;
  auto e = EchoServer::Start(eo);
  ASSERT_TRUE(e);
  // Made before the tunnel so that no line of it is missed; Log is left unset in this test.
  logger::Capture capture;
  auto t = NewTunnel((*e)->Port());
  ASSERT_TRUE(t->Open(Context::Background(), url_, "203.0.113.9"));
  auto p = cloud_->Wait(RemoteKind::RDA, 10s);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Send(Msg(7, "ping")));
  EXPECT_EQ(Collect(**p, {{7, 4}})[7], "ping");
  // Searches the captured lines afresh on each call and returns the first match, or an empty
  // string while there is none.
  auto line = [&] {
    for (const auto& l : capture.Lines()) {
      if (l.find("device connection read error") != std::string::npos) return l;
    }
    return std::string();
  };
  // The echoed bytes can arrive before the reset has been read and logged, so the line is polled
  // for.
  for (int i = 0; i < 500 && line().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(line(), HasSubstr("\"id\": 7")) << capture.Text();
  EXPECT_THAT(line(), HasSubstr("\"error\": \"read: "));
  ASSERT_TRUE(t->Close());
}

}  // namespace
}  // namespace vexo::application_diagnostics
