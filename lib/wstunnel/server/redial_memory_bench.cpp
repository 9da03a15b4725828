// Memory of the tunnel through drops: the cloud (a TLS tunnel double in a child
// process, so that what it keeps of each connection is not counted) takes a
// connection, sends a request through it, reads the answer and drops it; the
// tunnel redials at once, and the next drop starts once the cloud has taken the
// redial. Reports the resident size and the heap in use
// (mallinfo2) after the 5th drop, after the 50th (or the DROPS-th), and then
// once the allocator has handed its free pages back (malloc_trim), in MiB; and
// the growth per drop between the 5th and the last, in KiB: growth that
// malloc_trim takes back is free memory the allocator kept, growth in use is
// memory something still holds.
//   <bench> --benchmark_filter=BM_RedialMemory
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/platform/runtime/runtime.h"
#include "lib/wstunnel/server/server.h"
#include "tests/fakes/test_pki.h"
#include "tests/fakes/tunnel/tunnel_double.h"
#include "lib/platform/memory/memory.h"
#include "tests/support/rss.h"

namespace vexo::wstunnel_server {
namespace {

// DROPS=<n> in the environment for a longer run (at least 6).
int Drops() {
  const char* n = std::getenv("DROPS");
  return n && std::atoi(n) > 5 ? std::atoi(n) : 50;
}

long InUseKiB() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

// The child: starts the double, sends its URL, then for each 'd' takes the next
// connection, sends one request, reads its answer, drops it and waits for the
// redial's connection (kept for the next 'd'), answering 'k' ('f' when any of
// that failed). So a 'k' means the drop is over and the tunnel is back, however
// fast or slow the machine is.
[[noreturn]] void Cloud(int in, int out, const fakes::TestPKI& pki) {
  tunnel::Options opt;
  opt.tls = true;
  opt.cert_file = pki.ServerCertFile();
  opt.key_file = pki.ServerKeyFile();
  auto cloud = tunnel::TunnelDouble::Start(opt);
  if (!cloud) _exit(2);
  std::string url = (*cloud)->URL() + "\n";
  if (::write(out, url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(3);
  char cmd;
  int id = 0;
  auto peer = (*cloud)->WaitConnection(std::chrono::seconds(20));
  while (::read(in, &cmd, 1) == 1 && cmd == 'd') {
    bool ok = false;
    if (peer) {
      http::Request r;
      r.method = "GET";
      r.request_uri = "/api/v1/stats";
      r.host = "device";
      ok = (*peer)->Send(tunnel::MakeRequestFrame(++id, r)) && (*peer)->ReadMessage(std::chrono::seconds(10));
      (*peer)->Close();
      ok = (*peer)->WaitClosed(std::chrono::seconds(10)) && ok;
      peer = (*cloud)->WaitConnection(std::chrono::seconds(20));
      ok = ok && peer;
    }
    if (::write(out, ok ? "k" : "f", 1) != 1) _exit(4);
  }
  _exit(0);
}

void BM_RedialMemory(benchmark::State& state) {
  memory::ConfigureAllocator();  // as the agent does, before any thread
  auto pki = fakes::TestPKI::Create();
  if (!pki) std::abort();
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    Cloud(down[0], up[1], **pki);
  }
  ::close(down[0]);
  ::close(up[1]);
  std::string url;
  char ch;
  while (::read(up[0], &ch, 1) == 1 && ch != '\n') url += ch;

  Options o;
  o.RHPHost = url;
  o.TokenFunc = [] { return Result<std::string>("t"); };
  o.Handler = [](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(std::string(2048, 'x'));
  };
  // The process's shared trust store, as the agent dials, holding the test CA.
  ::setenv("SSL_CERT_FILE", (*pki)->CAFile().c_str(), 1);
  o.Dialer = DialerOptions{};
  o.Log = logging::NewLineLogger(logging::Level::Error, [](std::string_view) {});
  // Every connection here is short, however fast the machine serves it: none
  // counts as short-lived, so each drop is redialled at once, with no back-off.
  o.Timing.ShortLived = std::chrono::seconds(0);
  Server srv(std::move(o));
  std::thread loop([&] { (void)srv.ListenAndServe(); });

  auto drop = [&] {
    char k = 0;
    if (::write(down[1], "d", 1) != 1 || ::read(up[0], &k, 1) != 1 || k != 'k') state.SkipWithError("drop failed");
  };
  long rss5 = 0, use5 = 0, rss50 = 0, use50 = 0;
  const int kDrops = Drops();
  for (auto _ : state) {
    for (int i = 1; i <= kDrops; ++i) {
      drop();  // returns once the redial has been taken
      if (i == 5 || i == kDrops) {
        (i == 5 ? rss5 : rss50) = support::ResidentKiB();
        (i == 5 ? use5 : use50) = InUseKiB();
      }
    }
  }
  ::malloc_trim(0);
  const long trimmed = support::ResidentKiB();
  state.counters["rss_after_5_MiB"] = support::MiB(rss5);
  state.counters["rss_after_last_MiB"] = support::MiB(rss50);
  state.counters["rss_trimmed_MiB"] = support::MiB(trimmed);
  state.counters["in_use_after_5_MiB"] = support::MiB(use5);
  state.counters["in_use_after_last_MiB"] = support::MiB(use50);
  state.counters["rss_KiB_per_drop"] = static_cast<double>(rss50 - rss5) / (kDrops - 5);
  state.counters["in_use_KiB_per_drop"] = static_cast<double>(use50 - use5) / (kDrops - 5);
  (void)srv.Close(Context::Background());
  loop.join();
  ::close(down[1]);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RedialMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vexo::wstunnel_server
