// Memory of the orchestrator over many checks with one installed app: the real
// loop, manifest manager and camera package manager against the cloud and camera
// doubles, which run in a child process so that what they keep (their request
// logs) is not counted. The camera lists the app stopped at every check, so each
// check reads the claims, gets and renders the manifest, lists the apps, starts
// the app and counts the restart in the metrics, as on a camera whose app keeps
// stopping. The checks follow each other without a wait.
//
// Reports the resident size and the heap in use (mallinfo2) after 2,000 checks
// and after 20,000 (CHECKS=<n> in the environment for another last count, the
// first at a tenth of it), and then once the allocator has handed its free pages
// back (malloc_trim), in MiB; the growth between the two counts in KiB (the
// target: at most 64), and the checks that failed (none is expected). Growth
// that malloc_trim takes back is free memory the allocator kept; growth in use
// is memory something still holds.
//   <bench> --benchmark_filter=BM_AppCheckMemory
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/files/files.h"
#include "lib/platform/files/mounts.h"
#include "lib/platform/memory/memory.h"
#include "src/application/card/folder.h"
#include "src/application/orchestration/orchestrator.h"
#include "src/infrastructure/requester/requester.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_apps.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/manifest_routes.h"
#include "tests/support/heap.h"
#include "tests/support/rigs/token_source.h"
#include "tests/support/rss.h"
#include "tests/support/temp_dir.h"

namespace vexo::orchestration {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManifest = R"(device:
  acap-pull-secret: ""
  hash: "h-1"
  acap-yaml:
    applications:
      vision:
        service-id: svc-vision
        version: "1.0"
        pull-address: "https://packages.example.net/pkg/vision-1.0.eap"
)";

// The agent itself and the installed app, which is stopped whatever the agent
// does.
constexpr const char* kListing =
    R"(<reply result="ok"><application Name="vexo_edge_poc" NiceName="VexO" Vendor="Velmora" Version="1.4.0" )"
    R"(ApplicationID="" License="None" Status="Running" ConfigurationPage=""/>)"
    R"(<application Name="vision" NiceName="Vision" Vendor="Velmora" Version="1.0" ApplicationID="" )"
    R"(License="None" Status="Stopped" ConfigurationPage="local/vision/index.html"/></reply>)";

long Checks() {
  const char* n = std::getenv("CHECKS");
  return n && std::atol(n) >= 10 ? std::atol(n) : 20000;
}

// The child: starts the doubles, sends the camera's and the cloud's addresses
// and the cloud's CA file, one a line, and serves until its input ends.
[[noreturn]] void Doubles(int in, int out) {
  {
    fakes::CameraDouble camera;
    camera.AddDigestUser("root", "pass");
    fakes::CameraApps apps(camera);
    apps.SetListAnswer(fakes::Answer::Xml(kListing));
    fakes::CloudDouble cloud;
    if (!camera.Start() || !cloud.Start()) _exit(2);
    fakes::ManifestRoutes routes(cloud);
    routes.SetManifest(kManifest, "\"m-1\"");
    const std::string lines = camera.URL() + "\n" + cloud.URL() + "\n" + cloud.CAFile() + "\n";
    if (::write(out, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) _exit(3);
    char c;
    while (::read(in, &c, 1) > 0) {
    }
    cloud.Stop();
    camera.Stop();
  }
  _exit(0);
}

// The device's claims, and the count of checks: each check asks for them first,
// so the n-th call comes once n-1 checks are over. The call after a count the
// bench measures at waits there until the bench has measured.
class CountingClaims : public claims::Gatherer {
 public:
  explicit CountingClaims(std::vector<long> stops) : stops_(std::move(stops)) {}
  errors::Result<void> DeleteLocal() override { return errors::Ok(); }
  errors::Result<claims::Claims> Fetch(const context::Context&, const std::string&, const std::string&) override {
    return errors::Fail(errors::Error::New("not used"));
  }
  errors::Result<claims::Claims> GetLocal() override {
    std::unique_lock lk(mu_);
    const long done = calls_++;
    if (std::find(stops_.begin(), stops_.end(), done) != stops_.end()) {
      held_ = done;
      cv_.notify_all();
      cv_.wait_for(lk, 10min, [&] { return held_ < 0; });
    }
    claims::Claims c;
    c.ID = "dev-1";
    return c;
  }
  std::string Path() override { return "claims.json"; }
  errors::Result<void> StoreLocal(const claims::Claims&) override { return errors::Ok(); }

  // Waits (bounded) until `checks` checks are over and the next one waits.
  bool WaitHeldAt(long checks) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30min, [&] { return held_ == checks; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = -1;
    cv_.notify_all();
  }

 private:
  const std::vector<long> stops_;
  std::mutex mu_;
  std::condition_variable cv_;
  long calls_ = 0;
  long held_ = -1;
};

void BM_AppCheckMemory(benchmark::State& state) {
  memory::ConfigureAllocator();  // as the agent does, before any thread
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    Doubles(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  std::string lines[3];
  char ch;
  for (auto& line : lines) {
    while (::read(up[0], &ch, 1) == 1 && ch != '\n') line += ch;
  }
  const std::string cameraURL = lines[0], cloudURL = lines[1], caFile = lines[2];
  // The manifest renderer's environment, and the cloud's test CA in the process's
  // shared trust store.
  ::setenv("ENV", "test", 1);
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);

  // The agent's console logger at its default level, its lines counted and
  // dropped.
  std::atomic<long> failedChecks{0};
  auto log = logger::New(logger::Config{}, [&](std::string_view line) {
    if (line.find("failed to check and update apps") != std::string_view::npos) ++failedChecks;
  });
  if (!log) std::abort();
  auto previousLog = logger::ReplaceGlobal(*log);

  support::TempDir tmp("vexo-app-check-memory");
  const std::string sd = tmp.path() + "/sd";
  std::filesystem::create_directories(sd);
  const std::string mountTable = tmp.path() + "/mountinfo";
  if (!files::WriteFileAtomic(mountTable,
                              "22 1 0:21 / / rw - ext4 /dev/root rw\n41 30 179:1 / " + files::ResolvedMountPoint(sd) +
                                  " rw - vfat /dev/mmcblk0p1 rw\n",
                              0644)) {
    std::abort();
  }

  const long last = Checks();
  const long first = last / 10;
  auto claims = std::make_shared<CountingClaims>(std::vector<long>{first, last});
  long rssFirst = 0, useFirst = 0, rssLast = 0, useLast = 0, trimmed = 0;
  for (auto _ : state) {
    config::BackendConfig bc;
    bc.URL = *http::URL::Parse(cameraURL);
    bc.Timeout = 20s;
    bc.SecretFunc = [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
      return secrets::UserIdentitySecrets{"root", "pass"};
    };
    auto requester = requester::NewRequester(std::move(bc));
    if (!requester) std::abort();
    acap::Options po;
    po.LocalDirectory = sd + "/velmora";
    po.CardMountPoint = sd;
    po.MountTable = mountTable;
    po.Requester = *requester;
    auto packageManager = std::make_shared<acap::PackageManager>(std::move(po));

    ManifestManager::Options mo;
    mo.FlashLocation = tmp.path() + "/flash";
    claims::Claims c;
    c.ID = "dev-1";
    auto manifests = std::make_unique<ManifestManager>(cloudURL, std::make_shared<rigs::TokenSource>("access-token"),
                                                       c, std::vector<std::string>{"c1"}, mo);
    auto broker = std::make_shared<jobmonitor::Broker>();
    (void)broker->AddJob(kStartupJob);
    broker->Job(kStartupJob)->SetData("Ready");

    Orchestrator::Options o;
    o.MinFrequency = 1ns;  // one check right after the other
    o.MaxFrequency = 1ms;
    o.FlashLocation = tmp.path() + "/flash";
    o.MakerFolder = [sd, mountTable] { return card::EnsureFolder(sd, mountTable); };
    auto orchestrator =
        std::make_shared<Orchestrator>(claims, std::move(manifests), broker, packageManager, std::move(o));
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    orchestrator->Run(ctx);

    for (long at : {first, last}) {
      if (!claims->WaitHeldAt(at)) {
        state.SkipWithError("the checks did not get that far");
        break;
      }
      (at == first ? rssFirst : rssLast) = support::ResidentKiB();
      (at == first ? useFirst : useLast) = support::HeapInUseKiB();
      if (at == last) {
        ::malloc_trim(0);
        trimmed = support::ResidentKiB();
      }
      claims->Release();
    }
    cancel();
    orchestrator.reset();
  }
  state.counters["checks_first"] = static_cast<double>(first);
  state.counters["checks_last"] = static_cast<double>(last);
  state.counters["rss_first_MiB"] = support::MiB(rssFirst);
  state.counters["rss_last_MiB"] = support::MiB(rssLast);
  state.counters["rss_trimmed_MiB"] = support::MiB(trimmed);
  state.counters["in_use_first_MiB"] = support::MiB(useFirst);
  state.counters["in_use_last_MiB"] = support::MiB(useLast);
  state.counters["rss_growth_KiB"] = static_cast<double>(rssLast - rssFirst);
  state.counters["in_use_growth_KiB"] = static_cast<double>(useLast - useFirst);
  state.counters["failed_checks"] = static_cast<double>(failedChecks.load());
  (void)logger::ReplaceGlobal(previousLog);
  ::close(down[1]);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_AppCheckMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vexo::orchestration
