// Full reads of a two-channel camera against the camera double (requests and
// wall time of the first and of the second read), and snapshot reads from 8
// threads while full reads run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/requester/requester.h"
#include "src/models/axis_capabilities/device_link.h"
#include "src/models/axis_capabilities/manager.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/camera_params.h"
#include "tests/fakes/camera_streams.h"

namespace vexo::axis_capabilities {
namespace {

// The fixture behind these benchmarks: one started camera double with two image sources, a digest
// requester pointed at it, and the channel stores. NewManager hands out managers with empty caches
// on top of it, so a benchmark chooses between a cold and a warm read by making a manager or
// keeping one.
class Rig {
 public:
  Rig() {
    if (!camera.Start()) std::abort();
    camera.AddDigestUser("root", "bench");
    streams.SetProfiles({{"DefaultProfile", "d", "fps=10&compression=30"}, {"DefaultProfile-2", "d", "fps=10"}});
    for (int i = 0; i < 2; ++i) {
      streams.SetGains(i, {{0, 0}, {1, 6}}, 1);
      streams.SetShutters(i, {{0, "1/30"}, {1, "1/15"}}, 1);
    }
    params.SetOptics(std::nullopt);
    channel::InitConfigStores(stores, {"I0", "I1"});
    config::BackendConfig cfg;
    cfg.URL = *http::URL::Parse(camera.URL());
    cfg.Timeout = std::chrono::seconds(10);
    cfg.SecretFunc = [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
      return secrets::UserIdentitySecrets{"root", "bench"};
    };
    req = *requester::NewRequester(std::move(cfg));
  }
  std::shared_ptr<Manager> NewManager() {
    ManagerOptions o;
    o.req = req;
    o.deviceProviders = getDeviceCapabilityProviders(
        false, std::make_shared<WebServerProbes>(WebServerProbes::Options{.probe = [](const std::string&) { return false; }}));
    // A discovery that lists nothing keeps the optics API from being tried; a null one would leave
    // the manager trying it.
    o.discovery = std::make_shared<NoOptics>();
    o.recordingConfigs = stores.recordings;
    o.channels = stores.channels;
    return NewAxisCapabilitiesManager(std::move(o));
  }
  size_t Answered() {
    size_t n = 0;
    // Counts only requests that carry a user name, so the unauthenticated first leg of a digest
    // exchange does not inflate the figure.
    for (const auto& r : camera.Log().All()) n += !r.user.empty();
    return n;
  }

  struct NoOptics : apidiscovery::Discovery {
    const std::vector<apidiscovery::DiscoveredAPI>& AllAPIs() const override { return none; }
    std::optional<apidiscovery::DiscoveredAPI> GetAPI(const std::string&) const override { return std::nullopt; }
    bool HasAPI(const std::string&) const override { return false; }
    std::vector<apidiscovery::DiscoveredAPI> none;
  };

  // camera must stay declared before params and streams, whose initializers take it, and which are
  // destroyed before it.
  fakes::CameraDouble camera;
  fakes::CameraParams params{camera, 2};
  fakes::CameraStreams streams{camera};
  std::shared_ptr<requester::Requester> req;
  channel::Stores stores;
};

Rig& TheRig() {
  // Never deleted, so its destructor cannot run during process exit; the benchmarks share its
  // camera and therefore its request log.
  static Rig* r = new Rig;
  return *r;
}

void BM_FullReadFirst(benchmark::State& state) {
  Rig& rig = TheRig();
  size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new manager in each iteration, because a first read fills the caches and the next would
    // measure the warm path.
    auto m = rig.NewManager();
    rig.camera.Log().Clear();
    state.ResumeTiming();
    if (!m->ReadAll(Context{})) state.SkipWithError("read failed");
    state.PauseTiming();
    // Overwritten in each iteration: the counter reports the requests of the last read, not a sum.
    requests = rig.Answered();
    state.ResumeTiming();
  }
  state.counters["camera_requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_FullReadFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullReadSecond(benchmark::State& state) {
  Rig& rig = TheRig();
  auto m = rig.NewManager();
  // This untimed read fills the caches, so the loop measures reads that already know the parameter
  // definitions.
  if (!m->ReadAll(Context{})) state.SkipWithError("first read failed");
  size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.camera.Log().Clear();
    state.ResumeTiming();
    if (!m->ReadAll(Context{})) state.SkipWithError("read failed");
    state.PauseTiming();
    requests = rig.Answered();
    state.ResumeTiming();
  }
  state.counters["camera_requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_FullReadSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

// Snapshot reads from 8 threads while another thread keeps running full reads.
std::shared_ptr<Manager> shared;
std::atomic<bool> readerStop{false};
std::thread refresher;

// Copy selects CachedCapabilities, which returns a whole document by value; otherwise
// CachedSnapshot returns only a shared pointer to it.
template <bool Copy>
void BM_SnapshotRead(benchmark::State& state) {
  // Thread 0 sets up alone; the benchmark library holds the other threads at the loop's start
  // until it gets there, so they find shared filled.
  if (state.thread_index() == 0) {
    shared = TheRig().NewManager();
    if (!shared->ReadAll(Context{})) state.SkipWithError("first read failed");
    readerStop = false;
    refresher = std::thread([] {
      while (!readerStop) (void)shared->ReadAll(Context{});
    });
  }
  for (auto _ : state) {
    if constexpr (Copy) {
      auto d = shared->CachedCapabilities();
      benchmark::DoNotOptimize(d);
    } else {
      auto d = shared->CachedSnapshot();
      benchmark::DoNotOptimize(d);
    }
  }
  if (state.thread_index() == 0) {
    readerStop = true;
    // The refresher uses shared until it ends, so the join has to come before the reset.
    refresher.join();
    shared.reset();
  }
}
BENCHMARK_TEMPLATE(BM_SnapshotRead, false)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SnapshotRead, true)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vexo::axis_capabilities
