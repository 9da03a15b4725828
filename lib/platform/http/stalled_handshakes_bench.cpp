// Memory of the HTTPS server through a burst of stalled TLS handshakes: clients
// (in a child process, so that their own memory is not counted) connect, send
// a ClientHello and then nothing; once the server holds every handshake they
// all close. Reports the resident size when idle (a first handshake done), its
// peak while the handshakes are held and what stays 3 s after they have closed
// (resident, heap in use, and resident after a further malloc_trim), above
// idle, in MiB:
//   <bench> --benchmark_filter=BM_StalledHandshakes
// PAUSE=<seconds> holds the process at idle and again at the end, for
// scripts/memory-breakdown.sh.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/http/server.h"
#include "tests/fakes/test_pki.h"
#include "tests/support/loopback.h"
#include "lib/platform/memory/memory.h"
#include "tests/support/rss.h"

namespace vexo::http {
namespace {

constexpr int kHandshakes = 300;

// The heap in use (mallinfo2): what settles above idle and is not in use is
// free memory the allocator kept.
long InUseKiB() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

// The child: for each command byte ('o' open kHandshakes, '1' open one, 'c'
// close them, 'q' quit) does it and answers 'k'; an open is answered once the
// server has answered every ClientHello (at most 60 s), so that the server
// holds every handshake however long the machine takes to get there.
// Single-threaded, it uses OpenSSL only after the fork.
// Waits until the server's answer to the ClientHello is readable on every
// connection (it is left unread), at most 60 s.
bool ServerAnswered(const std::vector<std::pair<int, SSL*>>& open) {
  std::vector<pollfd> waiting;
  for (const auto& c : open) waiting.push_back({c.first, POLLIN, 0});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waiting.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0) return false;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
  }
  return true;
}

[[noreturn]] void Clients(int in, int out) {
  ::signal(SIGPIPE, SIG_IGN);
  // The server binds its own port after the fork; its first message is that port.
  uint16_t port = 0;
  if (::read(in, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(4);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<std::pair<int, SSL*>> open;
  char cmd;
  while (::read(in, &cmd, 1) == 1) {
    if (cmd == 'o' || cmd == '1') {
      for (int i = 0; i < (cmd == 'o' ? kHandshakes : 1); ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          std::perror("connect");
          _exit(2);
        }
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        (void)SSL_connect(ssl);  // the ClientHello goes out; the answer is never read
        open.emplace_back(fd, ssl);
      }
      if (!ServerAnswered(open)) _exit(5);
    } else if (cmd == 'c') {
      for (auto& [fd, ssl] : open) {
        SSL_free(ssl);
        ::close(fd);
      }
      open.clear();
    } else {
      _exit(0);
    }
    if (::write(out, "k", 1) != 1) _exit(3);
  }
  _exit(0);
}

void BM_StalledHandshakes(benchmark::State& state) {
  memory::ConfigureAllocator();  // as the agent does, before any thread
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    Clients(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  auto command = [&](char c) {
    char k;
    if (::write(down[1], &c, 1) != 1 || ::read(up[0], &k, 1) != 1) {
      state.SkipWithError("the clients ended");
      return false;
    }
    return true;
  };

  auto pki = fakes::TestPKI::Create();
  if (!pki) std::abort();
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = [](ResponseWriter& w, Request&) { w.WriteHeader(204); };
  o.cert_file = (*pki)->ServerCertFile();
  o.key_file = (*pki)->ServerKeyFile();
  o.error_log = [](std::string_view) {};
  Server srv(o);
  if (!srv.Start()) std::abort();
  const std::string addr = srv.Addr();
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  if (::write(down[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::abort();
  // A first handshake, so that the server's one-time costs are in idle.
  command('1');
  command('c');
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = support::ResidentKiB();
  const long idleInUse = InUseKiB();
  if (std::getenv("PAUSE")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("PAUSE"))));
  long peak = 0, held = 0;
  for (auto _ : state) {
    support::ResetPeak();
    command('o');  // every handshake held
    held = support::ResidentKiB();
    command('c');
    // The server sees the ends as they come, and releases once they stop.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    peak = support::PeakKiB();
  }
  const long settled = support::ResidentKiB();
  const long settledInUse = InUseKiB();
  if (std::getenv("PAUSE")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("PAUSE"))));
  // What a release now would still hand back (nothing, when the server did).
  ::malloc_trim(0);
  const long trimmed = support::ResidentKiB();
  ::close(down[1]);  // the child ends
  ::waitpid(child, nullptr, 0);
  state.counters["idle_MiB"] = support::MiB(idle);
  state.counters["held_over_idle_MiB"] = support::MiB(held - idle);
  state.counters["peak_over_idle_MiB"] = support::MiB(peak - idle);
  state.counters["settled_over_idle_MiB"] = support::MiB(settled - idle);
  state.counters["heap_in_use_settled_over_idle_MiB"] = support::MiB(settledInUse - idleInUse);
  state.counters["trimmed_over_idle_MiB"] = support::MiB(trimmed - idle);
  if (std::getenv("PAUSE")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("PAUSE"))));
}
BENCHMARK(BM_StalledHandshakes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vexo::http
