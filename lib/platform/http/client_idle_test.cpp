// How many connections the client keeps open between requests: two per host
// and sixteen in all by default, seen from the servers' side as which
// connections a second round of requests arrives on.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/http/client.h"
#include "lib/platform/http/server.h"
#include "lib/platform/runtime/runtime.h"
#include "tests/support/descriptors.h"
#include "tests/support/loopback.h"

namespace vexo::http {
namespace {

using namespace std::chrono_literals;

// Servers whose answers wait until `want` requests are in at all of them, so
// each request of a round holds a connection of its own, and every request of a
// round has taken its connection from the pool (or made one) before any of them
// gives one back: a give-back that finds the pool full evicts another host's
// idle connection, which a request of the same round still due would have
// reused. Each answers the connection's address.
class Barrier {
 public:
  explicit Barrier(int want) : want_(want) {}
  std::unique_ptr<Server> Start() {
    return support::StartHttpServer([this](ResponseWriter& w, Request& req) {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait_for(lock, 60s, [this] { return arrived_ % want_ == 0; });
      lock.unlock();
      (void)w.Write(req.remote_addr);
    });
  }

 private:
  int want_;
  int arrived_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

// One round: `per_host` concurrent requests to each server; the peers seen. A
// call gives its connection back before it returns, so when the round's calls
// have returned their connections are in the pool.
std::vector<std::set<std::string>> Round(Client& c, const std::vector<std::unique_ptr<Server>>& servers, int per_host) {
  std::vector<std::future<std::string>> calls;
  for (const auto& s : servers) {
    for (int i = 0; i < per_host; ++i) {
      calls.push_back(std::async(std::launch::async, [&c, addr = s->Addr()] {
        auto req = NewRequest(Context::Background(), "GET", "http://" + addr + "/who");
        if (!req) return std::string("bad request");
        auto r = c.Do(*req);
        return r ? r->body : "failed: " + r.error().What();
      }));
    }
  }
  std::vector<std::set<std::string>> seen(servers.size());
  for (size_t i = 0; i < calls.size(); ++i) seen[i / per_host].insert(calls[i].get());
  return seen;
}

TEST(HttpClientIdleTest, TwoConnectionsPerHostAndSixteenInAllAreKept) {
  struct Case {
    std::string name;
    int hosts;
    int per_host;
    size_t kept;  // connections of the first round that the second one reuses
  };
  const std::vector<Case> cases = {
      {"one host, three at once", 1, 3, 2},
      {"nine hosts, two at once each", 9, 2, 16},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Barrier barrier(tc.hosts * tc.per_host);
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < tc.hosts; ++i) servers.push_back(barrier.Start());
    Client c;
    auto first = Round(c, servers, tc.per_host);
    auto second = Round(c, servers, tc.per_host);
    size_t reused = 0;
    for (int i = 0; i < tc.hosts; ++i) {
      EXPECT_EQ(first[i].size(), static_cast<size_t>(tc.per_host)) << *first[i].begin();
      for (const auto& peer : second[i]) reused += first[i].count(peer);
    }
    EXPECT_EQ(reused, tc.kept);
  }
}


using support::OpenDescriptors;

// A transport dropped at the end of a process closes and frees its idle
// connections before its destructor returns, even when its runtime is busy for a
// moment: nothing of them is left for the runtime to free while the process ends.
TEST(HttpClientIdleTest, DroppedTransportHasClosedItsConnectionsWhenItReturns) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  // One keep-alive answer; the server's end stays open until the test ends.
  int peer = -1;
  std::thread server([&] {
    peer = accept(lfd, nullptr, nullptr);
    char buf[4096];
    if (peer >= 0 && read(peer, buf, sizeof buf) > 0) {
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!write(peer, answer.data(), answer.size());
    }
  });
  auto rt = std::make_shared<runtime::Runtime>();
  int with_connection = 0;
  {
    ClientOptions o;
    o.transport_options.runtime = rt;
    Client c(o);
    auto req = NewRequest(Context::Background(), "GET", url);
    ASSERT_TRUE(req);
    auto r = c.Do(*req);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->body, "ok");
    server.join();
    with_connection = OpenDescriptors();
    // The runtime is held up for a moment as the transport goes.
    rt->Post([] { std::this_thread::sleep_for(200ms); });
  }
  EXPECT_EQ(OpenDescriptors(), with_connection - 1);  // the client's end has gone
  close(peer);
  close(lfd);
}
}  // namespace
}  // namespace vexo::http
