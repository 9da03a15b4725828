// How many connections the client keeps open between requests: two per host
// and sixteen in all by default, seen from the servers' side as which
// connections a second round of requests arrives on.
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/http/client.h"
#include "lib/platform/http/server.h"
#include "tests/support/loopback.h"

namespace vexo::http {
namespace {

using namespace std::chrono_literals;

// A server whose answers wait until `want` requests are in, so each request of
// a round holds a connection of its own; it answers the connection's address.
class Barrier {
 public:
  explicit Barrier(int want) : want_(want) {}
  std::unique_ptr<Server> Start() {
    return support::StartHttpServer([this](ResponseWriter& w, Request& req) {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [this] { return arrived_ % want_ == 0; });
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

// One round: `per_host` concurrent requests to each server; the peers seen.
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
    std::vector<std::unique_ptr<Barrier>> barriers;
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < tc.hosts; ++i) {
      barriers.push_back(std::make_unique<Barrier>(tc.per_host));
      servers.push_back(barriers.back()->Start());
    }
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

}  // namespace
}  // namespace vexo::http
