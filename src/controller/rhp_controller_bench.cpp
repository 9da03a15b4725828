// GET "/api/v1/capabilities" through the tunnel server and the tunnel router,
// against a warm snapshot of a two-channel camera (the snapshot is served without
// a camera request), with the cloud's end on the caller's thread as in the
// tunnel's own round-trip and Floor cases (lib_wstunnel_server_bench). Reports
// p50/p99 latency and the process's CPU time per request.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/platform/format/format.h"
#include "lib/wstunnel/server/server.h"
#include "src/controller/rhp_controller.h"
#include "tests/fakes/tunnel/tunnel_double.h"

namespace vexo::controller {
namespace {

using namespace std::chrono_literals;

// A manager whose snapshot is published: what the route reads.
class WarmManager : public capabilities::Manager {
 public:
  // Fills doc_ once with 24 device settings and two channels of 20 settings each, 64 capabilities
  // in all. Nothing changes it afterwards, so the cost of copying and encoding stays the same from
  // one request to the next.
  WarmManager() {
    auto cap = [](std::string v, std::string type, nlohmann::ordered_json allowed) {
      capabilities::Capability c;
      c.CurrentValue = std::move(v);
      c.Type = std::move(type);
      c.AllowedValues = std::move(allowed);
      return c;
    };
    for (int i = 0; i < 24; ++i) {
      doc_.Device[Sprintf("device_setting_%d", i)] =
          cap("value", capabilities::TypeStringList, {{"values", {"value", "other", "third"}}});
    }
    for (int ch = 0; ch < 2; ++ch) {
      capabilities::Channel c;
      c.Name = Sprintf("I%d", ch);
      c.Type = "video";
      c.Enabled = true;
      for (int i = 0; i < 20; ++i) {
        c.Capabilities[Sprintf("channel_setting_%d", i)] =
            cap("30", capabilities::TypeIntRange, {{"min_value", 1}, {"max_value", 60}});
      }
      doc_.Channels.push_back(std::move(c));
    }
  }
  // Returns by value, so a call pays for a deep copy of doc_; BM_SnapshotCopyOnly times that share
  // alone.
  errors::Result<capabilities::DeviceCapabilityRequest> CachedCapabilities() override { return doc_; }
  capabilities::DeviceCapabilityRequest DeviceCapabilityRequest() override { return doc_; }
  std::vector<std::string> GetInternalCameraIDs(const Context&) override { return {"I0", "I1"}; }
  errors::Result<capabilities::DeviceCapabilityRequest> Read(const Context&, const std::string&) override { return doc_; }
  errors::Result<void> ReadAll(const Context&) override { return errors::Ok(); }
  errors::Result<capabilities::WriteResult> Write(const Context&, const capabilities::DeviceCapabilityRequest&) override {
    return capabilities::WriteResult{};
  }

 private:
  capabilities::DeviceCapabilityRequest doc_;
};

// The sink drops its lines, so log output adds no I/O to the timings.
logging::LoggerPtr Quiet() {
  return logging::NewLineLogger(logging::Level::Error, [](std::string_view) {});
}

// The cloud's end of one tunnel connection. The server dials in from the loop thread, while
// RoundTrip blocks the caller on the accepted socket. The acceptor and ws use io, so io is
// declared first and destroyed last.
struct SyncTunnel {
  boost::asio::io_context io{1};
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws;
  boost::beast::flat_buffer buf;
  std::unique_ptr<wstunnel_server::Server> srv;
  std::thread loop;
  explicit SyncTunnel(http::Handler handler) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    acceptor.open(tcp::v4());
    // Port 0 lets the system choose a free port. The URL below reads it back from the acceptor, so
    // the bind has to come first.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    wstunnel_server::Options o;
    o.RHPHost = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api/v3/vexo/bench";
    o.TokenFunc = [] { return Result<std::string>("t"); };
    o.Handler = std::move(handler);
    o.MaxConcurrentRequests = 5;
    o.RequestBackupTimeout = 15s;
    o.Log = Quiet();
    srv = std::make_unique<wstunnel_server::Server>(std::move(o));
    // Started after listen(), so a dial that comes before accept() waits in the backlog instead of
    // being refused.
    loop = std::thread([this] { (void)srv->ListenAndServe(); });
    tcp::socket s(io);
    acceptor.accept(s);
    // Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
    // acknowledged and so distort the latency.
    s.set_option(tcp::no_delay(true));
    ws.emplace(std::move(s));
    ws->accept();
    ws->binary(true);
  }
  ~SyncTunnel() {
    (void)srv->Close(Context::Background());
    // join() returns only when ListenAndServe has returned, so Close comes first. A thread that is
    // still joinable when destroyed would end the process.
    loop.join();
  }
  // Sends one frame and blocks for one message. Returns the answer's size, or 0 when the write or
  // the read fails.
  size_t RoundTrip(const std::string& frame) {
    boost::system::error_code ec;
    ws->write(boost::asio::buffer(frame), ec);
    if (ec) return 0;
    // read() appends to the buffer; without the clear, the size would grow by one answer per call.
    buf.clear();
    ws->read(buf, ec);
    return ec ? 0 : buf.size();
  }
};

// User plus system time of all threads in the process, so the server's thread counts as well as
// the caller's. For example, 1 s and 500000 us give 1500000.
double ProcessCPUMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

void BM_CapabilitiesThroughTunnel(benchmark::State& state) {
  RHPController::Options o;
  o.CapManager = std::make_shared<WarmManager>();
  // The library may call this function several times while it settles on an iteration count. Being
  // static, the tunnel is built on the first call and reused; the options made by later calls go
  // unused.
  static SyncTunnel t(RHPController(std::move(o)).PrivateRoutes());
  http::Request req;
  req.method = "GET";
  req.request_uri = "/api/v1/capabilities";
  req.host = "device";
  // Encoded once outside the loop, so building the request is not timed. Request id 1 can be
  // repeated because each answer is read before the next request is sent.
  const std::string frame = tunnel::MakeRequestFrame(1, req);
  std::vector<double> us;
  size_t bytes = 0;
  const double cpu = ProcessCPUMicros();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bytes = t.RoundTrip(frame);
    if (bytes == 0) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Guards the division and the indexing below when the first round trip already failed.
  if (us.empty()) return;
  state.counters["cpu_us_per_rt"] = (ProcessCPUMicros() - cpu) / static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // With 200 sorted samples, p50 is the one at index 100 and p99 the one at index 198.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
// Much of the work happens on the server's thread while the caller waits, so wall time, not the
// caller's CPU time, has to drive the iteration count.
BENCHMARK(BM_CapabilitiesThroughTunnel)->UseRealTime();

// The route's own share: the handler writing to a whole-answer writer, no tunnel.
class NullFullWriter : public http::ResponseWriter, public http::FullWriter {
 public:
  http::Header& Headers() override { return h; }
  void WriteHeader(int) override {}
  errors::Result<size_t> Write(std::string_view d) override { return d.size(); }
  errors::Result<size_t> FullWrite(int, std::string_view d) override { return d.size(); }
  http::Header h;
};

void BM_CapabilitiesHandlerOnly(benchmark::State& state) {
  RHPController::Options o;
  o.CapManager = std::make_shared<WarmManager>();
  // The controller is a temporary that is gone after this statement, so the handler must itself
  // hold what it needs.
  http::Handler h = RHPController(std::move(o)).GetCapabilities();
  http::Request req;
  NullFullWriter w;
  for (auto _ : state) h(w, req);
}
BENCHMARK(BM_CapabilitiesHandlerOnly);

void BM_SnapshotCopyOnly(benchmark::State& state) {
  WarmManager m;
  // DoNotOptimize keeps the compiler from dropping a copy that nothing reads.
  for (auto _ : state) benchmark::DoNotOptimize(m.CachedCapabilities());
}
BENCHMARK(BM_SnapshotCopyOnly);

void BM_ToJSONOnly(benchmark::State& state) {
  WarmManager m;
  // Copied out before the loop, so only the encoding is timed.
  auto doc = m.DeviceCapabilityRequest();
  for (auto _ : state) benchmark::DoNotOptimize(capabilities::ToJSON(doc));
}
BENCHMARK(BM_ToJSONOnly);

}  // namespace
}  // namespace vexo::controller
