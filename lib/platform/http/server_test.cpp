#include "lib/platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/http/client.h"

namespace vexo::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A raw TCP client, to see exactly what the server sends.
class RawConn {
 public:
  explicit RawConn(const std::string& addr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    size_t colon = addr.rfind(':');
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { close(fd_); }
  bool Connected() const { return connected_; }
  void Send(const std::string& s) { (void)!write(fd_, s.data(), s.size()); }
  // Reads until `until` appears in what was read, the peer closes, or 10 s pass.
  std::string ReadUntil(const std::string& until) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (got_.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // True when the peer closes within 10 s.
  bool WaitClosed() {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!closed_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) closed_ = true;
      else got_.append(buf, static_cast<size_t>(n));
    }
    return closed_;
  }
  const std::string& Got() const { return got_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

std::unique_ptr<Server> StartServer(Handler h, ServerOptions o = {}) {
  o.addr = "127.0.0.1:0";
  o.handler = std::move(h);
  auto s = std::make_unique<Server>(std::move(o));
  auto r = s->Start();
  EXPECT_TRUE(r) << r.error().What();
  return s;
}

errors::Result<Response> Get(const std::string& url) {
  auto req = NewRequest(Context::Background(), "GET", url);
  return Client().Do(*req);
}

TEST(HttpServerTest, KeepAliveAndPipelinedRequestsOnOneConnection) {
  auto srv = StartServer([](ResponseWriter& w, Request& req) { (void)w.Write("path=" + req.url.path); });
  RawConn c(srv->Addr());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("path=/two");
  EXPECT_THAT(got, HasSubstr("path=/one"));
  EXPECT_THAT(got, HasSubstr("path=/two"));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Length: 9\r\n"));
  // Still open for a third.
  c.Send("GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_THAT(c.Got(), HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(c.Got(), HasSubstr("path=/three"));
}

TEST(HttpServerTest, MalformedRequestsGetPlainErrors) {
  ServerOptions o;
  o.max_body_bytes = 10;
  auto srv = StartServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  struct Case {
    std::string request, status_line;
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nabcdefghijk", "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  for (const auto& cs : cases) {
    RawConn c(srv->Addr());
    c.Send(cs.request);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_THAT(c.Got(), StartsWith(cs.status_line));
  }
}

TEST(HttpServerTest, ExpectContinueGetsInterimAnswer) {
  auto srv = StartServer([](ResponseWriter& w, Request& req) { (void)w.Write("got " + req.body); });
  RawConn c(srv->Addr());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("100 Continue\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
  c.Send("abc");
  EXPECT_THAT(c.ReadUntil("got abc"), HasSubstr("got abc"));
}

TEST(HttpServerTest, HandlerExceptionEndsOnlyItsConnection) {
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions o;
  o.error_log = [&](std::string_view line) {
    std::lock_guard<std::mutex> lk(mu);
    logged.emplace_back(line);
  };
  auto srv = StartServer(
      [](ResponseWriter& w, Request& req) {
        if (req.url.path == "/boom") throw std::runtime_error("kaput");
        (void)w.Write("fine");
      },
      o);
  auto r = Get("http://" + srv->Addr() + "/boom");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("EOF"));
  auto ok = Get("http://" + srv->Addr() + "/ok");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->body, "fine");
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("http: panic serving 127.0.0.1:"));
  EXPECT_THAT(logged[0], HasSubstr(": kaput"));
}

TEST(HttpServerTest, ShutdownWaitsForRequestsInProgress) {
  Gate entered, release;
  auto srv = StartServer([&](ResponseWriter& w, Request& req) {
    entered.Open();
    release.Wait();
    (void)w.Write("finished");
  });
  std::string addr = srv->Addr();
  auto inflight = std::async(std::launch::async, [&] { return Get("http://" + addr + "/slow"); });
  ASSERT_TRUE(entered.Wait());
  RawConn idle(addr);  // an idle keep-alive connection is closed at once
  ASSERT_TRUE(idle.Connected());
  auto shutdown = std::async(std::launch::async, [&] { return srv->Shutdown(Context::Background()); });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);  // still waiting for /slow
  release.Open();
  auto resp = inflight.get();
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->body, "finished");
  EXPECT_TRUE(shutdown.get());
  // No longer accepting.
  EXPECT_FALSE(Get("http://" + addr + "/"));
}

TEST(HttpServerTest, ShutdownPastItsContextCancelsRequests) {
  Gate entered;
  std::atomic<bool> cancelled{false};
  auto srv = StartServer([&](ResponseWriter& w, Request& req) {
    entered.Open();
    cancelled = req.ctx.WaitFor(10s);
  });
  std::string addr = srv->Addr();
  auto inflight = std::async(std::launch::async, [&] { return Get("http://" + addr + "/slow"); });
  ASSERT_TRUE(entered.Wait());
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 100ms);
  auto r = srv->Shutdown(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(context::DeadlineExceeded()));
  EXPECT_FALSE(inflight.get());
  srv.reset();  // joins the connection threads
  EXPECT_TRUE(cancelled);
}

TEST(HttpServerTest, ServeReturnsServerClosedAfterShutdown) {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = [](ResponseWriter& w, Request&) { (void)w.Write("x"); };
  Server s(o);
  ASSERT_TRUE(s.Listen());
  EXPECT_THAT(s.Addr(), StartsWith("127.0.0.1:"));
  auto serve = std::async(std::launch::async, [&] { return s.Serve(); });
  auto ok = Get("http://" + s.Addr() + "/");
  ASSERT_TRUE(ok) << ok.error().What();
  ASSERT_TRUE(s.Shutdown(Context::Background()));
  auto r = serve.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrServerClosed()));

  // The port is taken while the first one holds it.
  ServerOptions busy;
  busy.addr = "127.0.0.1:0";
  Server first(busy);
  ASSERT_TRUE(first.Listen());
  busy.addr = first.Addr();
  Server second(busy);
  auto err = second.Listen();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().What(), "listen tcp " + first.Addr() + ": bind: address already in use");
}

TEST(HttpServerTest, IdleConnectionsTimeOut) {
  ServerOptions o;
  o.idle_timeout = 100ms;
  auto srv = StartServer([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, o);
  RawConn c(srv->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("\r\n\r\nx"), HasSubstr("200 OK"));
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HttpServerTest, WriterRules) {
  auto srv = StartServer([](ResponseWriter& w, Request& req) {
    if (req.url.path == "/nocontent") {
      w.WriteHeader(204);
      auto r = w.Write("x");
      w.Headers().Set("X-Write-Failed", r ? "no" : "yes");  // too late to be seen
      return;
    }
    if (req.url.path == "/html") {
      (void)w.Write("<!DOCTYPE html><html></html>");
      return;
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(201);
    w.WriteHeader(500);  // ignored
    (void)w.Write("{}");
  });
  auto r = Get("http://" + srv->Addr() + "/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 201);
  EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r->header.Get("Content-Length"), "2");
  EXPECT_FALSE(r->header.Get("Date").empty());
  r = Get("http://" + srv->Addr() + "/html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Content-Type"), "text/html; charset=utf-8");
  r = Get("http://" + srv->Addr() + "/nocontent");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 204);
  EXPECT_FALSE(r->header.Has("Content-Length"));
  EXPECT_TRUE(r->body.empty());
}

}  // namespace
}  // namespace vexo::http
