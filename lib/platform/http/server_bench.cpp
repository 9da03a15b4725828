// The local HTTP server on loopback: request rate on one kept-alive connection
// (through the agent's own client and through a bare socket, which measures the
// server alone), p50/p99 latency, the whole process's CPU time per request
// (user + system, from getrusage) and the threads the process holds while 1 and
// 16 connections are open.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/platform/http/client.h"
#include "lib/platform/http/server.h"

namespace vexo::http {
namespace {

const std::string& Body() {
  static const std::string b(1024, 'x');
  return b;
}

void Handler(ResponseWriter& w, Request&) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(Body());
}

struct Bench {
  std::unique_ptr<Server> srv;
  Bench() {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = Handler;
    srv = std::make_unique<Server>(o);
    (void)srv->Start();
  }
};

Bench& TheServer() {
  static Bench b;
  return b;
}

double ProcessCPUMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

void Report(benchmark::State& state, std::vector<double>& us, double cpu_before) {
  if (us.empty()) return;
  state.counters["cpu_us_per_req"] = (ProcessCPUMicros() - cpu_before) / static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
  state.counters["threads"] = ThreadCount();
}

// A blocking loopback socket speaking just enough HTTP/1.1 for the benchmark.
class RawConn {
 public:
  explicit RawConn(const std::string& addr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    size_t colon = addr.rfind(':');
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { close(fd_); }
  // One GET and its whole answer; false when the connection failed.
  bool RoundTrip() {
    static const std::string req = "GET /api/bench HTTP/1.1\r\nHost: x\r\n\r\n";
    if (!ok_ || write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
    for (;;) {
      size_t head = got_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = got_.find("Content-Length: ");
        size_t len = cl < head ? std::stoul(got_.substr(cl + 16)) : 0;
        if (got_.size() >= head + 4 + len) {
          got_.erase(0, head + 4 + len);
          return true;
        }
      }
      char buf[8192];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

// One kept-alive connection through the agent's client (it reuses its connection).
void BM_ServerOneConnectionClient(benchmark::State& state) {
  auto& b = TheServer();
  Client client;
  std::string url = "http://" + b.srv->Addr() + "/api/bench";
  std::vector<double> us;
  double cpu = ProcessCPUMicros();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto req = NewRequest(Context::Background(), "GET", url);
    auto r = client.Do(*req);
    if (!r || r->body.size() != Body().size()) {
      state.SkipWithError("request failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, us, cpu);
}
BENCHMARK(BM_ServerOneConnectionClient)->UseRealTime();

// One kept-alive connection from a bare blocking socket: the server's own cost.
void BM_ServerOneConnectionRaw(benchmark::State& state) {
  auto& b = TheServer();
  RawConn c(b.srv->Addr());
  std::vector<double> us;
  double cpu = ProcessCPUMicros();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!c.RoundTrip()) {
      state.SkipWithError("request failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, us, cpu);
}
BENCHMARK(BM_ServerOneConnectionRaw)->UseRealTime();

// Many open connections served in turn from one thread: the thread count shows
// whether the server holds a thread per connection.
void BM_ServerManyConnections(benchmark::State& state) {
  auto& b = TheServer();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < state.range(0); i++) conns.push_back(std::make_unique<RawConn>(b.srv->Addr()));
  std::vector<double> us;
  double cpu = ProcessCPUMicros();
  size_t next = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!conns[next]->RoundTrip()) {
      state.SkipWithError("request failed");
      break;
    }
    next = (next + 1) % conns.size();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, us, cpu);
}
BENCHMARK(BM_ServerManyConnections)->Arg(16)->UseRealTime();

}  // namespace
}  // namespace vexo::http
