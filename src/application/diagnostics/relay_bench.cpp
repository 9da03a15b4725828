// Relay throughput through the whole remote-access path, next to raw loopback
// TCP in the same run. Whole path: the cloud double sends messages of one
// connection-number byte and 1024 bytes over TLS WebSocket, the relay writes them
// to a local echo service and sends what comes back in reads of at most 1024
// bytes, one message each. Raw: a TCP client streams 1024-byte writes through the
// same echo service. Both keep 64 KiB in flight. Reported: Gbit/s of echoed
// payload, CPU of the relay's runtime thread and of the whole process per MiB.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/application/diagnostics/tunnel.h"
#include "tests/fakes/test_pki.h"
#include "tests/fakes/tunnel/echo_server.h"
#include "tests/fakes/tunnel/remote_access_double.h"

namespace vexo::application_diagnostics {
namespace {

using namespace std::chrono_literals;

constexpr size_t kWindow = 64 * 1024;
constexpr size_t kPerIteration = 64 * 1024 * 1024;  // bytes echoed per iteration
constexpr const char* kRelayThread = "relay-io";

double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU seconds of the threads with this name (from /proc/self/task/*/stat).
double ThreadCPU(const std::string& name) {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (s.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    total += (utime + stime) / tick;
  }
  closedir(d);
  return total;
}

struct Rig {
  std::shared_ptr<fakes::TestPKI> pki;
  std::unique_ptr<tunnel::RemoteAccessDouble> cloud;
  std::unique_ptr<tunnel::EchoServer> echo;
  std::shared_ptr<runtime::Runtime> relayRuntime;
  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<tunnel::RemotePeer> peer;

  static Rig& Get() {
    static Rig* r = [] {
      auto* rig = new Rig();
      logger::Config quiet;
      quiet.ConsoleLevel = logger::Level::Error;
      auto log = logger::New(quiet);
      rig->pki = *fakes::TestPKI::Create();
      tunnel::RemoteAccessOptions o;
      o.tls = true;
      o.cert_file = rig->pki->ServerCertFile();
      o.key_file = rig->pki->ServerKeyFile();
      rig->cloud = std::move(*tunnel::RemoteAccessDouble::Start(o));
      rig->echo = std::move(*tunnel::EchoServer::Start());
      // The relay gets a runtime of its own, so its thread's CPU can be told apart.
      // VEXO_RELAY_THREADS sets its thread count (1, as the agent runs it, by default).
      const char* n = std::getenv("VEXO_RELAY_THREADS");
      rig->relayRuntime =
          std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{n ? std::max(1, std::atoi(n)) : 1, kRelayThread});
      TunnelOptions to;
      to.runtime = rig->relayRuntime;
      to.CAFile = rig->pki->CAFile();
      rig->tunnel = Tunnel::New(to);
      rig->tunnel->DeviceIP = "localhost:" + std::to_string(rig->echo->Port());
      rig->tunnel->DevicePort = rig->echo->Port();
      rig->tunnel->Log = *log;
      auto url = *http::URL::Parse(rig->cloud->URL());
      if (auto r = rig->tunnel->Open(Context::Background(), url, "203.0.113.1"); !r) {
        fprintf(stderr, "open: %s\n", r.error().Text().c_str());
        std::abort();
      }
      rig->peer = *rig->cloud->Wait(tunnel::RemoteKind::RDA, 10s);
      return rig;
    }();
    return *r;
  }
};

void Report(benchmark::State& state, size_t bytes, double wall, double cpu, double relayCPU) {
  const double mib = bytes / (1024.0 * 1024.0);
  state.counters["Gbit/s"] = bytes * 8 / 1e9 / wall;
  state.counters["cpu_ms_per_MiB"] = cpu * 1e3 / mib;
  if (relayCPU >= 0) state.counters["relay_cpu_ms_per_MiB"] = relayCPU * 1e3 / mib;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The cloud side is driven from the runtime: every echoed message that arrives
// frees room in the window and sends the next ones from the same callback.
struct Pump {
  websocket::Conn* conn = nullptr;
  std::string msg;
  std::mutex mu;
  std::condition_variable cv;
  size_t target = 0, sent = 0, got = 0;

  void SendWhileRoom() {  // under mu
    while (sent < target && sent - got < kWindow) {
      conn->WriteMessageAsync(websocket::MessageType::Binary, msg, nullptr);
      sent += msg.size() - 1;
    }
  }
  void OnMessage(std::string&& m) {
    std::lock_guard l(mu);
    got += m.size() - 1;
    SendWhileRoom();
    if (got >= target) cv.notify_all();
  }
  bool Run(size_t bytes) {
    std::unique_lock l(mu);
    target = bytes;
    sent = got = 0;
    SendWhileRoom();
    return cv.wait_for(l, 60s, [&] { return got >= target; });
  }
};

void BM_RelayWholePath(benchmark::State& state) {
  auto& rig = Rig::Get();
  static Pump* pump = [&] {
    auto* p = new Pump();
    p->conn = &rig.peer->Conn();
    p->msg = std::string(1 + 1024, 'r');
    p->msg[0] = 5;
    rig.peer->SetSink([p](std::string&& m) { p->OnMessage(std::move(m)); });
    return p;
  }();
  size_t total = 0;
  double wall = 0, cpu = 0, relay = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCPU(), r0 = ThreadCPU(kRelayThread);
    if (!pump->Run(kPerIteration)) {
      state.SkipWithError("the echoes stopped coming");
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCPU() - c0;
    relay += ThreadCPU(kRelayThread) - r0;
    total += kPerIteration;
  }
  Report(state, total, wall, cpu, relay);
}
BENCHMARK(BM_RelayWholePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RawLoopbackTCP(benchmark::State& state) {
  auto& rig = Rig::Get();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(rig.echo->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect");
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string chunk(1024, 'w');
  char buf[1024];
  size_t total = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCPU();
    size_t sent = 0, got = 0;
    while (got < kPerIteration) {
      while (sent < kPerIteration && sent - got < kWindow) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0) {
          state.SkipWithError("write");
          return;
        }
        sent += static_cast<size_t>(n);
      }
      ssize_t n = ::read(fd, buf, sizeof buf);  // reads of 1024 bytes, as the relay's
      if (n <= 0) {
        state.SkipWithError("read");
        return;
      }
      got += static_cast<size_t>(n);
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCPU() - c0;
    total += got;
  }
  ::close(fd);
  Report(state, total, wall, cpu, -1);
}
BENCHMARK(BM_RawLoopbackTCP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vexo::application_diagnostics
