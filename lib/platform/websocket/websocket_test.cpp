#include "lib/platform/websocket/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/websocket/websocket_asio.h"

#include "tests/fakes/test_pki.h"
#include "tests/support/gate.h"
#include "tests/support/loopback.h"
#include "tests/support/raw_conn.h"

namespace vexo::websocket {
namespace {

using namespace std::chrono_literals;

// One accepting endpoint; the test decides what the accepted side does.
struct Endpoint {
  std::unique_ptr<Listener> listener;
  std::string url;
  std::future<Result<std::unique_ptr<Conn>>> next;
  HandshakeRequest seen;

  explicit Endpoint(std::optional<ServerTLS> tls = std::nullopt, int refuse = 0,
                    std::chrono::milliseconds accept_for = 10s) {
    listener = *Listener::Listen("127.0.0.1", 0, tls);
    url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(listener->Port()) + "/t?x=1";
    next = std::async(std::launch::async, [this, refuse, accept_for] {
      auto [ctx, cancel] = context::WithTimeout(Context::Background(), accept_for);
      return listener->Accept(ctx, [refuse](const HandshakeRequest&) { return refuse; }, &seen);
    });
  }
  std::unique_ptr<Conn> Accepted() {
    auto r = next.get();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().What());
    return r ? std::move(*r) : nullptr;
  }
};

std::unique_ptr<Conn> MustDial(const std::string& url, DialOptions opt = {}) {
  auto c = Conn::Dial(Context::Background(), url, opt);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().What());
  return c ? std::move(*c) : nullptr;
}

TEST(WebSocket, MessagesKeepTheirTypeAndHandshakeCarriesHeaders) {
  Endpoint ep;
  DialOptions opt;
  opt.headers.Set("Authorization", "Bearer abc");
  auto client = MustDial(ep.url, opt);
  auto server = ep.Accepted();
  ASSERT_TRUE(client && server);
  EXPECT_EQ(ep.seen.header.Get("Authorization"), "Bearer abc");
  EXPECT_EQ(ep.seen.target, "/t?x=1");

  ASSERT_TRUE(client->WriteMessage(MessageType::Text, "hello"));
  std::string big(100000, 'b');
  big[5] = '\0';
  ASSERT_TRUE(client->WriteMessage(MessageType::Binary, big));
  auto m1 = server->ReadMessage();
  auto m2 = server->ReadMessage();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->type, MessageType::Text);
  EXPECT_EQ(m1->data, "hello");
  EXPECT_EQ(m2->type, MessageType::Binary);
  EXPECT_EQ(m2->data, big);
}

TEST(WebSocket, RefusedHandshakeReportsStatusAndHeaders) {
  Endpoint ep(std::nullopt, 401);
  HandshakeResponse resp;
  auto c = Conn::Dial(Context::Background(), ep.url, {}, &resp);
  ASSERT_FALSE(c);
  EXPECT_EQ(resp.status_code, 401);
  EXPECT_EQ(resp.status, "401 Unauthorized");
  EXPECT_EQ(resp.header.Get("Connection"), "close");
  EXPECT_FALSE(ep.next.get().has_value());
}

TEST(WebSocket, DialFailuresWithoutAnAnswer) {
  // A port nobody listens on.
  support::HeldSocket refusing(false);
  ASSERT_TRUE(refusing.ok());
  const uint16_t port = refusing.port();
  HandshakeResponse resp;
  auto c = Conn::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/", {}, &resp);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().What().find("dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << c.error().What();
  EXPECT_EQ(resp.status_code, 0);

  // A peer that accepts TCP but never answers the upgrade: the handshake time-out ends it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  DialOptions opt;
  opt.handshake_timeout = 100ms;
  c = Conn::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/", opt);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().As<TimeoutError>(), nullptr) << c.error().What();

  // Cancelling the context ends a dial in progress.
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  c = Conn::Dial(ctx, "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/", {});
  t.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(context::Canceled()));
}

// A loopback port whose accept queue is full: a connect to it gets no answer.
struct FullBacklog {
  int fd = -1;
  std::vector<int> fillers;
  uint16_t port = 0;
  FullBacklog() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~FullBacklog() {
    for (int c : fillers) ::close(c);
    if (fd >= 0) ::close(fd);
  }
};

// A dial's time limit covers the name lookup, the TCP connect, the TLS handshake
// and the upgrade; when it runs out, the error names the step it cut short, and
// nothing that arrives later (a lookup's late answer, then a 101) turns into an
// answer of the failed dial.
TEST(WebSocket, ADialThatRunsOutOfTimeNamesTheStep) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string silentPort = std::to_string(silent.local_endpoint().port());
  FullBacklog full;
  ASSERT_NE(full.port, 0);
  // A real endpoint, reached only through a name whose answer comes after the limit.
  Endpoint late(std::nullopt, 0, 2s);
  const std::string latePort = late.url.substr(late.url.rfind(':') + 1, late.url.find('/', 8) - late.url.rfind(':') - 1);
  auto lateAnswer = [](const std::string&, const std::string& port) -> lookup::Result {
    std::this_thread::sleep_for(700ms);
    return lookup::Addresses{*lookup::FromText("127.0.0.1", static_cast<uint16_t>(std::stoi(port)))};
  };
  // The most a dial may take: the lookup's row must end before the late answer
  // (700 ms) would; the others only by their limit, with room for a slow and
  // busy machine (the first TLS dial loads the trust store, which under a
  // sanitizer and a loaded machine takes seconds): a dial that ignored its
  // limit would wait for the silent peers for ever.
  struct Case {
    std::string step, url, text;
    lookup::Blocking resolve;
    std::chrono::milliseconds most;
  };
  const Case cases[] = {
      {"lookup", "ws://cloud.test:" + latePort + "/t", "dial tcp: lookup cloud.test: i/o timeout", lateAnswer,
       650ms},
      {"connect", "ws://127.0.0.1:" + std::to_string(full.port) + "/",
       "dial tcp 127.0.0.1:" + std::to_string(full.port) + ": i/o timeout", {}, 10s},
      {"tls", "wss://127.0.0.1:" + silentPort + "/", "tls: handshake: i/o timeout", {}, 10s},
      {"upgrade", "ws://127.0.0.1:" + silentPort + "/", "websocket: upgrade: i/o timeout", {}, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    DialOptions opt;
    opt.handshake_timeout = 300ms;
    opt.resolve = c.resolve;
    HandshakeResponse resp;
    const auto start = std::chrono::steady_clock::now();
    auto conn = Conn::Dial(Context::Background(), c.url, opt, &resp);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().What(), c.text);
    EXPECT_NE(conn.error().As<TimeoutError>(), nullptr);
    EXPECT_EQ(resp.status_code, 0);
    EXPECT_LT(took, c.most) << "the dial waited past its limit";
  }
  // The late answer, when it comes, opens nothing.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(late.next.get()) << "the endpoint was dialled after the dial gave up";

  // Within the limit, a slow lookup is no failure.
  Endpoint ep;
  DialOptions opt;
  opt.handshake_timeout = 2s;
  opt.resolve = [](const std::string&, const std::string& port) -> lookup::Result {
    std::this_thread::sleep_for(100ms);
    return lookup::Addresses{*lookup::FromText("127.0.0.1", static_cast<uint16_t>(std::stoi(port)))};
  };
  const std::string port = ep.url.substr(ep.url.rfind(':') + 1, ep.url.find('/', 8) - ep.url.rfind(':') - 1);
  auto ok = Conn::Dial(Context::Background(), "ws://cloud.test:" + port + "/t?x=1", opt);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_TRUE(ep.Accepted());
}

// With a lookup wait of its own, a name that answers after the handshake limit
// costs no dial: the limit counts from the answer. The lookup is still bounded,
// by its own wait and by the dial's context.
TEST(WebSocket, ALookupWithAWaitOfItsOwnLeavesTheHandshakeItsLimit) {
  Endpoint ep;
  const std::string port = ep.url.substr(ep.url.rfind(':') + 1, ep.url.find('/', 8) - ep.url.rfind(':') - 1);
  const std::string url = "ws://cloud.test:" + port + "/t?x=1";
  DialOptions opt;
  opt.handshake_timeout = 200ms;
  opt.lookup_timeout = 60s;
  opt.resolve = [](const std::string&, const std::string& port) -> lookup::Result {
    std::this_thread::sleep_for(600ms);  // three handshake limits
    return lookup::Addresses{*lookup::FromText("127.0.0.1", static_cast<uint16_t>(std::stoi(port)))};
  };
  auto ok = Conn::Dial(Context::Background(), url, opt);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_TRUE(ep.Accepted());

  // Shared with the lookup threads, which outlive the dials that gave up on them.
  auto release = std::make_shared<support::Gate>();
  auto hang = [release](const std::string&, const std::string&) -> lookup::Result {
    (void)release->Wait(60s);
    return errors::Fail(Error::New("lookup cloud.test: released"));
  };
  struct Case {
    const char* name;
    lookup::Blocking resolve;
    std::chrono::milliseconds lookup_wait;
    bool cancel;
    std::string text;
  };
  const Case cases[] = {
      {"its own wait", hang, 100ms, false, "dial tcp: lookup cloud.test: i/o timeout"},
      {"the context", hang, 60s, true, "context canceled"},
      {"the resolver's failure",
       [](const std::string& host, const std::string&) -> lookup::Result {
         return errors::Fail(Error::New("lookup " + host + ": no such host"));
       },
       60s, false, "dial tcp: lookup cloud.test: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions o;
    o.handshake_timeout = 60s;
    o.lookup_timeout = c.lookup_wait;
    o.resolve = c.resolve;
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    }
    HandshakeResponse resp;
    auto conn = Conn::Dial(ctx, url, o, &resp);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().What(), c.text);
    EXPECT_EQ(resp.status_code, 0);
  }
  release->Open();
}

TEST(WebSocket, TLSVerifiesAgainstTheGivenCA) {
  auto pki = fakes::TestPKI::Create();
  ASSERT_TRUE(pki) << pki.error().What();
  const ServerTLS server_tls{(*pki)->ServerCertFile(), (*pki)->ServerKeyFile()};
  const std::string ca = (*pki)->CAFile();
  {
    Endpoint ep(server_tls);
    DialOptions opt;
    opt.ca_file = ca;
    auto client = MustDial(ep.url, opt);
    auto server = ep.Accepted();
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(server->WriteMessage(MessageType::Binary, "over tls"));
    auto m = client->ReadMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "over tls");
  }
  {
    // The default trust store does not know the test certificate.
    Endpoint ep(server_tls);
    ::unsetenv("SSL_CERT_FILE");
    auto c = Conn::Dial(Context::Background(), ep.url, {});
    EXPECT_FALSE(c);
    // ...unless SSL_CERT_FILE names it.
    Endpoint ep2(server_tls);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    auto c2 = Conn::Dial(Context::Background(), ep2.url, {});
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(c2) << (c2 ? "" : c2.error().What());
    ep2.next.wait();
  }
}

TEST(WebSocket, BlockedReadEndsOnDeadlineCloseAndCancel) {
  {
    Endpoint ep;
    auto client = MustDial(ep.url);
    auto server = ep.Accepted();
    client->SetReadDeadline(Clock::now() + 50ms);
    auto r = client->ReadMessage();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().As<TimeoutError>(), nullptr) << r.error().What();
  }
  {
    Endpoint ep;
    auto client = MustDial(ep.url);
    auto server = ep.Accepted();
    std::thread t([&] {
      std::this_thread::sleep_for(50ms);
      client->Close();
    });
    auto r = client->ReadMessage();
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "use of closed network connection");
    EXPECT_FALSE(client->WriteMessage(MessageType::Binary, "x"));
    // The peer sees the connection vanish without a close frame.
    auto s = server->ReadMessage();
    ASSERT_FALSE(s);
    ASSERT_NE(s.error().As<CloseError>(), nullptr) << s.error().What();
    EXPECT_EQ(s.error().As<CloseError>()->code, CloseAbnormalClosure);
  }
  {
    Endpoint ep;
    auto client = MustDial(ep.url);
    auto server = ep.Accepted();
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), 50ms);
    auto r = client->ReadMessage(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(context::DeadlineExceeded()));
  }
}

TEST(WebSocket, CloseFrameCodeReachesTheReader) {
  Endpoint ep;
  auto client = MustDial(ep.url);
  auto server = ep.Accepted();
  std::thread t([&] { (void)server->ReadMessage(); });  // takes the close answer
  auto read = std::async(std::launch::async, [&] { return client->ReadMessage(); });
  ASSERT_TRUE(server->WriteClose(CloseGoingAway, "bye"));
  auto r = read.get();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<CloseError>(), nullptr);
  EXPECT_EQ(r.error().As<CloseError>()->code, CloseGoingAway);
  EXPECT_EQ(r.error().What(), "websocket: close 1001 (going away): bye");
  server->Close();
  t.join();
}

TEST(WebSocket, PingsAreAnsweredAndReportedToTheHooks) {
  Endpoint ep;
  auto client = MustDial(ep.url);
  auto server = ep.Accepted();
  std::atomic<int> client_pings{0}, server_pongs{0};
  std::string ping_data;
  client->SetPingHandler([&](std::string_view d) {
    ping_data = std::string(d);
    client_pings++;
  });
  server->SetPongHandler([&](std::string_view) { server_pongs++; });
  std::thread reader([&] { (void)client->ReadMessage(); });
  std::thread sreader([&] { (void)server->ReadMessage(); });
  ASSERT_TRUE(server->WritePing("p1"));
  for (int i = 0; i < 200 && server_pongs == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(client_pings.load(), 1);
  EXPECT_EQ(ping_data, "p1");
  EXPECT_EQ(server_pongs.load(), 1);
  client->Close();
  server->Close();
  reader.join();
  sreader.join();
}

TEST(WebSocket, MessageOverTheReadLimitEndsTheRead) {
  Endpoint ep;
  auto client = MustDial(ep.url);
  auto server = ep.Accepted();
  client->SetReadLimit(1024);
  std::thread w([&] { (void)server->WriteMessage(MessageType::Binary, std::string(2048, 'x')); });
  auto r = client->ReadMessage();
  w.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "websocket: read limit exceeded");
}

TEST(WebSocket, ReadBufferGoesBackToItsSizeAfterALargeMessage) {
  Endpoint ep;
  DialOptions opt;
  opt.read_buffer_size = 8192;
  auto client = MustDial(ep.url, opt);
  auto server = ep.Accepted();
  ASSERT_TRUE(client && server);
  const size_t usual = client->ReadBufferCapacity();
  EXPECT_GE(usual, 8192u);
  // Messages of the usual size, sync and async reads alike, keep the buffer as it is.
  ASSERT_TRUE(server->WriteMessage(MessageType::Binary, std::string(4000, 's')));
  ASSERT_TRUE(client->ReadMessage());
  EXPECT_EQ(client->ReadBufferCapacity(), usual);

  std::thread w([&] { (void)server->WriteMessage(MessageType::Binary, std::string(4u << 20, 'L')); });
  auto big = client->ReadMessage();
  w.join();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->data.size(), 4u << 20);
  EXPECT_LE(client->ReadBufferCapacity(), size_t{64} << 10);

  std::promise<Result<Message>> next;
  client->ReadMessageAsync([&](Result<Message> m) { next.set_value(std::move(m)); });
  std::thread w2([&] { (void)server->WriteMessage(MessageType::Binary, std::string(2u << 20, 'M')); });
  auto fut = next.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  w2.join();
  auto m = fut.get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, std::string(2u << 20, 'M'));
  EXPECT_LE(client->ReadBufferCapacity(), size_t{64} << 10);
}

// Messages queued behind each other may leave in one write of the stream below;
// the peer must still get every frame whole and in order, over TCP and TLS, in
// both directions (the client masks its frames, the server does not), also with
// a ping and messages larger than what is gathered in the queue. The message
// written last, with nothing behind it, must go out by itself.
TEST(WebSocket, QueuedAsyncWritesArriveWholeAndInOrder) {
  auto pki = *fakes::TestPKI::Create();
  const std::vector<size_t> sizes = {1025, 1, 0, 1025, 70000, 1025, 3, 40000, 8192, 1025, 1025, 200000, 5};
  for (bool tls : {false, true}) {
    for (bool from_client : {true, false}) {
      SCOPED_TRACE(std::string(tls ? "tls" : "tcp") + (from_client ? ", client writes" : ", server writes"));
      std::optional<ServerTLS> stls;
      if (tls) stls = ServerTLS{pki->ServerCertFile(), pki->ServerKeyFile()};
      Endpoint ep(stls);
      DialOptions opt;
      opt.ca_file = pki->CAFile();
      auto client = MustDial(ep.url, opt);
      auto server = ep.Accepted();
      ASSERT_TRUE(client && server);
      Conn& writer = from_client ? *client : *server;
      Conn& reader = from_client ? *server : *client;
      std::atomic<int> pings{0};
      reader.SetPingHandler([&](std::string_view d) {
        if (d == "mid") pings++;
      });

      std::mutex mu;
      std::vector<int> done;  // callback order
      std::promise<void> all;
      // three rounds, a ping each, the lone one, a batch and the one behind it
      const int total = static_cast<int>(sizes.size() + 1) * 3 + 3;
      auto note = [&](int i) {
        return [&, i](Result<void> r) {
          EXPECT_TRUE(r) << (r ? "" : r.error().What());
          std::lock_guard l(mu);
          done.push_back(i);
          if (static_cast<int>(done.size()) == total) all.set_value();
        };
      };
      std::vector<std::string> want;
      int n = 0;
      for (int round = 0; round < 3; round++) {
        for (size_t k = 0; k < sizes.size(); k++) {
          std::string m(sizes[k], static_cast<char>('a' + (want.size() % 26)));
          if (!m.empty()) m[0] = static_cast<char>(want.size());
          want.push_back(m);
          writer.WriteMessageAsync(k % 3 == 0 ? MessageType::Text : MessageType::Binary, std::move(m), note(n++));
          if (k == sizes.size() / 2) writer.WritePingAsync("mid", note(n++));
        }
      }
      reader.SetReadDeadline(Clock::now() + 20s);  // a held-back frame fails the read instead of hanging
      for (size_t i = 0; i < want.size(); i++) {
        auto m = reader.ReadMessage();
        ASSERT_TRUE(m) << "message " << i << ": " << m.error().What();
        ASSERT_EQ(m->data, want[i]) << "message " << i;
        EXPECT_EQ(m->type, (i % sizes.size()) % 3 == 0 ? MessageType::Text : MessageType::Binary) << "message " << i;
      }
      EXPECT_EQ(pings.load(), 3);
      // Once the queue has drained, a lone message goes out by itself.
      writer.WriteMessageAsync(MessageType::Binary, "lone", note(n++));
      auto lone = reader.ReadMessage();
      ASSERT_TRUE(lone) << lone.error().What();
      EXPECT_EQ(lone->data, "lone");
      // A batch keeps its order and type; its one callback comes before that of a
      // write queued behind it.
      const std::vector<std::string> batch = {"b1", "", std::string(70000, 'b'), "b4"};
      writer.WriteMessagesAsync(MessageType::Text, batch, note(n++));
      writer.WriteMessageAsync(MessageType::Binary, "after", note(n++));
      for (const auto& w : batch) {
        auto m = reader.ReadMessage();
        ASSERT_TRUE(m) << m.error().What();
        EXPECT_EQ(m->data, w);
        EXPECT_EQ(m->type, MessageType::Text);
      }
      auto after = reader.ReadMessage();
      ASSERT_TRUE(after) << after.error().What();
      EXPECT_EQ(after->data, "after");
      ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
      std::lock_guard l(mu);
      for (int i = 0; i < total; i++) ASSERT_EQ(done[i], i);
    }
  }
}

// A queued write fails with a timeout once its own deadline passes, whatever the
// deadlines of the writes before it were: a later one (the wait of an earlier
// write's deadline is carried on) or an earlier one (the wait is brought forward).
TEST(WebSocket, AsyncWriteFailsWhenItsOwnDeadlinePasses) {
  struct Case {
    const char* name;
    Clock::duration first, second;  // deadlines of a small write, then of one the peer never takes
  };
  for (const Case& c : {Case{"later deadline", 200ms, 600ms}, Case{"earlier deadline", 1h, 300ms}}) {
    SCOPED_TRACE(c.name);
    Endpoint ep;
    auto client = MustDial(ep.url);
    auto server = ep.Accepted();  // never reads
    ASSERT_TRUE(client && server);
    std::promise<Result<void>> small, big;
    client->SetWriteDeadline(Clock::now() + c.first);
    client->WriteMessageAsync(MessageType::Binary, "small", [&](Result<void> r) { small.set_value(std::move(r)); });
    auto s = small.get_future();
    ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(s.get());
    client->SetWriteDeadline(Clock::now() + c.second);
    client->WriteMessageAsync(MessageType::Binary, std::string(64u << 20, 'x'),
                              [&](Result<void> r) { big.set_value(std::move(r)); });
    auto b = big.get_future();
    ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
    auto r = b.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().As<TimeoutError>(), nullptr) << r.error().What();
  }
}

// An owner may let its connection go while a write is still on its way (a ping
// to a peer that stopped reading): the write fails, and nothing of the
// connection is touched once its last reference has gone with that write.
TEST(WebSocket, AConnectionLetGoWithAWriteOnItsWayEndsCleanly) {
  Endpoint ep;
  auto client = MustDial(ep.url);
  auto server = ep.Accepted();  // never reads
  ASSERT_TRUE(client && server);
  std::promise<Result<void>> done;
  client->WriteMessageAsync(MessageType::Binary, std::string(16u << 20, 'x'),
                            [&](Result<void> r) { done.set_value(std::move(r)); });
  std::this_thread::sleep_for(50ms);  // the socket's buffers are full by now
  client.reset();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  std::this_thread::sleep_for(50ms);  // the flush's end has run
}

// A reader that holds work back while messages are at hand is told when its read
// has taken everything received and waits for the network.
TEST(WebSocket, ReadWaitHandlerRunsWhenTheReadMustWait) {
  auto pki = *fakes::TestPKI::Create();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    std::optional<ServerTLS> stls;
    if (tls) stls = ServerTLS{pki->ServerCertFile(), pki->ServerKeyFile()};
    Endpoint ep(stls);
    DialOptions opt;
    opt.ca_file = pki->CAFile();
    auto client = MustDial(ep.url, opt);
    auto server = ep.Accepted();
    ASSERT_TRUE(client && server);
    std::promise<void> waited;
    std::atomic<bool> once{false};
    client->SetReadWaitHandler([&] {
      if (!once.exchange(true)) waited.set_value();
    });
    std::promise<Result<Message>> got;
    client->ReadMessageAsync([&](Result<Message> m) { got.set_value(std::move(m)); });
    // Nothing was sent: the read has to wait, and says so.
    ASSERT_EQ(waited.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(server->WriteMessage(MessageType::Binary, "after"));
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto m = f.get();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "after");
    client->SetReadWaitHandler(nullptr);
  }
}

// A user that works on the connection's strand (as a relay does): every callback
// runs there, and none runs inside the call that started it, also when the
// connection is already closed (the caller's state is not re-entered).
TEST(WebSocket, SharedStrandCallbacksRunThereAndNeverInsideTheCall) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{2, "ws-strand"});
  auto strand = std::make_shared<Strand>(Strand{boost::asio::make_strand(runtime::IoContext(*rt))});
  Endpoint ep;
  DialOptions opt;
  opt.runtime = rt;
  opt.strand = strand;
  auto client = MustDial(ep.url, opt);
  auto server = ep.Accepted();
  ASSERT_TRUE(client && server);

  struct State {
    std::mutex mu;
    std::vector<std::string> events;
    bool in_call = false;  // strand
    std::promise<void> done;
  };
  auto st = std::make_shared<State>();
  Conn* c = client.get();
  auto note = [st, strand](const std::string& what) {
    std::string e = what + (strand->ex.running_in_this_thread() ? " on strand" : " elsewhere");
    if (st->in_call) e += " inside the call";
    std::lock_guard l(st->mu);
    st->events.push_back(e);
  };
  auto started = [st](auto start) {
    st->in_call = true;
    start();
    st->in_call = false;
  };
  boost::asio::post(strand->ex, [=] {
    started([&] { c->WriteMessageAsync(MessageType::Binary, "ask", [=](Result<void> r) { note(r ? "written" : "write failed"); }); });
    started([&] {
      c->ReadMessageAsync([=](Result<Message> m) {
        note(m ? "read " + m->data : "read failed");
        c->Close();
        started([&] {
          c->WriteMessageAsync(MessageType::Binary, "late", [=](Result<void> r) { note(r ? "late written" : "late refused"); });
        });
        started([&] {
          c->ReadMessageAsync([=](Result<Message> m2) {
            note(m2 ? "late read" : "late read refused");
            st->done.set_value();
          });
        });
      });
    });
  });
  auto asked = server->ReadMessage();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->data, "ask");
  ASSERT_TRUE(server->WriteMessage(MessageType::Binary, "answer"));
  ASSERT_EQ(st->done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard l(st->mu);
  EXPECT_EQ(st->events, (std::vector<std::string>{"written on strand", "read answer on strand", "late refused on strand",
                                                  "late read refused on strand"}));
  client.reset();
  // The client's close waits for the peer's answer, and its last handlers hold
  // the runtime: end the peer and let them run before the test's reference goes,
  // so the runtime is never destroyed on its own thread.
  server.reset();
  // The dial options' copy is no handler's: only the handlers' references are waited for.
  opt.runtime.reset();
  for (int i = 0; i < 500 && rt.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  // Rarely a handler still holds it after that (a close still waiting): the
  // runtime then stays up until the process ends, where the main thread takes
  // it down, rather than being torn down under that handler.
  static std::vector<std::shared_ptr<runtime::Runtime>> kept;
  if (rt.use_count() > 1) kept.push_back(std::move(rt));
}

// Messages already waiting in the socket or read ahead complete a read at once;
// the callback still never runs inside the call that asked for it, whichever
// layer had the bytes (a small message, then one larger than a single read).
TEST(WebSocket, ReadAheadMessagesStillCompleteAfterTheCall) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{1, "ws-ahead"});
  auto strand = std::make_shared<Strand>(Strand{boost::asio::make_strand(runtime::IoContext(*rt))});
  Endpoint ep;
  DialOptions opt;
  opt.runtime = rt;
  opt.strand = strand;
  auto client = MustDial(ep.url, opt);
  auto server = ep.Accepted();
  ASSERT_TRUE(client && server);
  const std::string big(40000, 'b');
  for (const std::string& m : {std::string("small"), big, std::string("tail")}) {
    ASSERT_TRUE(server->WriteMessage(MessageType::Binary, m));
  }

  struct State {
    std::vector<std::string> events;  // strand
    bool in_call = false;             // strand
    std::promise<void> done;
  };
  auto st = std::make_shared<State>();
  Conn* c = client.get();
  std::function<void(int)> read = [st, c, &read](int left) {
    st->in_call = true;
    c->ReadMessageAsync([st, &read, left](Result<Message> m) {
      st->events.push_back((m ? std::to_string(m->data.size()) : std::string("failed")) +
                           (st->in_call ? " inside the call" : ""));
      if (left > 1) return read(left - 1);
      st->done.set_value();
    });
    st->in_call = false;
  };
  boost::asio::post(strand->ex, [&read] { read(3); });
  ASSERT_EQ(st->done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(st->events, (std::vector<std::string>{"5", "40000", "4"}));
  client.reset();
  server.reset();
  opt.runtime.reset();  // as above: the handlers' references alone are waited for
  for (int i = 0; i < 500 && rt.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  static std::vector<std::shared_ptr<runtime::Runtime>> kept;
  if (rt.use_count() > 1) kept.push_back(std::move(rt));
}

// ---- raw peers: the bytes on the wire exactly ----

// A frame as written by hand: key null for an unmasked one.
std::string RawFrame(uint8_t b0, const std::string& payload, const uint8_t* key = nullptr) {
  std::string f(1, static_cast<char>(b0));
  const uint8_t m = key ? 0x80 : 0;
  const size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xFF);
  }
  if (!key) return f + payload;
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// One frame read off the wire (payload unmasked).
struct WireFrame {
  uint8_t b0 = 0;
  bool masked = false;
  std::string key;
  std::string payload;
};

// The whole frames at the start of bytes (taken off it).
std::vector<WireFrame> TakeFrames(std::string& bytes) {
  std::vector<WireFrame> out;
  for (;;) {
    if (bytes.size() < 2) return out;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    WireFrame w;
    w.b0 = p[0];
    w.masked = p[1] & 0x80;
    size_t len = p[1] & 0x7F, at = 2;
    const size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (bytes.size() < at + ext + (w.masked ? 4 : 0)) return out;
    if (ext) {
      len = 0;
      for (size_t i = 0; i < ext; ++i) len = (len << 8) | p[at + i];
    }
    at += ext;
    if (w.masked) {
      w.key = bytes.substr(at, 4);
      at += 4;
    }
    if (bytes.size() < at + len) return out;
    w.payload = bytes.substr(at, len);
    for (size_t i = 0; w.masked && i < len; ++i) w.payload[i] ^= w.key[i % 4];
    bytes.erase(0, at + len);
    out.push_back(std::move(w));
  }
}

// A raw server for a dialing client: accepts one connection, answers its upgrade
// and from then on writes exactly the bytes it is given.
struct RawServer {
  int lfd = -1, fd = -1;
  uint16_t port = 0;
  std::string got;  // read after the upgrade request

  RawServer() {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd, 1) == 0 &&
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~RawServer() {
    if (fd >= 0) ::close(fd);
    ::close(lfd);
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port) + "/raw"; }
  bool Accept() {
    fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      req.append(buf, static_cast<size_t>(n));
    }
    const std::string name = "Sec-WebSocket-Key: ";
    auto k = req.find(name);
    if (k == std::string::npos) return false;
    std::string key = req.substr(k + name.size(), req.find("\r\n", k) - k - name.size());
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sha);
    unsigned char b64[64];
    EVP_EncodeBlock(b64, sha, sizeof sha);
    Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(reinterpret_cast<char*>(b64)) + "\r\n\r\n");
    return true;
  }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads until `frames` whole frames have come (or 10 s passed).
  std::vector<WireFrame> ReadFrames(size_t frames) {
    std::vector<WireFrame> out;
    const auto until = std::chrono::steady_clock::now() + 10s;
    char buf[65536];
    while (out.size() < frames && std::chrono::steady_clock::now() < until) {
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      for (auto& f : TakeFrames(got)) out.push_back(std::move(f));
    }
    return out;
  }
};

// Reads `count` messages through chained asynchronous reads (each asked for from
// the last one's callback, as a relay does).
std::vector<Message> ReadChained(Conn& c, size_t count) {
  struct State {
    std::mutex mu;
    std::vector<Message> got;
    std::promise<void> done;
  };
  auto st = std::make_shared<State>();
  auto next = std::make_shared<std::function<void()>>();
  *next = [st, next, &c, count] {
    c.ReadMessageAsync([st, next, count](Result<Message> m) {
      std::lock_guard l(st->mu);
      if (m) st->got.push_back(std::move(*m));
      if (!m) ADD_FAILURE() << "read " << st->got.size() << ": " << m.error().What();
      if (!m || st->got.size() == count) {
        st->done.set_value();
        *next = nullptr;  // ends the cycle of references
        return;
      }
      (*next)();
    });
  };
  (*next)();
  EXPECT_EQ(st->done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard l(st->mu);
  return st->got;
}

// What a connection receives is split across its reads anywhere (inside a
// header, inside a length, inside a payload), fragmented, mixed with control
// frames and text, small and large: both roles still get every message whole,
// of its type and in order, see the pings and answer them.
TEST(WebSocket, FramesSplitFragmentedAndMixedWithControlFramesArriveWhole) {
  const uint8_t key[4] = {0x5a, 0x01, 0xc3, 0x7e};
  std::string big(100000, 0), mid(60000, 0), len16(300, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < mid.size(); ++i) mid[i] = static_cast<char>(i * 13);
  for (size_t i = 0; i < len16.size(); ++i) len16[i] = static_cast<char>(i);
  for (bool server_reads : {false, true}) {
    SCOPED_TRACE(server_reads ? "server reads masked frames" : "client reads plain frames");
    const uint8_t* k = server_reads ? key : nullptr;
    auto F = [&](uint8_t b0, const std::string& p) { return RawFrame(b0, p, k); };
    const std::string b300 = F(0x82, len16), bbig = F(0x82, big), bmid = F(0x82, mid);
    // Each piece reaches the reader by itself.
    const std::vector<std::string> pieces = {
        F(0x82, "first") + b300.substr(0, 1),                    // a header cut after its first byte
        b300.substr(1, 2),                                       // and inside its 16-bit length
        b300.substr(3, 100),                                     // a payload cut
        b300.substr(103) + F(0x02, "fr") + F(0x89, "p1") + F(0x00, "ag"),  // a fragment, a ping between
        F(0x80, "ment") + F(0x81, "text") + F(0x82, "a") + F(0x82, "b"),  // read by Beast, and what follows
        F(0x82, "c") + bbig.substr(0, 50000),  // then a frame larger than read ahead
        bbig.substr(50000) + bmid.substr(0, 7),
        bmid.substr(7) + F(0x8A, "unasked") + F(0x82, "last"),   // a pong nobody asked for
    };
    const std::vector<std::pair<MessageType, std::string>> want = {
        {MessageType::Binary, "first"}, {MessageType::Binary, len16}, {MessageType::Binary, "fragment"},
        {MessageType::Text, "text"},    {MessageType::Binary, "a"},   {MessageType::Binary, "b"},
        {MessageType::Binary, "c"},     {MessageType::Binary, big},   {MessageType::Binary, mid},
        {MessageType::Binary, "last"}};

    std::unique_ptr<Conn> reader;
    std::unique_ptr<RawServer> raw_server;
    std::unique_ptr<support::RawConn> raw_client;
    std::unique_ptr<Endpoint> ep;
    std::function<void(const std::string&)> send;
    if (server_reads) {
      ep = std::make_unique<Endpoint>();
      raw_client = std::make_unique<support::RawConn>("127.0.0.1:" + std::to_string(ep->listener->Port()));
      raw_client->Send("GET /t HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      reader = ep->Accepted();
      ASSERT_NE(raw_client->ReadUntil("\r\n\r\n").find("101"), std::string::npos);
      send = [&](const std::string& s) { raw_client->Send(s); };
    } else {
      raw_server = std::make_unique<RawServer>();
      auto accepted = std::async(std::launch::async, [&] { return raw_server->Accept(); });
      reader = MustDial(raw_server->URL());
      ASSERT_TRUE(accepted.get());
      send = [&](const std::string& s) { raw_server->Send(s); };
    }
    ASSERT_TRUE(reader);
    std::mutex mu;
    std::vector<std::string> pings;
    reader->SetPingHandler([&](std::string_view p) {
      std::lock_guard l(mu);
      pings.emplace_back(p);
    });
    auto got = std::async(std::launch::async, [&] { return ReadChained(*reader, want.size()); });
    for (const auto& p : pieces) {
      send(p);
      std::this_thread::sleep_for(20ms);  // so that the next piece comes in a read of its own
    }
    auto messages = got.get();
    ASSERT_EQ(messages.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      EXPECT_EQ(messages[i].type, want[i].first);
      EXPECT_EQ(messages[i].data.size(), want[i].second.size());
      EXPECT_TRUE(messages[i].data == want[i].second);
    }
    {
      std::lock_guard l(mu);
      EXPECT_EQ(pings, std::vector<std::string>{"p1"});
    }
    // The ping was answered: a pong with its payload, masked by a client only.
    std::vector<WireFrame> back;
    if (server_reads) {
      std::string bytes = raw_client->ReadUntil(std::string("\x8a\x02p1", 4), 10s);
      bytes = bytes.substr(bytes.find("\r\n\r\n") + 4);
      back = TakeFrames(bytes);
    } else {
      back = raw_server->ReadFrames(1);
    }
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].b0, 0x8A);
    EXPECT_EQ(back[0].masked, !server_reads);
    EXPECT_EQ(back[0].payload, "p1");
  }
}

// The frames a client sends: masked, each with a key of its own; a message larger
// than the write buffer cut into frames of its size (first the message's type,
// then continuations, the last one final); chunked messages with their lead byte
// each; a ping. A server's frames are unmasked, cut at Beast's default size.
TEST(WebSocket, MessagesLeaveInTheFramesBeastSends) {
  RawServer raw;
  auto accepted = std::async(std::launch::async, [&] { return raw.Accept(); });
  DialOptions opt;
  opt.write_buffer_size = 8192;
  opt.runtime = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{1, "ws-frames"});
  opt.strand = std::make_shared<Strand>(Strand{boost::asio::make_strand(runtime::IoContext(*opt.runtime))});
  auto client = MustDial(raw.URL(), opt);
  ASSERT_TRUE(client && accepted.get());
  std::string large(20000, 0), chunks(2500, 0);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31);
  for (size_t i = 0; i < chunks.size(); ++i) chunks[i] = static_cast<char>(i * 17);
  std::promise<void> queued;
  boost::asio::post(opt.strand->ex, [&] {
    client->WriteMessageAsync(MessageType::Binary, large, nullptr);
    std::string reused = chunks;
    client->WriteChunksAsync(MessageType::Binary, "\x07", reused, 1024, nullptr);
    reused.assign(reused.size(), 'X');  // framed already: the caller may reuse its buffer
    client->WritePingAsync("hb", nullptr);
    client->WriteMessageAsync(MessageType::Text, "", nullptr);
    queued.set_value();
  });
  queued.get_future().wait();
  auto frames = raw.ReadFrames(3 + 3 + 1 + 1);
  ASSERT_EQ(frames.size(), 8u);
  const std::vector<std::pair<uint8_t, std::string>> want = {
      {0x02, large.substr(0, 8192)},
      {0x00, large.substr(8192, 8192)},
      {0x80, large.substr(16384)},
      {0x82, "\x07" + chunks.substr(0, 1024)},
      {0x82, "\x07" + chunks.substr(1024, 1024)},
      {0x82, "\x07" + chunks.substr(2048)},
      {0x89, "hb"},
      {0x81, ""}};
  std::set<std::string> keys;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(frames[i].b0, want[i].first);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_NE(frames[i].key, std::string(4, '\0'));
    keys.insert(frames[i].key);
    EXPECT_TRUE(frames[i].payload == want[i].second) << frames[i].payload.size();
  }
  EXPECT_GT(keys.size(), 4u);  // random keys: hardly ever the same one twice

  // The accepting side, unmasked, in frames of 4096.
  Endpoint ep;
  support::RawConn rc("127.0.0.1:" + std::to_string(ep.listener->Port()));
  rc.Send("GET /t HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  auto server = ep.Accepted();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WriteMessage(MessageType::Binary, large.substr(0, 10000)));
  std::string bytes = rc.ReadUntil(large.substr(8192, 1808));
  bytes = bytes.substr(bytes.find("\r\n\r\n") + 4);
  auto sframes = TakeFrames(bytes);
  ASSERT_EQ(sframes.size(), 3u);
  EXPECT_EQ(sframes[0].b0, 0x02);
  EXPECT_EQ(sframes[1].b0, 0x00);
  EXPECT_EQ(sframes[2].b0, 0x80);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(sframes[i].masked);
    EXPECT_TRUE(sframes[i].payload == large.substr(i * 4096, i < 2 ? 4096 : 1808));
  }
  client.reset();
  static std::vector<std::shared_ptr<runtime::Runtime>> kept;
  kept.push_back(std::move(opt.runtime));
}

}  // namespace
}  // namespace vexo::websocket
