// Relay throughput and cost through the whole remote-access path, next to raw
// loopback TCP and to TLS alone in the same run.
//
// Whole path (echo): the cloud double sends messages of one connection-number
// byte and 1024 bytes over TLS WebSocket, the relay writes them to a local echo
// service and sends what comes back in messages of at most 1024 bytes. Raw echo: a
// TCP client streams 1024-byte writes through the same echo service. Both keep
// 64 KiB in flight.
//
// One way: the cloud streams 1024-byte messages to a local sink (to the device),
// or a local service streams 64 KiB writes that reach the cloud (to the cloud).
// Raw one way: a TCP client streams 1024-byte writes to the same sink. TLS floor:
// a TLS client streams 16 KiB writes to a TLS reader over loopback, with the
// cloud double's TLS settings: what TLS alone costs per MiB.
//
// Reported: Gbit/s of payload, CPU of the relay's runtime thread and of the whole
// process (both ends included) per MiB.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A socket listening on a loopback port of its own (-1 on failure).
int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A local service on loopback: every connection it accepts is read (and the
// bytes counted) by a thread of its own; the benchmark writes to them directly.
struct LocalService {
  int lfd = -1;
  uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fds;
  size_t received = 0;
  size_t awaited = SIZE_MAX;  // the total a waiter waits for: reads before it wake nobody

  bool Start() {
    lfd = ListenLoopback(&port);
    if (lfd < 0) return false;
    std::thread([this] {
      for (;;) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
          std::lock_guard l(mu);
          fds.push_back(fd);
        }
        cv.notify_all();
        std::thread([this, fd] {
          std::vector<char> buf(64 * 1024);
          for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) return;
            bool reached;
            {
              std::lock_guard l(mu);
              received += static_cast<size_t>(n);
              reached = received >= awaited;
            }
            if (reached) cv.notify_all();
          }
        }).detach();
      }
    }).detach();
    return true;
  }
  // The fd of the nth connection accepted (from 0), or -1.
  int Conn(size_t n) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 10s, [&] { return fds.size() > n; })) return -1;
    return fds[n];
  }
  size_t Received() {
    std::lock_guard l(mu);
    return received;
  }
  bool WaitReceived(size_t total) {
    std::unique_lock l(mu);
    awaited = total;
    const bool ok = cv.wait_for(l, 60s, [&] { return received >= total; });
    awaited = SIZE_MAX;
    return ok;
  }
};

bool WriteFully(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// kPerIteration bytes in writes of chunk's size.
bool StreamTo(int fd, const std::string& chunk) {
  for (size_t off = 0; off < kPerIteration; off += chunk.size()) {
    if (!WriteFully(fd, chunk.data(), chunk.size())) return false;
  }
  return true;
}

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Payload bytes of the messages the cloud receives on the one-way tunnel.
struct CloudSink {
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  size_t awaited = SIZE_MAX;  // as LocalService's
  void Add(size_t n) {
    bool reached;
    {
      std::lock_guard l(mu);
      got += n;
      reached = got >= awaited;
    }
    if (reached) cv.notify_all();
  }
  size_t Got() {
    std::lock_guard l(mu);
    return got;
  }
  bool Wait(size_t total) {
    std::unique_lock l(mu);
    awaited = total;
    const bool ok = cv.wait_for(l, 60s, [&] { return got >= total; });
    awaited = SIZE_MAX;
    return ok;
  }
};

struct Rig {
  std::shared_ptr<fakes::TestPKI> pki;
  std::unique_ptr<tunnel::RemoteAccessDouble> cloud;
  std::unique_ptr<tunnel::EchoServer> echo;
  std::shared_ptr<runtime::Runtime> relayRuntime;
  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<tunnel::RemotePeer> peer;
  // The one-way tunnel, to the local service.
  LocalService service;
  std::shared_ptr<Tunnel> oneway;
  std::shared_ptr<tunnel::RemotePeer> onewayPeer;
  CloudSink cloudSink;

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
      if (!rig->service.Start()) std::abort();
      rig->oneway = Tunnel::New(to);
      rig->oneway->DeviceIP = "localhost:" + std::to_string(rig->service.port);
      rig->oneway->DevicePort = rig->service.port;
      rig->oneway->Log = *log;
      if (auto r = rig->oneway->Open(Context::Background(), url, "203.0.113.1"); !r) {
        fprintf(stderr, "open: %s\n", r.error().Text().c_str());
        std::abort();
      }
      rig->onewayPeer = *rig->cloud->Wait(tunnel::RemoteKind::RDA, 10s);
      rig->onewayPeer->SetSink([rig](std::string&& m) { rig->cloudSink.Add(m.size() - 1); });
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

// Times one transfer of kPerIteration bytes per iteration: once() moves them and
// answers nullptr, or the reason it could not.
template <class F>
void Measure(benchmark::State& state, bool relayThread, F&& once) {
  size_t total = 0;
  double wall = 0, cpu = 0, relay = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCPU(), r0 = relayThread ? ThreadCPU(kRelayThread) : 0;
    if (const char* err = once()) {
      state.SkipWithError(err);
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCPU() - c0;
    if (relayThread) relay += ThreadCPU(kRelayThread) - r0;
    total += kPerIteration;
  }
  Report(state, total, wall, cpu, relayThread ? relay : -1);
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

// The cloud's side of "to the device": batches of 1024-byte messages, a few
// batches on their way at a time; each batch written frees room for the next.
struct Push {
  websocket::Conn* conn = nullptr;
  std::vector<std::string> batch;
  std::mutex mu;
  size_t target = 0, sent = 0;

  void Next() {  // under mu
    if (sent >= target) return;
    sent += batch.size() * (batch[0].size() - 1);
    conn->WriteMessagesAsync(websocket::MessageType::Binary, batch, [this](Result<void>) {
      std::lock_guard l(mu);
      Next();
    });
  }
  void Start(size_t bytes) {
    std::lock_guard l(mu);
    target = bytes;
    sent = 0;
    for (int i = 0; i < 4; ++i) Next();
  }
};

constexpr uint8_t kToDevice = 1, kToCloud = 2;

void BM_RelayToDevice(benchmark::State& state) {
  auto& rig = Rig::Get();
  static Push* push = [&]() -> Push* {
    // A message with only the number opens the local connection.
    if (!rig.onewayPeer->Send(std::string(1, static_cast<char>(kToDevice)))) return nullptr;
    if (rig.service.Conn(0) < 0) return nullptr;
    auto* p = new Push();
    p->conn = &rig.onewayPeer->Conn();
    std::string m(1 + 1024, 'd');
    m[0] = static_cast<char>(kToDevice);
    p->batch.assign(16, m);
    return p;
  }();
  if (!push) {
    state.SkipWithError("no local connection");
    return;
  }
  Measure(state, true, [&]() -> const char* {
    const size_t base = rig.service.Received();
    push->Start(kPerIteration);
    return rig.service.WaitReceived(base + kPerIteration) ? nullptr : "the local service stopped receiving";
  });
}
BENCHMARK(BM_RelayToDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RelayToCloud(benchmark::State& state) {
  auto& rig = Rig::Get();
  static int fd = [&] {
    if (!rig.onewayPeer->Send(std::string(1, static_cast<char>(kToCloud)))) return -1;
    return rig.service.Conn(1);
  }();
  if (fd < 0) {
    state.SkipWithError("no local connection");
    return;
  }
  const std::string chunk(64 * 1024, 'c');
  Measure(state, true, [&]() -> const char* {
    const size_t base = rig.cloudSink.Got();
    if (!StreamTo(fd, chunk)) return "write";
    return rig.cloudSink.Wait(base + kPerIteration) ? nullptr : "the cloud stopped receiving";
  });
}
BENCHMARK(BM_RelayToCloud)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RawTCPOneWay(benchmark::State& state) {
  auto& rig = Rig::Get();
  static int fd = ConnectLoopback(rig.service.port);
  if (fd < 0) {
    state.SkipWithError("connect");
    return;
  }
  const std::string chunk(1024, 'w');
  Measure(state, false, [&]() -> const char* {
    const size_t base = rig.service.Received();
    if (!StreamTo(fd, chunk)) return "write";
    return rig.service.WaitReceived(base + kPerIteration) ? nullptr : "the sink stopped receiving";
  });
}
BENCHMARK(BM_RawTCPOneWay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// TLS alone: a blocking TLS client writes 16 KiB records to a TLS reader on a
// thread of its own, both with OpenSSL's defaults (as the cloud double and the
// relay's connection have).
struct TLSPair {
  SSL* client = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  size_t awaited = SIZE_MAX;  // as LocalService's

  static TLSPair* Make(const std::string& cert, const std::string& key) {
    auto* p = new TLSPair();
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_use_certificate_chain_file(sctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(sctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return nullptr;
    }
    uint16_t port = 0;
    const int lfd = ListenLoopback(&port);
    if (lfd < 0) return nullptr;
    std::thread([p, sctx, lfd] {
      int fd = ::accept(lfd, nullptr, nullptr);
      ::close(lfd);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* s = SSL_new(sctx);
      SSL_set_fd(s, fd);
      if (SSL_accept(s) != 1) return;
      std::vector<char> buf(64 * 1024);
      for (;;) {
        int n = SSL_read(s, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) return;
        bool reached;
        {
          std::lock_guard l(p->mu);
          p->got += static_cast<size_t>(n);
          reached = p->got >= p->awaited;
        }
        if (reached) p->cv.notify_all();
      }
    }).detach();
    int fd = ConnectLoopback(port);
    if (fd < 0) return nullptr;
    p->client = SSL_new(cctx);
    SSL_set_fd(p->client, fd);
    if (SSL_connect(p->client) != 1) return nullptr;
    return p;
  }
};

void BM_TLSFloor(benchmark::State& state) {
  auto& rig = Rig::Get();
  static TLSPair* tls = TLSPair::Make(rig.pki->ServerCertFile(), rig.pki->ServerKeyFile());
  if (!tls) {
    state.SkipWithError("tls set-up");
    return;
  }
  const std::string chunk(16 * 1024, 't');
  Measure(state, false, [&]() -> const char* {
    std::unique_lock l(tls->mu);
    const size_t base = tls->got;
    l.unlock();
    for (size_t off = 0; off < kPerIteration; off += chunk.size()) {
      if (SSL_write(tls->client, chunk.data(), static_cast<int>(chunk.size())) <= 0) return "SSL_write";
    }
    l.lock();
    tls->awaited = base + kPerIteration;
    const bool ok = tls->cv.wait_for(l, 60s, [&] { return tls->got >= base + kPerIteration; });
    tls->awaited = SIZE_MAX;
    return ok ? nullptr : "the TLS reader stopped";
  });
}
BENCHMARK(BM_TLSFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vexo::application_diagnostics
