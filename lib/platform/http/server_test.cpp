#include "lib/platform/http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/http/client.h"
#include "lib/platform/runtime/runtime.h"
#include "tests/fakes/test_pki.h"
#include "tests/support/gate.h"
#include "tests/support/descriptors.h"
#include "tests/support/loopback.h"
#include "tests/support/raw_conn.h"

namespace vexo::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using support::Gate;
using support::StartHttpServer;

using support::RawConn;
using support::TLSExchange;

errors::Result<Response> Get(const std::string& url) {
  auto req = NewRequest(Context::Background(), "GET", url);
  return Client().Do(*req);
}

TEST(HttpServerTest, KeepAliveAndPipelinedRequestsOnOneConnection) {
  auto srv = StartHttpServer([](ResponseWriter& w, Request& req) { (void)w.Write("path=" + req.url.path); });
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
  auto srv = StartHttpServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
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
  auto srv = StartHttpServer([](ResponseWriter& w, Request& req) { (void)w.Write("got " + req.body); });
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
  auto srv = StartHttpServer(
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

// A client that fails TLS handshakes one after another is logged once, then with
// the count of what followed (at the latest when the server goes).
TEST(HttpServerTest, RepeatedHandshakeFailuresOfOneClientAreCounted) {
  auto pki = fakes::TestPKI::Create();
  ASSERT_TRUE(pki) << pki.error().What();
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions o;
  o.cert_file = (*pki)->ServerCertFile();
  o.key_file = (*pki)->ServerKeyFile();
  o.error_log = [&](std::string_view line) {
    std::lock_guard<std::mutex> lk(mu);
    logged.emplace_back(line);
  };
  auto srv = StartHttpServer([](ResponseWriter& w, Request&) { (void)w.Write("hi"); }, o);
  constexpr int kClients = 50;
  for (int i = 0; i < kClients; i++) {
    RawConn c(srv->Addr());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // plain HTTP to the TLS port
    ASSERT_TRUE(c.WaitClosed());
  }
  ASSERT_TRUE(srv->Shutdown(Context::Background()));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_FALSE(logged.empty());
  ASSERT_LT(logged.size(), 10u);
  EXPECT_THAT(logged[0], StartsWith("http: TLS handshake error from 127.0.0.1:"));
  EXPECT_THAT(logged[0], Not(HasSubstr("repeated")));
  // Every failure is accounted for: the first line, and the count of each later one.
  int total = 1;
  for (size_t i = 1; i < logged.size(); i++) {
    EXPECT_THAT(logged[i], StartsWith("http: TLS handshake error from 127.0.0.1:"));
    auto at = logged[i].find(" (repeated ");
    ASSERT_NE(at, std::string::npos) << logged[i];
    total += std::stoi(logged[i].substr(at + 11));
    EXPECT_THAT(logged[i], HasSubstr(" times from 127.0.0.1 in "));
  }
  EXPECT_EQ(total, kClients);
}

TEST(HttpServerTest, ShutdownWaitsForRequestsInProgress) {
  Gate entered, release;
  auto srv = StartHttpServer([&](ResponseWriter& w, Request& req) {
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
  auto srv = StartHttpServer([&](ResponseWriter& w, Request& req) {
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
  auto srv = StartHttpServer([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, o);
  RawConn c(srv->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("\r\n\r\nx"), HasSubstr("200 OK"));
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HttpServerTest, WriterRules) {
  auto srv = StartHttpServer([](ResponseWriter& w, Request& req) {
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


int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Options with every deadline off, so that only what a test turns on acts.
ServerOptions NoDeadlines() {
  ServerOptions o;
  o.read_header_timeout = o.read_timeout = o.write_timeout = o.idle_timeout = 0ms;
  return o;
}

std::string Post(size_t body_len) {
  return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body_len) + "\r\n\r\n" +
         std::string(body_len, 'b');
}

TEST(HttpServerTest, DefaultOptionsBoundEveryPhase) {
  ServerOptions o;
  EXPECT_GT(o.read_header_timeout.count(), 0);
  EXPECT_GT(o.read_timeout.count(), 0);
  EXPECT_GT(o.write_timeout.count(), 0);
  EXPECT_GT(o.idle_timeout.count(), 0);
  EXPECT_GT(o.max_connections, 0u);
  EXPECT_GT(o.body_budget_bytes, 0u);
  EXPECT_LE(o.body_budget_bytes, 64u << 20);
}

TEST(HttpServerTest, ConnectionsNeedNoThreadOfTheirOwn) {
  ServerOptions o;
  o.handler_threads = 2;
  auto srv = StartHttpServer([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, o);
  int before = ThreadCount();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 20; i++) {
    conns.push_back(std::make_unique<RawConn>(srv->Addr()));
    conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(conns.back()->ReadUntil("\r\n\r\nx"), HasSubstr("200 OK"));
  }
  // At most the handler threads were added, however many connections are open.
  EXPECT_LE(ThreadCount() - before, 2);
}

// A full connection table closes the connection that has waited longest instead
// of leaving new clients in the listen queue.
TEST(HttpServerTest, StalledConnectionsDoNotLockOutOthers) {
  struct Case {
    const char* name;
    std::string stall;         // what each stalled client sends
    bool small_receive_buffer;  // it does not read its answer either
  } cases[] = {
      {"silent", "", false},
      {"partial head", "GET / HTTP/1.1\r\nHo", false},
      {"never reads", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ServerOptions o = NoDeadlines();
    o.max_connections = 2;
    auto srv = StartHttpServer(
        [](ResponseWriter& w, Request& req) {
          (void)w.Write(req.url.path == "/big" ? std::string(8 << 20, 'x') : std::string("hello"));
        },
        o);
    RawConn a(srv->Addr(), cs.small_receive_buffer), b(srv->Addr(), cs.small_receive_buffer);
    a.Send(cs.stall);
    b.Send(cs.stall);
    // A connection whose handler has not reached its stalled write yet is busy,
    // not slow, and is not closed for a newcomer; such a newcomer is turned away
    // and comes back.
    std::string got;
    for (int attempt = 0; attempt < 100 && got.find("hello") == std::string::npos; attempt++) {
      if (attempt) std::this_thread::sleep_for(20ms);
      RawConn c(srv->Addr());
      c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      got = c.ReadUntil("hello");
    }
    EXPECT_THAT(got, HasSubstr("hello"));
    // The one that waited longest made room (which of the two stalled writers
    // that is depends on which reached its write first).
    bool room_made = false;
    for (int i = 0; i < 100 && !room_made; i++) room_made = a.WaitClosed(50ms) || b.WaitClosed(50ms);
    EXPECT_TRUE(room_made);
    if (!cs.small_receive_buffer) { EXPECT_TRUE(a.WaitClosed()); }
  }
}

TEST(HttpServerTest, OneDeadlineBoundsTheWholeRequest) {
  ServerOptions o = NoDeadlines();
  o.read_timeout = 400ms;
  o.read_header_timeout = 300ms;
  auto srv = StartHttpServer([](ResponseWriter& w, Request& req) { (void)w.Write("got " + req.body); }, o);

  // Each part arrives well within the limit, the whole takes longer: cut.
  RawConn slow(srv->Addr());
  slow.Send("POST / HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(150ms);
  slow.Send("Content-Length: 2\r\n\r\n");
  std::this_thread::sleep_for(150ms);
  slow.Send("a");
  std::this_thread::sleep_for(150ms);
  slow.Send("b");
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_THAT(slow.Got(), Not(HasSubstr("got")));

  // The clock starts at the first byte, not when the connection opened.
  RawConn late(srv->Addr());
  std::this_thread::sleep_for(500ms);
  late.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_THAT(late.ReadUntil("got ab"), HasSubstr("got ab"));
}

TEST(HttpServerTest, WriteDeadlineEndsAnAnswerNobodyReads) {
  ServerOptions o = NoDeadlines();
  o.write_timeout = 200ms;
  Gate done;
  std::atomic<bool> write_failed{false};
  auto srv = StartHttpServer(
      [&](ResponseWriter& w, Request&) {
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 64 && !write_failed; i++) write_failed = !w.Write(chunk);
        done.Open();
      },
      o);
  RawConn c(srv->Addr(), true);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(write_failed);
}

// Bodies are read whole before their handler runs; all of them together stay
// within the budget.
TEST(HttpServerTest, BodyBudgetBoundsBufferedBodies) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    std::string third;  // the request sent once two 40 kB bodies hold the budget
    std::string status;
  } cases[] = {
      {"waits for room", 10s, Post(40000), "HTTP/1.1 200 OK"},
      {"no room in time", 50ms, Post(40000), "HTTP/1.1 503 Service Unavailable"},
      {"chunked, no room", 50ms,
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable"},
      {"larger than the budget", 10s, Post(120000), "HTTP/1.1 503 Service Unavailable"},
      {"over the route's own limit", 10s, Post(200001), "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ServerOptions o;
    o.body_budget_bytes = 100000;
    o.body_budget_wait = cs.wait;
    o.max_body_bytes = 200000;
    std::mutex mu;
    size_t held = 0, most_held = 0;
    int entered = 0;
    std::condition_variable cv;
    Gate release;
    auto srv = StartHttpServer(
        [&](ResponseWriter& w, Request& req) {
          {
            std::lock_guard lk(mu);
            held += req.body.size();
            most_held = std::max(most_held, held);
            entered++;
            cv.notify_all();
          }
          release.Wait();
          {
            std::lock_guard lk(mu);
            held -= req.body.size();
          }
          (void)w.Write("stored " + std::to_string(req.body.size()));
        },
        o);
    RawConn a(srv->Addr()), b(srv->Addr());
    a.Send(Post(40000));
    b.Send(Post(40000));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered == 2; }));
    }
    RawConn c(srv->Addr());
    c.Send(cs.third);
    if (cs.status.find("200") == std::string::npos) {
      EXPECT_THAT(c.ReadUntil("\r\n\r\n"), StartsWith(cs.status));
      EXPECT_TRUE(c.WaitClosed());
      release.Open();
    } else {
      release.Open();
      EXPECT_THAT(c.ReadUntil("stored 40000"), StartsWith(cs.status));
    }
    EXPECT_THAT(a.ReadUntil("stored 40000"), HasSubstr("stored 40000"));
    EXPECT_THAT(b.ReadUntil("stored 40000"), HasSubstr("stored 40000"));
    std::lock_guard lk(mu);
    EXPECT_LE(most_held, 100000u);
  }
}

TEST(HttpServerTest, ShutdownAnswersEveryRequestThatArrived) {
  // A runtime of the test's own, held up while clients connect and send: their
  // requests wait unread in socket buffers and the listen queue when Shutdown begins.
  auto rt = std::make_shared<runtime::Runtime>();
  ServerOptions o;
  o.runtime = rt;
  o.handler_threads = 1;  // requests queue up behind the first
  Gate entered, release;
  auto srv = StartHttpServer(
      [&](ResponseWriter& w, Request& req) {
        if (req.url.path == "/first") {
          entered.Open();
          release.Wait();
        }
        (void)w.Write("answer " + req.url.path);
      },
      o);
  RawConn first(srv->Addr());
  first.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.Wait());
  Gate runtime_held, runtime_free;
  rt->Post([&] {
    runtime_held.Open();
    runtime_free.Wait();
  });
  ASSERT_TRUE(runtime_held.Wait());
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 30; i++) {
    waiting.push_back(std::make_unique<RawConn>(srv->Addr()));
    waiting.back()->Send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  RawConn silent(srv->Addr());  // nothing arrives on it: closed without an answer
  auto shutdown = std::async(std::launch::async, [&] { return srv->Shutdown(Context::Background()); });
  runtime_free.Open();
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_EQ(silent.Got(), "");
  release.Open();
  EXPECT_THAT(first.ReadUntil("answer /first"), HasSubstr("answer /first"));
  for (int i = 0; i < 30; i++) {
    std::string want = "answer /n" + std::to_string(i);
    EXPECT_THAT(waiting[i]->ReadUntil(want), HasSubstr(want));
    EXPECT_TRUE(waiting[i]->WaitClosed());
    EXPECT_THAT(waiting[i]->Got(), HasSubstr("Connection: close\r\n"));
  }
  EXPECT_TRUE(shutdown.get());
  srv.reset();
}

// Threads of this process with the given name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm;
      if (FILE* f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r")) {
        char line[64] = {0};
        if (fgets(line, sizeof line, f)) comm = line;
        fclose(f);
      }
      n += comm == name + "\n";
    }
    closedir(d);
  }
  return n;
}

TEST(HttpServerTest, HandlerThreadsGoBackToNoneAfterALoad) {
  ServerOptions o;
  o.handler_threads = 4;
  o.handler_idle_timeout = 20ms;
  std::atomic<int> inside{0};
  Gate release;
  auto srv = StartHttpServer(
      [&](ResponseWriter& w, Request&) {
        inside++;
        release.Wait();
        (void)w.Write("x");
      },
      o);
  EXPECT_EQ(ThreadsNamed("http-handler"), 0);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 6; i++) {
    conns.push_back(std::make_unique<RawConn>(srv->Addr()));
    conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 1000 && inside < 4; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(inside.load(), 4);  // the bound
  EXPECT_EQ(ThreadsNamed("http-handler"), 4);
  release.Open();
  for (auto& c : conns) EXPECT_THAT(c->ReadUntil("\r\n\r\nx"), HasSubstr("200 OK"));
  bool back = false;
  for (int i = 0; i < 2000 && !back; i++) {
    back = ThreadsNamed("http-handler") == 0;
    if (!back) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(back);
}

using support::OpenDescriptors;

TEST(HttpServerTest, AClientThatNeverReadsIsDroppedAfterTheWriteTimeout) {
  struct Case {
    const char* name;
    int requests;  // pipelined, never read
  } cases[] = {
      // Each set of answers fits in the socket buffers: the server has nothing left
      // to write, yet the client has not taken it.
      {"one answer", 1},
      {"pipelined answers", 10},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ServerOptions o = NoDeadlines();  // no idle time-out: only the write time-out can act
    o.write_timeout = 200ms;
    auto srv = StartHttpServer([](ResponseWriter& w, Request&) { (void)w.Write(std::string(6000, 'x')); }, o);
    const int before = OpenDescriptors();
    auto c = std::make_unique<RawConn>(srv->Addr(), true);
    std::string reqs;
    for (int i = 0; i < cs.requests; i++) reqs += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    c->Send(reqs);
    // The server's end of the connection goes (the client's stays open, unread).
    bool dropped = false;
    for (int i = 0; i < 2000 && !dropped; i++) {
      dropped = OpenDescriptors() == before + 1;
      if (!dropped) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(dropped) << OpenDescriptors() - before << " descriptors more than before";
  }
}

// Many uploads at once on a runtime of several threads (reservations on many
// strands at once) with handlers on many threads (releases at once): the bodies
// held never exceed the budget, and once all are answered the whole budget is
// free again (a lost update would leave some of it taken for good).
TEST(HttpServerTest, BodyBudgetHoldsUnderManyConcurrentUploads) {
  constexpr size_t kBudget = 64 * 1024;
  constexpr size_t kBody = 4096;
  ServerOptions o;
  o.runtime = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.threads = 4});
  o.handler_threads = 16;
  o.body_budget_bytes = kBudget;
  o.body_budget_wait = 10s;
  o.max_body_bytes = kBudget;
  std::atomic<size_t> held{0}, most{0};
  auto srv = StartHttpServer(
      [&](ResponseWriter& w, Request& req) {
        size_t now = held += req.body.size();
        for (size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        held -= req.body.size();
        (void)w.Write("ok");
      },
      o);
  for (int round = 0; round < 40; round++) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; i++) {
      clients.emplace_back([&] {
        RawConn c(srv->Addr());
        std::string reqs;
        for (int k = 0; k < 15; k++) reqs += Post(kBody);
        reqs += "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(kBody) +
                "\r\n\r\n" + std::string(kBody, 'b');
        c.Send(reqs);
        EXPECT_TRUE(c.WaitClosed());  // after the last answer
      });
    }
    for (auto& t : clients) t.join();
    // The whole budget in one body: admitted only if every reservation was given back.
    RawConn full(srv->Addr());
    full.Send(Post(kBudget));
    EXPECT_THAT(full.ReadUntil("\r\n\r\nok"), StartsWith("HTTP/1.1 200 OK")) << "round " << round;
  }
  EXPECT_LE(most.load(), kBudget);
}

TEST(HttpServerTest, ShutdownAnswersPipelinedRequestsThatArrived) {
  ServerOptions o;
  o.handler_threads = 1;
  Gate entered, release;
  auto srv = StartHttpServer(
      [&](ResponseWriter& w, Request& req) {
        if (req.url.path == "/first") {
          entered.Open();
          release.Wait();
        }
        (void)w.Write("answer " + req.url.path + ";");
      },
      o);
  const std::string addr = srv->Addr();
  RawConn c(addr);
  std::string pipelined = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
  const int n = 200;
  for (int i = 0; i < n; i++) pipelined += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  c.Send(pipelined);
  ASSERT_TRUE(entered.Wait());
  auto shutdown = std::async(std::launch::async, [&] { return srv->Shutdown(Context::Background()); });
  // The shutdown has begun once the listener refuses newcomers.
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; i++) {
    refused = !RawConn(addr).Connected();
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(refused);
  release.Open();
  const std::string last = "answer /p" + std::to_string(n - 1) + ";";
  EXPECT_THAT(c.ReadUntil(last), HasSubstr(last));
  EXPECT_TRUE(c.WaitClosed());
  // Every request that had arrived, in order; only the last answer closes.
  const std::string& got = c.Got();
  size_t at = got.find("answer /first;");
  ASSERT_NE(at, std::string::npos);
  for (int i = 0; i < n; i++) {
    size_t next = got.find("answer /p" + std::to_string(i) + ";", at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next;
  }
  size_t close_header = got.find("Connection: close\r\n");
  ASSERT_NE(close_header, std::string::npos);
  EXPECT_GT(close_header, got.rfind("HTTP/1.1 200 OK"));
  EXPECT_TRUE(shutdown.get());
}


// A shutdown closes at once every connection on which no handler runs, whatever
// phase its client holds it in, and returns well before any of their time-outs.
TEST(HttpServerTest, ShutdownClosesConnectionsWithoutAHandlerWhateverTheClientDoes) {
  auto pki = fakes::TestPKI::Create();
  ASSERT_TRUE(pki) << pki.error().What();
  ServerOptions plain;  // the defaults: 10 s for a head, 60 s for a request, 30 s per write
  ServerOptions tls = plain;
  tls.cert_file = (*pki)->ServerCertFile();
  tls.key_file = (*pki)->ServerKeyFile();
  auto big = [](ResponseWriter& w, Request& req) {
    // A large answer written in parts, so that the handler itself waits on a
    // client that does not read, and one written whole after the handler returns.
    const size_t part = req.url.path == "/parts" ? 64 * 1024 : 8 << 20;
    for (size_t sent = 0; sent < (8u << 20); sent += part) {
      if (!w.Write(std::string(part, 'x'))) return;
    }
  };
  auto srv = StartHttpServer(big, plain);
  auto tls_srv = StartHttpServer(big, tls);
  struct Case {
    const char* name;
    bool tls;
    std::string sent;
    bool small_receive_buffer;
  } cases[] = {
      {"body stalled after 3 of 1000 bytes", false, "POST /hc HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc",
       false},
      {"head stalled half way", false, "GET /hc HTTP/1.1\r\nHost: x\r\nX-Slow: a", false},
      {"first byte only", false, "G", false},
      {"TLS handshake never sent", true, "", false},
      {"TLS handshake stalled half way", true, std::string("\x16\x03\x01\x00\x80", 5), false},
      {"answer never read", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"answer in parts never read", false, "GET /parts HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const auto& cs : cases) {
    conns.push_back(std::make_unique<RawConn>(cs.tls ? tls_srv->Addr() : srv->Addr(), cs.small_receive_buffer));
    ASSERT_TRUE(conns.back()->Connected()) << cs.name;
    if (!cs.sent.empty()) conns.back()->Send(cs.sent);
  }
  // Every connection has reached the server and is in its phase.
  std::this_thread::sleep_for(300ms);
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 5s);
  auto a = std::async(std::launch::async, [&, ctx = ctx] { return srv->Shutdown(ctx); });
  auto b = std::async(std::launch::async, [&, ctx = ctx] { return tls_srv->Shutdown(ctx); });
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_TRUE(ra) << ra.error().What();
  EXPECT_TRUE(rb) << rb.error().What();
  for (size_t i = 0; i < conns.size(); i++) {
    EXPECT_TRUE(conns[i]->WaitClosed(5s)) << cases[i].name;
  }
  cancel();
}

// Requests written in one burst before the shutdown are all answered, in order,
// however many there are; only the last answer closes the connection.
TEST(HttpServerTest, ShutdownAnswersALongPipelinedBurst) {
  auto srv = StartHttpServer([&](ResponseWriter& w, Request& req) { (void)w.Write("answer " + req.url.path + ";"); });
  RawConn c(srv->Addr());
  const int n = 2000;
  std::string burst;
  for (int i = 0; i < n; i++) burst += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  c.Send(burst);
  ASSERT_THAT(c.ReadUntil("answer /p0;"), HasSubstr("answer /p0;"));
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 10s);
  auto r = srv->Shutdown(ctx);
  EXPECT_TRUE(r) << r.error().What();
  const std::string last = "answer /p" + std::to_string(n - 1) + ";";
  c.ReadUntil(last);
  EXPECT_TRUE(c.WaitClosed());
  const std::string& got = c.Got();
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    size_t next = got.find("answer /p" + std::to_string(i) + ";", at);
    ASSERT_NE(next, std::string::npos) << i << " of " << n << " answered; the last bytes: " << got.substr(got.size() > 300 ? got.size() - 300 : 0);
    at = next;
  }
  EXPECT_GT(got.find("Connection: close\r\n"), got.rfind("HTTP/1.1 200 OK"));
  cancel();
}


// The TLS version and suite a client restricted to `suites` (TLS 1.2 names, or
// TLS 1.3 ones when tls13) gets from addr, or "" when the handshake fails.
std::string NegotiatedSuite(const std::string& addr, const std::string& suites, bool tls13) {
  RawConn c(addr);
  if (!c.Connected()) return "";
  timeval limit{5, 0};
  setsockopt(c.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  if (tls13) {
    SSL_CTX_set_ciphersuites(ctx, suites.c_str());
  } else {
    SSL_CTX_set_cipher_list(ctx, suites.c_str());
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c.Fd());
  std::string got;
  if (SSL_connect(ssl) == 1) got = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return got;
}

// TLS 1.2 only with forward secrecy and an AEAD cipher; TLS 1.3 as OpenSSL has it.
TEST(HttpServerTest, TLSListenerOffersOnlyAEADSuitesForTLS12) {
  auto pki = fakes::TestPKI::Create();
  ASSERT_TRUE(pki) << pki.error().What();
  ServerOptions o;
  o.cert_file = (*pki)->ServerCertFile();
  o.key_file = (*pki)->ServerKeyFile();
  auto srv = StartHttpServer([](ResponseWriter& w, Request&) { (void)w.Write("hi"); }, o);
  struct Case {
    std::string suites;
    bool tls13;
    std::string want;  // "" for a refused handshake
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false, "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", false, "TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", false, "TLSv1.2 ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE-ECDSA-AES128-SHA", false, ""},
      {"ECDHE-ECDSA-AES256-SHA384", false, ""},
      {"ECDHE-ECDSA-AES128-CCM", false, ""},
      {"AES128-GCM-SHA256", false, ""},
      {"AES256-SHA", false, ""},
      {"DHE-RSA-AES128-GCM-SHA256", false, ""},
      {"TLS_AES_128_GCM_SHA256", true, "TLSv1.3 TLS_AES_128_GCM_SHA256"},
      {"TLS_CHACHA20_POLY1305_SHA256", true, "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(NegotiatedSuite(srv->Addr(), cs.suites, cs.tls13), cs.want) << cs.suites;
  }
}

// A body whose length two readers could take differently is refused, and so is
// an HTTP/1.1 request without exactly one host: nothing after such a head is read
// as a request of its own. On both kinds of listener.
TEST(HttpServerTest, AmbiguousFramingIsRefusedAndEndsTheConnection) {
  auto pki = fakes::TestPKI::Create();
  ASSERT_TRUE(pki) << pki.error().What();
  std::mutex mu;
  std::vector<std::string> served;
  Handler h = [&](ResponseWriter& w, Request& req) {
    std::lock_guard lk(mu);
    served.push_back(req.method + " " + req.url.path + " [" + req.body + "]");
    (void)w.Write("served");
  };
  auto plain = StartHttpServer(h);
  ServerOptions o;
  o.cert_file = (*pki)->ServerCertFile();
  o.key_file = (*pki)->ServerKeyFile();
  auto tls = StartHttpServer(h, o);
  // The body of each smuggling case is a complete request of its own.
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunk = "1c\r\n" + inner.substr(0, 28) + "\r\n0\r\n\r\n";
  struct Case {
    std::string name, request, status_line, served;  // served: "" when the handler must not run
  } cases[] = {
      {"chunked then identity",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + inner,
       "HTTP/1.1 501 Not Implemented\r\n", ""},
      {"a coding that only ends in chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + inner,
       "HTTP/1.1 501 Not Implemented\r\n", ""},
      {"identity", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + inner,
       "HTTP/1.1 501 Not Implemented\r\n", ""},
      {"chunked in two fields",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
       "HTTP/1.1 501 Not Implemented\r\n", ""},
      {"no host", "GET /a HTTP/1.1\r\n\r\n" + inner, "HTTP/1.1 400 Bad Request\r\n", ""},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + inner, "HTTP/1.1 400 Bad Request\r\n", ""},
      {"chunked alone",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + chunk,
       "HTTP/1.1 200 OK\r\n", "POST /a [" + inner.substr(0, 28) + "]"},
      {"HTTP/1.0 without host", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "GET /a []"},
  };
  for (bool over_tls : {false, true}) {
    for (const auto& cs : cases) {
      {
        std::lock_guard lk(mu);
        served.clear();
      }
      std::string got;
      if (over_tls) {
        got = TLSExchange(tls->Addr(), cs.request);
      } else {
        RawConn c(plain->Addr());
        c.Send(cs.request);
        EXPECT_TRUE(c.WaitClosed()) << cs.name << ": the connection ends";
        got = c.Got();
      }
      const std::string where = cs.name + (over_tls ? " (TLS)" : " (plain)");
      EXPECT_THAT(got, StartsWith(cs.status_line)) << where << ": " << got;
      EXPECT_EQ(got.find("HTTP/1.", 1), std::string::npos) << where << ": one answer only: " << got;
      std::lock_guard lk(mu);
      if (cs.served.empty()) {
        EXPECT_THAT(served, testing::IsEmpty()) << where;
      } else {
        EXPECT_THAT(served, testing::ElementsAre(cs.served)) << where;
      }
    }
  }
}

}  // namespace
}  // namespace vexo::http
