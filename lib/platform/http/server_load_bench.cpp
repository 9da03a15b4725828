// Load driver for the local HTTP server under hostile clients (not run in CI; run
// it by name: --benchmark_filter=Load). Each case runs once and reports counters:
//  - Load/Slowloris: 2,000 hostile connections (half send nothing, half send a
//    request head one byte a second; each reconnects when the server drops it)
//    while a normal GET on a new connection is issued every 0.5 s; reports how
//    many GETs were answered and their p50/max latency.
//  - Load/ParallelBodies: 32 clients POST 16 MiB bodies at once; reports the
//    process's resident-size growth over the run and the 200/503 answers.
// The hostile clients live in this process too, so it raises its descriptor limit.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/http/server.h"

namespace vexo::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

double RSSMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

sockaddr_in Parse(const std::string& addr) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  size_t colon = addr.rfind(':');
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  return a;
}

int ConnectNonBlocking(const sockaddr_in& a) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  (void)connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return fd;
}

// Sends req on a new blocking connection and waits (at most 5 s) for a whole
// answer; the time taken, or a negative value when it failed.
double TimedRequest(const sockaddr_in& a, const std::string& req, const std::string& until) {
  auto start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  std::string got;
  bool ok = write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  auto end = start + 5s;
  while (ok && got.find(until) == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (got.find(until) == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_LoadSlowloris(benchmark::State& state) {
  RaiseFileLimit();
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
  Server srv(o);
  if (!srv.Start()) {
    state.SkipWithError("listen failed");
    return;
  }
  sockaddr_in a = Parse(srv.Addr());
  constexpr int kHostile = 2000;
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  double rss_before = RSSMiB();
  std::thread hostile([&] {
    std::vector<int> fds(kHostile, -1);
    std::vector<size_t> sent(kHostile, 0);
    static const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (int i = 0; i < kHostile; i++) fds[i] = ConnectNonBlocking(a);
    auto next_tick = Clock::now();
    while (!stop) {
      std::vector<pollfd> ps(kHostile);
      for (int i = 0; i < kHostile; i++) ps[i] = pollfd{fds[i], POLLIN, 0};
      poll(ps.data(), ps.size(), 100);
      for (int i = 0; i < kHostile; i++) {
        if (fds[i] < 0 || (ps[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          char buf[4096];
          if (fds[i] >= 0 && read(fds[i], buf, sizeof buf) > 0) continue;
          if (fds[i] >= 0) close(fds[i]);
          fds[i] = ConnectNonBlocking(a);
          sent[i] = 0;
          reconnects++;
        }
      }
      if (Clock::now() >= next_tick) {
        // The odd half sends one more byte of a head that never ends.
        next_tick += 1s;
        for (int i = 1; i < kHostile; i += 2) {
          char c = sent[i] < head.size() ? head[sent[i]] : 'a';
          if (fds[i] >= 0 && send(fds[i], &c, 1, MSG_NOSIGNAL) == 1) sent[i]++;
        }
      }
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  });
  std::this_thread::sleep_for(1s);  // let the hostile connections settle in
  std::vector<double> ms;
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < 40; i++) {
      auto t = Clock::now();
      double d = TimedRequest(a, "GET /normal HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\nok");
      if (d < 0) {
        failed++;
      } else {
        ms.push_back(d);
      }
      std::this_thread::sleep_until(t + 500ms);
    }
  }
  double rss_during = RSSMiB();
  stop = true;
  hostile.join();
  std::sort(ms.begin(), ms.end());
  state.counters["answered"] = static_cast<double>(ms.size());
  state.counters["failed"] = failed;
  state.counters["p50_ms"] = ms.empty() ? -1 : ms[ms.size() / 2];
  state.counters["max_ms"] = ms.empty() ? -1 : ms.back();
  state.counters["hostile_reconnects"] = static_cast<double>(reconnects.load());
  state.counters["rss_growth_mib"] = rss_during - rss_before;
}
BENCHMARK(BM_LoadSlowloris)->Name("Load/Slowloris")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LoadParallelBodies(benchmark::State& state) {
  RaiseFileLimit();
  constexpr size_t kBody = 16 << 20;
  constexpr int kClients = 32;
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = [](ResponseWriter& w, Request& req) { (void)w.Write("stored " + std::to_string(req.body.size())); };
  Server srv(o);
  if (!srv.Start()) {
    state.SkipWithError("listen failed");
    return;
  }
  sockaddr_in a = Parse(srv.Addr());
  // One body shared by every client, so that only the server's memory grows.
  const std::string req = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                          "\r\nConnection: close\r\n\r\n" + std::string(kBody, 'b');
  (void)TimedRequest(a, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\n");  // warm up
  double rss_before = RSSMiB();
  std::atomic<bool> sampling{true};
  std::atomic<double> rss_peak{rss_before};
  std::thread sampler([&] {
    while (sampling) {
      double r = RSSMiB();
      if (r > rss_peak) rss_peak = r;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::atomic<int> ok{0}, busy{0}, other{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
      clients.emplace_back([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
          other++;
          close(fd);
          return;
        }
        // Sends and reads at once: the server may answer before the body is sent.
        std::atomic<bool> done{false};
        std::thread writer([&] {
          size_t off = 0;
          while (off < req.size() && !done) {
            ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
          }
        });
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        done = true;
        shutdown(fd, SHUT_RDWR);
        writer.join();
        close(fd);
        // A 200 counts only when the handler saw the whole body.
        if (got.rfind("HTTP/1.1 200", 0) == 0 && got.find("stored " + std::to_string(kBody)) != std::string::npos) {
          ok++;
        } else if (got.rfind("HTTP/1.1 503", 0) == 0) {
          busy++;
        } else {
          other++;
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  sampling = false;
  sampler.join();
  state.counters["answered_200"] = ok.load();
  state.counters["answered_503"] = busy.load();
  state.counters["failed"] = other.load();
  state.counters["rss_before_mib"] = rss_before;
  state.counters["rss_growth_mib"] = rss_peak.load() - rss_before;
}
BENCHMARK(BM_LoadParallelBodies)->Name("Load/ParallelBodies")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vexo::http
