// Load driver for the tunnel server (built with the benchmarks, not run in CI; run
// it with --benchmark_filter=Load, and leave it out of the latency cases with
// --benchmark_filter=-Load). Each case runs once and reports its figures as
// counters:
//   Load/Frames/<wait ms>: 10,000 request frames sent at once to five workers whose
//     handler takes 2 ms; every frame must be answered, 200 or (when no worker frees
//     within the wait) 429, and the process's memory must stay bounded.
//   Load/BigFrames: nine 15 MiB request frames to a slow handler; memory held
//     is bounded by the request memory budget.
//   Load/MidFrameDrops: 200 connections dropped by the cloud in the middle of a
//     frame (and with a request in flight); no descriptor or thread may be left.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "lib/platform/httpwire/httpwire.h"
#include "lib/wstunnel/response/response.h"
#include "lib/wstunnel/server/server.h"
#include "tests/fakes/tunnel/tunnel_double.h"

namespace vexo::wstunnel_server {
namespace {

using namespace std::chrono_literals;

// Resident memory of the process in KiB ("VmRSS"), or its peak ("VmHWM").
double StatusKiB(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

void SlowHandler(http::ResponseWriter& w, http::Request& r) {
  std::this_thread::sleep_for(5ms);
  if (auto full = response::Convert(w)) (void)(*full)->FullWrite(200, r.url.path);
}

// Load/Frames' handler: the 10,000 frames keep the five workers busy for 4 s
// of handlers plus what the machine adds to each request (about 1 ms here, in
// a debug build on a busy machine), so that with the system's 15 s wait every
// frame still finds a worker on a machine twice as slow.
void FrameHandler(http::ResponseWriter& w, http::Request& r) {
  std::this_thread::sleep_for(2ms);
  if (auto full = response::Convert(w)) (void)(*full)->FullWrite(200, r.url.path);
}

logging::LoggerPtr QuietLog() {
  return logging::NewLineLogger(logging::Level::Error, [](std::string_view) {});
}

struct LoadTunnel {
  std::unique_ptr<tunnel::TunnelDouble> cloud;
  std::unique_ptr<Server> srv;
  std::thread loop;
  explicit LoadTunnel(Clock::duration workerWait, http::Handler handler = SlowHandler) {
    cloud = std::move(*tunnel::TunnelDouble::Start({}));
    Options o;
    o.RHPHost = cloud->URL();
    o.TokenFunc = [] { return Result<std::string>("t"); };
    o.Handler = std::move(handler);
    o.MaxConcurrentRequests = 5;
    o.RequestBackupTimeout = 15s;
    o.Timing.WorkerWait = workerWait;
    o.Timing.ShortLived = 0s;  // every drop is redialled at once
    o.Timing.BackoffBase = 10ms;
    o.Timing.BackoffMax = 100ms;
    o.Log = QuietLog();
    srv = std::make_unique<Server>(std::move(o));
    loop = std::thread([this] { (void)srv->ListenAndServe(); });
  }
  ~LoadTunnel() {
    (void)srv->Close(Context::Background());
    loop.join();
  }
};

// Samples the resident size while a case runs.
class PeakSampler {
 public:
  PeakSampler() : start_(StatusKiB("VmRSS")), peak_(start_) {
    t_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), StatusKiB("VmRSS"));
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  double StartKiB() const { return start_; }
  double PeakKiB() const { return peak_; }

 private:
  double start_;
  std::atomic<double> peak_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

void BM_LoadFrames(benchmark::State& state) {
  const int kFrames = 10000;
  for (auto _ : state) {
    LoadTunnel t(std::chrono::milliseconds(state.range(0)), FrameHandler);
    auto peer = *t.cloud->WaitConnection(10s);
    PeakSampler mem;
    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kFrames; i++) {
      http::Request req;
      req.method = "GET";
      req.request_uri = "/api/load/" + std::to_string(i);
      req.host = "device";
      peer->Post(tunnel::MakeRequestFrame(i, req));
    }
    int ok = 0, busy = 0, other = 0, missing = 0;
    for (int i = 0; i < kFrames; i++) {
      auto m = peer->ReadMessage(60s);
      if (!m) {
        missing = kFrames - i;
        break;
      }
      auto f = tunnel::SplitFrame(*m);
      auto r = f ? httpwire::ParseResponse(f->payload) : Result<http::Response>(errors::Fail(Error::New("bad")));
      if (r && r->status_code == 200) {
        ok++;
      } else if (r && r->status_code == 429) {
        busy++;
      } else {
        other++;
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mem.Stop();
    state.counters["answered_200"] = ok;
    state.counters["answered_429"] = busy;
    state.counters["other"] = other;
    state.counters["unanswered"] = missing;
    state.counters["seconds"] = secs;
    state.counters["rss_start_MiB"] = mem.StartKiB() / 1024;
    state.counters["rss_growth_MiB"] = (mem.PeakKiB() - mem.StartKiB()) / 1024;
  }
}
// The system's wait (15 s: every frame waits for a worker and none is refused) and
// a 1 ms wait (frames that find every worker busy for longer are refused).
BENCHMARK(BM_LoadFrames)->Name("Load/Frames")->Arg(15000)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Nine frames of 15 MiB (near the 16 MiB message limit) with a handler that takes
// 300 ms: the memory budget (32 MiB by default) keeps two in memory at a time.
void SlowBigHandler(http::ResponseWriter& w, http::Request& r) {
  std::this_thread::sleep_for(300ms);
  if (auto full = response::Convert(w)) (void)(*full)->FullWrite(200, std::to_string(r.body.size()));
}

void BM_LoadBigFrames(benchmark::State& state) {
  const int kFrames = 9;
  for (auto _ : state) {
    LoadTunnel t(15s, SlowBigHandler);
    auto peer = *t.cloud->WaitConnection(10s);
    http::Request req;
    req.method = "POST";
    req.request_uri = "/api/upload";
    req.host = "device";
    req.body.assign(15u << 20, 'u');
    std::string frame = tunnel::MakeRequestFrame(1, req);
    req.body.clear();
    PeakSampler mem;
    // Sent one at a time from the one buffer, so that the double holds no copies
    // (its memory counts in the same process).
    std::thread sender([&] {
      for (int i = 0; i < kFrames; i++) (void)peer->Send(frame);
    });
    int ok = 0, busy = 0, missing = 0;
    for (int i = 0; i < kFrames; i++) {
      auto m = peer->ReadMessage(60s);
      if (!m) {
        missing = kFrames - i;
        break;
      }
      auto f = tunnel::SplitFrame(*m);
      auto r = f ? httpwire::ParseResponse(f->payload) : Result<http::Response>(errors::Fail(Error::New("bad")));
      if (r && r->status_code == 200) ok++;
      if (r && r->status_code == 429) busy++;
    }
    sender.join();
    mem.Stop();
    state.counters["answered_200"] = ok;
    state.counters["answered_429"] = busy;
    state.counters["unanswered"] = missing;
    state.counters["rss_growth_MiB"] = (mem.PeakKiB() - mem.StartKiB()) / 1024;
  }
}
BENCHMARK(BM_LoadBigFrames)->Name("Load/BigFrames")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoadMidFrameDrops(benchmark::State& state) {
  const int kDrops = 200;
  for (auto _ : state) {
    LoadTunnel t(15s);
    auto first = *t.cloud->WaitConnection(10s);
    // Settle: one request answered, so every lazily made thread exists.
    http::Request req;
    req.method = "GET";
    req.request_uri = "/warm";
    req.host = "device";
    first->Post(tunnel::MakeRequestFrame(1, req));
    (void)first->ReadMessage(10s);
    std::this_thread::sleep_for(100ms);
    const int fds0 = CountEntries("/proc/self/fd");
    const int threads0 = CountEntries("/proc/self/task");
    PeakSampler mem;
    std::shared_ptr<tunnel::Peer> peer = first;
    // A request body large enough that the drop lands inside the frame.
    http::Request big = req;
    big.method = "POST";
    big.body.assign(1u << 20, 'b');
    const std::string bigFrame = tunnel::MakeRequestFrame(2, big);
    const std::string slowFrame = tunnel::MakeRequestFrame(3, req);
    int dropped = 0;
    for (int i = 0; i < kDrops; i++) {
      if (i % 2 == 1) peer->Post(slowFrame);  // a handler still running at the drop
      peer->Post(bigFrame);
      std::this_thread::sleep_for(1ms);
      peer->Close();
      dropped++;
      auto next = t.cloud->WaitConnection(10s);
      if (!next) break;
      peer = *next;
    }
    // Let the handlers of the last connections finish, then count.
    std::this_thread::sleep_for(500ms);
    mem.Stop();
    state.counters["drops"] = dropped;
    state.counters["connects"] = t.cloud->Connects();
    state.counters["fds_before"] = fds0;
    state.counters["fds_after"] = CountEntries("/proc/self/fd");
    state.counters["threads_before"] = threads0;
    state.counters["threads_after"] = CountEntries("/proc/self/task");
    state.counters["rss_growth_MiB"] = (mem.PeakKiB() - mem.StartKiB()) / 1024;
  }
}
BENCHMARK(BM_LoadMidFrameDrops)->Name("Load/MidFrameDrops")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexo::wstunnel_server
