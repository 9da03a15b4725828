#include "src/infrastructure/localpeers/localpeers.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/platform/http/client.h"
#include "lib/platform/http/server.h"
#include "tests/support/gate.h"
#include "tests/support/loopback.h"

namespace vexo::localpeers {
namespace {

using namespace std::chrono_literals;

http::Request Get(const std::string& url) {
  auto r = http::NewRequest(Context::Background(), "GET", url);
  EXPECT_TRUE(r) << r.error().What();
  return r ? *r : http::Request{};
}

// Any answer is handed back as it came, whatever its status; answers are held to
// the size the client allows; connections to a peer are kept between requests.
TEST(LocalPeers, AnswersTheirSizeAndKeptConnections) {
  std::mutex mu;
  std::set<std::string> peers;  // the client ends the requests came from
  auto server = support::StartHttpServer([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lk(mu);
      peers.insert(r.remote_addr);
    }
    const std::string path = r.url.path;
    if (path == "/busy") {
      w.WriteHeader(503);
      (void)w.Write("busy now");
      return;
    }
    (void)w.Write(std::string(path == "/at-bound" ? 1024 : 1025, 'x'));
  });
  ASSERT_TRUE(server);
  Client client(Options{.ConnectTimeout = 10s, .MaxIdlePerPeer = 2, .MaxIdle = 16, .MaxBodyBytes = 1024});
  const std::string base = "http://" + server->Addr();

  auto busy = Get(base + "/busy");
  auto a = client.Do(Context::Background(), busy);
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(a->status_code, 503);
  EXPECT_EQ(a->body, "busy now");

  auto at = Get(base + "/at-bound");
  auto b = client.Do(Context::Background(), at);
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_EQ(b->body.size(), 1024u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(peers.size(), 1u) << "the second request came on a new connection";
  }

  auto past = Get(base + "/past-bound");
  auto c = client.Do(Context::Background(), past);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().What().find("http: response body too large"), std::string::npos) << c.error().What();
}

// A peer that takes the connection and never answers holds its caller only as
// long as the request's own time-out, or the caller's context, allows; the
// context the request was made with is not the one it runs under.
TEST(LocalPeers, ASilentPeerHoldsNoCallerPastItsTimeOutOrContext) {
  support::HeldSocket silent(true);
  ASSERT_TRUE(silent.ok());
  Client client;
  const std::string url = "http://" + silent.HostPort() + "/health";
  // Ends everything below after a while, should a bound under test not hold: a
  // cancel, which no deadline is taken for.
  auto [guard, cancelGuard] = context::WithCancel(Context::Background());
  support::Gate over;
  std::thread bound([&over, cancel = cancelGuard] {
    if (!over.Wait(30s)) cancel();
  });
  const auto get = [&](const std::string& u) {
    auto r = http::NewRequest(guard, "GET", u);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : http::Request{};
  };

  auto timed = get(url);
  auto r = client.Do(guard, timed, 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(context::DeadlineExceeded())) << r.error().What();

  auto [ctx, cancel] = context::WithTimeout(guard, 100ms);
  auto bounded = get(url);
  auto s = client.Do(ctx, bounded);
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(context::DeadlineExceeded())) << s.error().What();
  over.Open();
  bound.join();

  // Made under a context that had ended, sent under one that has not: it goes out.
  auto server = support::StartHttpServer([](http::ResponseWriter& w, http::Request&) { (void)w.Write("up"); });
  ASSERT_TRUE(server);
  auto [old, end] = context::WithCancel(Context::Background());
  end();
  auto made = http::NewRequest(old, "GET", "http://" + server->Addr() + "/health");
  ASSERT_TRUE(made);
  auto t = client.Do(Context::Background(), *made, 10s);
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ(t->body, "up");
}

}  // namespace
}  // namespace vexo::localpeers
