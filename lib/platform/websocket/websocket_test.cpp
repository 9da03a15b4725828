#include "lib/platform/websocket/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/websocket/websocket_asio.h"

#include "tests/fakes/test_pki.h"
#include "tests/support/loopback.h"

namespace vexo::websocket {
namespace {

using namespace std::chrono_literals;

// One accepting endpoint; the test decides what the accepted side does.
struct Endpoint {
  std::unique_ptr<Listener> listener;
  std::string url;
  std::future<Result<std::unique_ptr<Conn>>> next;
  HandshakeRequest seen;

  explicit Endpoint(std::optional<ServerTLS> tls = std::nullopt, int refuse = 0) {
    listener = *Listener::Listen("127.0.0.1", 0, tls);
    url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(listener->Port()) + "/t?x=1";
    next = std::async(std::launch::async, [this, refuse] {
      auto [ctx, cancel] = context::WithTimeout(Context::Background(), 10s);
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
  const uint16_t port = support::UnusedPort();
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
  for (int i = 0; i < 500 && rt.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  static std::vector<std::shared_ptr<runtime::Runtime>> kept;
  if (rt.use_count() > 1) kept.push_back(std::move(rt));
}

}  // namespace
}  // namespace vexo::websocket
