// Loopback round trips through the tunnel server against the tunnel double,
// next to the same handler called over plain local HTTP, and next to "Floor": the
// least a tunnel of this design costs (a Beast WebSocket echo whose server reads on
// its I/O thread, hands each message to one worker and writes the answer from the
// I/O thread). Each case reports p50/p99 latency and the whole process's CPU time
// per round trip (user + system, from getrusage). Under callgrind each run of a
// case is one dump named after the case and its round trips, so that instructions
// per round trip are counted for the whole process and nothing else:
//   valgrind --tool=callgrind <bench> --benchmark_filter=...
//   callgrind_annotate callgrind.out.<pid>.<n>   (its "desc" line names the rounds)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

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

// The agent's settings for its tunnel, dialling host.
Options BenchOptions(std::string host) {
  return Options{
      .RHPHost = std::move(host),
      .TokenFunc = [] { return Result<std::string>("t"); },
      .Handler = Handler,
      .MaxConcurrentRequests = 5,
      .RequestBackupTimeout = 15s,
      .Log = Quiet(),
  };
}

struct Tunnel {
  std::unique_ptr<tunnel::TunnelDouble> cloud;
  std::unique_ptr<Server> srv;
  std::thread loop;
  std::shared_ptr<tunnel::Peer> peer;
  Tunnel() {
    cloud = std::move(*tunnel::TunnelDouble::Start({}));
    srv = std::make_unique<Server>(BenchOptions(cloud->URL()));
    loop = std::thread([this] { (void)srv->ListenAndServe(); });
    peer = *cloud->WaitConnection(10s);
  }
  ~Tunnel() {
    (void)srv->Close(Context::Background());
    loop.join();
  }
};

// The cloud's end as the Floor's client has it: a plain Beast WebSocket whose
// reads and writes run on the caller's thread, so the tunnel case measures the
// tunnel and not a double's own hops.
struct SyncTunnel {
  boost::asio::io_context io{1};
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws;
  boost::beast::flat_buffer buf;
  std::unique_ptr<Server> srv;
  std::thread loop;
  SyncTunnel() {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    srv = std::make_unique<Server>(
        BenchOptions("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api/v3/vexo/bench"));
    loop = std::thread([this] { (void)srv->ListenAndServe(); });
    tcp::socket s(io);
    acceptor.accept(s);
    s.set_option(tcp::no_delay(true));
    ws.emplace(std::move(s));
    ws->accept();
    ws->binary(true);
  }
  ~SyncTunnel() {
    (void)srv->Close(Context::Background());
    loop.join();
  }
  bool RoundTrip(const std::string& frame) {
    boost::system::error_code ec;
    ws->write(boost::asio::buffer(frame), ec);
    if (ec) return false;
    buf.clear();
    ws->read(buf, ec);  // also answers the device's pings
    return !ec && buf.size() > 0;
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

double ProcessCPUMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// The process's threads by name, as the kernel lists them.
std::string ThreadList() {
  std::string out;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      out += (n++ ? "," : "") + name;
    }
    closedir(d);
  }
  return std::to_string(n) + " [" + out + "]";
}

// Context switches of the whole process so far (each cross-thread wake-up is one).
double ProcessSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

// Starts counting the round trips of one run when the process runs under callgrind.
void StartCount() {
#ifdef CALLGRIND_ZERO_STATS
  CALLGRIND_ZERO_STATS;
#endif
}

// Ends the count and dumps it as "<case> rounds=<n>".
void EndCount(const std::string& name, size_t rounds) {
#ifdef CALLGRIND_DUMP_STATS_AT
  const std::string what = name + " rounds=" + std::to_string(rounds);
  CALLGRIND_DUMP_STATS_AT(what.c_str());
#else
  (void)name;
  (void)rounds;
#endif
}

void Report(benchmark::State& state, const std::string& name, std::vector<double>& us, double cpu_before,
            double csw_before) {
  EndCount(name, us.size());
  if (us.empty()) return;
  state.counters["cpu_us_per_rt"] = (ProcessCPUMicros() - cpu_before) / static_cast<double>(us.size());
  state.counters["csw_per_rt"] = (ProcessSwitches() - csw_before) / static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

// Threads of a process holding one connected tunnel (five workers) and one idle
// local HTTP server; printed once, as a label. Registered first, so that it runs
// before the other cases have started theirs.
void BM_ThreadsWithTunnelAndIdleServer(benchmark::State& state) {
  // The cloud's end on this thread, so that only the agent's threads are listed.
  SyncTunnel t;
  Direct d;
  (void)d;
  std::this_thread::sleep_for(200ms);
  for (auto _ : state) {
  }
  state.SetLabel(ThreadList());
}
BENCHMARK(BM_ThreadsWithTunnelAndIdleServer)->Iterations(1);

void BM_TunnelRoundTrip(benchmark::State& state) {
  static Tunnel t;
  http::Request req;
  req.method = "GET";
  req.request_uri = "/api/bench";
  req.host = "device";
  std::string frame = tunnel::MakeRequestFrame(1, req);
  std::vector<double> us;
  double cpu = ProcessCPUMicros();
  double csw = ProcessSwitches();
  StartCount();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    t.peer->Post(frame);
    auto m = t.peer->ReadMessage(10s);
    if (!m) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, "BM_TunnelRoundTripViaDouble", us, cpu, csw);
}
BENCHMARK(BM_TunnelRoundTrip)->Name("BM_TunnelRoundTripViaDouble")->UseRealTime();

// The tunnel with the cloud's end on the caller's thread, as the Floor's.
void BM_TunnelSyncRoundTrip(benchmark::State& state) {
  static SyncTunnel t;
  http::Request req;
  req.method = "GET";
  req.request_uri = "/api/bench";
  req.host = "device";
  std::string frame = tunnel::MakeRequestFrame(1, req);
  std::vector<double> us;
  double cpu = ProcessCPUMicros();
  double csw = ProcessSwitches();
  StartCount();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!t.RoundTrip(frame)) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, "BM_TunnelRoundTrip", us, cpu, csw);
}
BENCHMARK(BM_TunnelSyncRoundTrip)->Name("BM_TunnelRoundTrip")->UseRealTime();

void BM_DirectHTTPRoundTrip(benchmark::State& state) {
  static Direct d;
  std::vector<double> us;
  double cpu = ProcessCPUMicros();
  double csw = ProcessSwitches();
  StartCount();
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
  Report(state, "BM_DirectHTTPRoundTrip", us, cpu, csw);
}
BENCHMARK(BM_DirectHTTPRoundTrip)->UseRealTime();

// The floor: the answer a tunnel worker would send, echoed by a minimal server.
class Floor {
 public:
  Floor() {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    io_thread_ = std::thread([this] { io_.run(); });
    worker_ = std::thread([this] { Work(); });
    client_.next_layer().connect(acceptor_.local_endpoint());
    std::mutex mu;
    std::condition_variable cv;
    bool accepted = false;
    acceptor_.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (!ec) server_.emplace(std::move(s));
      server_->async_accept([&](boost::system::error_code) {
        std::lock_guard l(mu);
        accepted = true;
        cv.notify_all();
      });
    });
    client_.handshake("127.0.0.1", "/");
    std::unique_lock l(mu);
    cv.wait(l, [&] { return accepted; });
    l.unlock();
    client_.binary(true);
    server_->binary(true);
    asio::post(io_, [this] { Read(); });
  }
  ~Floor() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
    boost::system::error_code ec;
    client_.next_layer().close(ec);
    boost::asio::post(io_, [this] {
      boost::system::error_code e;
      server_->next_layer().close(e);
    });
    work_.reset();
    io_thread_.join();
  }
  // One round trip from the caller's thread.
  bool RoundTrip(const std::string& frame) {
    boost::system::error_code ec;
    client_.write(boost::asio::buffer(frame), ec);
    if (ec) return false;
    buf_.clear();
    client_.read(buf_, ec);
    return !ec && buf_.size() > 0;
  }

 private:
  void Read() {
    server_->async_read(in_, [this](boost::system::error_code ec, size_t) {
      if (ec) return;
      std::string msg = boost::beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      {
        std::lock_guard l(mu_);
        jobs_.push_back(std::move(msg));
      }
      cv_.notify_one();
      Read();
    });
  }
  void Work() {
    // The worker builds an answer as big as the tunnel's and hands it back to the
    // I/O thread.
    const std::string answer = tunnel::MakeFrame(R"({"id":1,"msg":"data"})",
                                                 "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\nConnection: Keep-Alive\r\n"
                                                 "Content-Type: application/json\r\nDate: Mon, 01 Jan 2024 00:00:00 UTC\r\n"
                                                 "Server: vexo\r\n\r\n" + Body());
    std::unique_lock l(mu_);
    while (true) {
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      jobs_.pop_front();
      l.unlock();
      auto out = std::make_shared<std::string>(answer);
      boost::asio::post(io_, [this, out] {
        outq_.push_back(out);
        if (outq_.size() == 1) Write();
      });
      l.lock();
    }
  }
  void Write() {
    server_->async_write(boost::asio::buffer(*outq_.front()), [this](boost::system::error_code ec, size_t) {
      if (ec) return;
      outq_.pop_front();
      if (!outq_.empty()) Write();
    });
  }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{boost::asio::make_work_guard(io_)};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> server_;
  boost::beast::flat_buffer in_;
  std::deque<std::shared_ptr<std::string>> outq_;  // I/O thread only
  boost::asio::io_context client_io_{1};
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> client_{client_io_};
  boost::beast::flat_buffer buf_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> jobs_;
  bool stop_ = false;
  std::thread io_thread_;
  std::thread worker_;
};

void BM_FloorRoundTrip(benchmark::State& state) {
  static Floor f;
  http::Request req;
  req.method = "GET";
  req.request_uri = "/api/bench";
  req.host = "device";
  std::string frame = tunnel::MakeRequestFrame(1, req);
  std::vector<double> us;
  double cpu = ProcessCPUMicros();
  double csw = ProcessSwitches();
  StartCount();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!f.RoundTrip(frame)) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, "Floor", us, cpu, csw);
}
BENCHMARK(BM_FloorRoundTrip)->Name("Floor")->UseRealTime();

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
    for (int i = 0; i < window; i++) t.peer->Post(frame);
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
