// Loopback round trips through the tunnel server against the tunnel double,
// next to the same handler called over plain local HTTP.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "lib/platform/http/client.h"
#include "lib/platform/http/server.h"
#include "lib/wstunnel/response/response.h"
#include "lib/wstunnel/server/server.h"
#include "tests/fakes/tunnel/tunnel_double.h"

namespace vexo::wstunnel_server {
namespace {

using namespace std::chrono_literals;

const std::string& Body() {
  static const std::string b(1024, 'x');
  return b;
}

void Handler(http::ResponseWriter& w, http::Request&) {
  w.Headers().Set("Content-Type", "application/json");
  if (auto full = response::Convert(w)) {
    (void)(*full)->FullWrite(200, Body());
  } else {
    w.WriteHeader(200);
    (void)w.Write(Body());
  }
}

logging::LoggerPtr Quiet() {
  return logging::NewLineLogger(logging::Level::Error, [](std::string_view) {});
}

struct Tunnel {
  std::unique_ptr<tunnel::TunnelDouble> cloud;
  Server srv;
  std::thread loop;
  std::shared_ptr<tunnel::Peer> peer;
  Tunnel() {
    cloud = std::move(*tunnel::TunnelDouble::Start({}));
    srv.RHPHost = cloud->URL();
    srv.TokenFunc = [] { return Result<std::string>("t"); };
    srv.Handler = Handler;
    srv.MaxConcurrentRequests = 5;
    srv.RequestBackupTimeout = 15s;
    srv.Log = Quiet();
    loop = std::thread([this] { (void)srv.ListenAndServe(); });
    peer = *cloud->WaitConnection(10s);
  }
  ~Tunnel() {
    (void)srv.Close(Context::Background());
    loop.join();
  }
};

struct Direct {
  std::unique_ptr<http::Server> srv;
  http::Client client;
  std::string url;
  Direct() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = Handler;
    srv = std::make_unique<http::Server>(o);
    (void)srv->Start();
    url = "http://" + srv->Addr() + "/api/bench";
  }
};

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

void BM_TunnelRoundTrip(benchmark::State& state) {
  static Tunnel t;
  http::Request req;
  req.method = "GET";
  req.request_uri = "/api/bench";
  req.host = "device";
  std::string frame = tunnel::MakeRequestFrame(1, req);
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    (void)t.peer->Send(frame);
    auto m = t.peer->ReadMessage(10s);
    if (!m) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, us);
}
BENCHMARK(BM_TunnelRoundTrip)->UseRealTime();

void BM_DirectHTTPRoundTrip(benchmark::State& state) {
  static Direct d;
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto req = http::NewRequest(Context::Background(), "GET", d.url);
    auto r = d.client.Do(*req);
    if (!r || r->body.size() != Body().size()) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, us);
}
BENCHMARK(BM_DirectHTTPRoundTrip)->UseRealTime();

// Several requests in flight on the one connection (the five workers busy).
void BM_TunnelPipelined(benchmark::State& state) {
  static Tunnel t;
  http::Request req;
  req.method = "GET";
  req.request_uri = "/api/bench";
  req.host = "device";
  std::string frame = tunnel::MakeRequestFrame(1, req);
  const int window = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < window; i++) (void)t.peer->Send(frame);
    for (int i = 0; i < window; i++) {
      if (!t.peer->ReadMessage(10s)) {
        state.SkipWithError("no answer");
        return;
      }
    }
  }
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * window), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TunnelPipelined)->Arg(5)->UseRealTime();

}  // namespace
}  // namespace vexo::wstunnel_server
