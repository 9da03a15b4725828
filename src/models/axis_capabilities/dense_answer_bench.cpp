// Memory of one dense parameter-definitions answer, read the way a capability
// read does (the camera requester, the camera-error check, the definition
// reader), from a loopback camera that sends a prepared answer from a buffer
// of its own. Reports the resident size when idle (everything set up, a small
// answer read once), its peak during the read and what stays after it, above
// idle, in MiB. Run one case per process for figures that do not depend on
// what an earlier case left in the heap:
//   <bench> --benchmark_filter=BM_DenseAnswer/elements
// PAUSE=<seconds> holds the process at idle and again at the end, for
// scripts/memory-breakdown.sh.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "src/infrastructure/requester/requester.h"
#include "src/models/axis_capabilities/param_provider.h"
#include "src/models/axis_capabilities/read_data.h"
#include "lib/platform/memory/memory.h"
#include "tests/support/rss.h"

namespace vexo::axis_capabilities {
namespace {

// Answers every request on a connection with the current answer, from one
// buffer (head and body), so the camera's side costs nothing while measured.
class PreparedCamera {
 public:
  PreparedCamera() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& body) {
    answer_ = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          in.erase(0, end + 4);
          size_t off = 0;
          while (off < answer_.size()) {
            ssize_t w = ::write(c, answer_.data() + off, answer_.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
          }
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string answer_;
  std::thread thread_;
};

constexpr size_t kAnswerLimit = 8 << 20;

// The heap in use (mallinfo2): what settles above idle and is not in use is
// free memory the allocator kept.
long InUseKiB() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

std::string Definitions(const std::string& inner) {
  return "<?xml version=\"1.0\"?><parameterDefinitions version=\"1.0\"><group name=\"root\"><parameter name=\"X\" "
         "value=\"v\"><type><string/></type></parameter>" +
         inner + "</group></parameterDefinitions>";
}

std::string Case(int which) {
  std::string inner;
  switch (which) {
    case 0: {  // the answer limit of <a/>
      const std::string frame = Definitions("");
      inner.reserve(kAnswerLimit);
      while (inner.size() + 4 + frame.size() <= kAnswerLimit) inner += "<a/>";
      break;
    }
    case 1:  // 100,000 parameter definitions
      for (int i = 0; i < 100000; ++i) {
        inner += "<parameter name=\"P" + std::to_string(i) + "\" value=\"" + std::to_string(i) +
                 "\" sl=\"7744\"><type><string/></type></parameter>";
      }
      break;
    case 2:  // one element with 700,000 attributes
      inner = "<a";
      for (int i = 0; i < 700000; ++i) inner += " b" + std::to_string(i) + "=\"\"";
      inner += "/>";
      break;
    default:  // just within the bounds: 99,000 nodes, 149,000 attributes, the rest long values
      for (int i = 0; i < 49000; ++i) inner += "<a b=\"\" c=\"\" d=\"\">x</a>";
      inner += "<z v=\"" + std::string(kAnswerLimit - Definitions(inner).size() - 200, 'v') + "\"/>";
      break;
  }
  return Definitions(inner);
}

void BM_DenseAnswer(benchmark::State& state) {
  memory::ConfigureAllocator();  // as the agent does, before any thread
  static PreparedCamera* camera = new PreparedCamera;
  config::BackendConfig cfg;
  cfg.URL = *http::URL::Parse(camera->URL());
  cfg.Timeout = std::chrono::seconds(60);
  auto req = *requester::NewRequester(std::move(cfg));
  ReadData rd;
  rd.ctx = Context::Background();
  rd.req = req;
  const std::string body = Case(static_cast<int>(state.range(0)));
  camera->Set(Definitions(""));
  if (!stringValueFromParams(rd, "root.X", false)) state.SkipWithError("small answer failed");
  camera->Set(body);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle = support::ResidentKiB();
  const long idleInUse = InUseKiB();
  if (std::getenv("PAUSE")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("PAUSE"))));
  long peak = 0, settled = 0;
  std::string outcome;
  for (auto _ : state) {
    support::ResetPeak();
    auto r = stringValueFromParams(rd, "root.X", false);
    peak = support::PeakKiB();
    outcome = r ? "read" : r.error().What();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  settled = support::ResidentKiB();
  const long settledInUse = InUseKiB();
  state.counters["answer_MiB"] = support::MiB(static_cast<long>(body.size() / 1024));
  state.counters["idle_MiB"] = support::MiB(idle);
  state.counters["peak_over_idle_MiB"] = support::MiB(peak - idle);
  state.counters["settled_over_idle_MiB"] = support::MiB(settled - idle);
  state.counters["heap_in_use_settled_over_idle_MiB"] = support::MiB(settledInUse - idleInUse);
  state.SetLabel(outcome.substr(0, 90));
  if (std::getenv("PAUSE")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("PAUSE"))));
}
BENCHMARK(BM_DenseAnswer)
    ->ArgName("case")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexo::axis_capabilities
