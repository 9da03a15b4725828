// Matching cost of the local status server's route table, as the agent builds it
// (nested prefixes, two middlewares), reached directly and through the package's
// path prefix.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/platform/http/router.h"

namespace vexo::http {
namespace {

// Discards the output and keeps only the status, so that the serving benchmarks measure routing
// and middleware rather than a real answer.
class NullWriter : public ResponseWriter {
 public:
  Header& Headers() override { return h_; }
  void WriteHeader(int s) override { status_ = s; }
  errors::Result<size_t> Write(std::string_view d) override { return d.size(); }
  int status_ = 0;

 private:
  Header h_;
};

void Ok(ResponseWriter& w, Request&) { w.WriteHeader(200); }

// The sub-router handles are locals, but their nodes live on: each parent's entry list shares
// ownership, so returning the root keeps the whole tree.
Router BuildLocalRouter() {
  Router r;
  Middleware cors = [](Handler next) {
    return [next](ResponseWriter& w, Request& req) {
      w.Headers().Set("Access-Control-Allow-Origin", "*");
      next(w, req);
    };
  };
  // Returns the handler unchanged, so it costs a call at each match but adds no layer when the
  // request is served.
  Middleware pass = [](Handler next) { return next; };
  r.Use(cors);
  r.Get("/hc", Ok);
  Router api = r.PathPrefix("/api");
  api.Use(pass);
  Router v1 = api.PathPrefix("/v1");
  v1.Get("/metrics", Ok);
  v1.Get("/csr", Ok);
  Router status = v1.PathPrefix("/status");
  for (const char* p : {"/system", "/hardware", "/network", "/identity", "/services", "/recordings", "/jobs"}) {
    status.Get(p, Ok);
  }
  Router diag = v1.PathPrefix("/diagnostics");
  for (const char* p : {"/dns", "/ping", "/secrets", "/download"}) diag.Post(p, Ok);
  Router debug = v1.PathPrefix("/debug");
  debug.Post("/storage/adjust-permissions", Ok);
  debug.Post("/loglevel", Ok);
  debug.Get("/log-files", Ok);
  debug.Get("/log-files/{target:.+}", Ok);
  return r;
}

struct Probe {
  const char* method;
  const char* path;
};

// Covers matches at each depth, one path under the wrong method, which has to search the remaining
// entries too, and one that fails at the top level.
const std::vector<Probe>& Probes() {
  static const std::vector<Probe> p = {
      {"GET", "/hc"},
      {"GET", "/api/v1/metrics"},
      {"GET", "/api/v1/csr"},
      {"GET", "/api/v1/status/system"},
      {"GET", "/api/v1/status/hardware"},
      {"GET", "/api/v1/status/network"},
      {"GET", "/api/v1/status/identity"},
      {"GET", "/api/v1/status/services"},
      {"GET", "/api/v1/status/recordings"},
      {"GET", "/api/v1/status/jobs"},
      {"POST", "/api/v1/diagnostics/dns"},
      {"POST", "/api/v1/diagnostics/ping"},
      {"POST", "/api/v1/diagnostics/secrets"},
      {"POST", "/api/v1/diagnostics/download"},
      {"POST", "/api/v1/debug/storage/adjust-permissions"},
      {"POST", "/api/v1/debug/loglevel"},
      {"GET", "/api/v1/debug/log-files"},
      {"GET", "/api/v1/debug/log-files/2024/vexo.log"},
      {"POST", "/api/v1/status/system"},  // 405
      {"GET", "/dashboard"},              // 404
  };
  return p;
}

constexpr std::string_view kAppPrefix = "/local/vexo_edge_poc";

// The package prefix is taken off before routing.
void StripAndServe(const Router& r, ResponseWriter& w, Request& req) {
  std::string_view p = req.url.path;
  // The slash test keeps the cut on a segment boundary: the prefix followed by "/hc" becomes
  // "/hc", while the bare prefix or a longer first name passes through untouched.
  if (p.size() > kAppPrefix.size() && p.substr(0, kAppPrefix.size()) == kAppPrefix && p[kAppPrefix.size()] == '/') {
    // The new string is built before the assignment replaces the text that p views; p must not be
    // used after it.
    req.url.path = std::string(p.substr(kAppPrefix.size()));
    // The raw path still carries the prefix and would disagree with the shortened path.
    req.url.raw_path.clear();
  }
  r.ServeHTTP(w, req);
}

void BM_MatchRequest(benchmark::State& state) {
  Router r = BuildLocalRouter();
  const auto& probes = Probes();
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the 20 probes, so the reported time is an average over hits and misses, not
    // the cost of one route.
    const auto& p = probes[i++ % probes.size()];
    auto m = r.MatchRequest(p.method, p.path);
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel("ns per match over the whole table");
}
BENCHMARK(BM_MatchRequest);

// Requests are built before the timed loop; with_prefix decides whether StripAndServe has a prefix
// to cut or only tests for one.
void ServeBench(benchmark::State& state, bool with_prefix) {
  Router r = BuildLocalRouter();
  std::vector<Request> reqs;
  for (const auto& p : Probes()) {
    Request req;
    req.method = p.method;
    req.url.path = with_prefix ? std::string(kAppPrefix) + p.path : p.path;
    reqs.push_back(std::move(req));
  }
  size_t i = 0;
  NullWriter w;
  for (auto _ : state) {
    // A fresh copy is needed each time, since serving rewrites the path and fills path_vars. The
    // copy is part of the measured time, in both variants.
    Request req = reqs[i++ % reqs.size()];
    StripAndServe(r, w, req);
    benchmark::DoNotOptimize(w.status_);
  }
}

void BM_ServeDirect(benchmark::State& state) { ServeBench(state, false); }
void BM_ServeWithAppPrefix(benchmark::State& state) { ServeBench(state, true); }
BENCHMARK(BM_ServeDirect);
BENCHMARK(BM_ServeWithAppPrefix);

}  // namespace
}  // namespace vexo::http
