// One steady-state pass of the device checker (nothing to repair) against the
// camera double: camera requests per pass and CPU time.
#include <sys/resource.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include "src/application/device_checker/device_checker.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/requester/requester.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_disks.h"
#include "tests/fakes/camera_settings.h"

namespace vexo::device_checker {
namespace {

// CPU time of the calling thread alone, so whatever other threads burn during a tick stays out of
// it.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User plus system time of every thread in the process. Whole seconds and microseconds are added
// up apart: 1 s 600000 us of user and 0 s 500000 us of system time give 1 + 1.1 = 2.1.
double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_SteadyTick(benchmark::State& state) {
  logger::Capture quiet(logger::Level::Error);
  fakes::CameraDouble cam;
  cam.AddDigestUser("root", "bench-pass");
  if (!cam.Start()) {
    state.SkipWithError("camera double did not start");
    return;
  }
  fakes::CameraSettings settings(cam);
  fakes::CameraDisks disks(cam);
  cam.On("POST", "axis-cgi/basicdeviceinfo.cgi",
         fakes::Answer::Json(R"({"apiVersion":"1.3","data":{"propertyList":{"ProdNbr":"P3265-LVE","Version":"12.6.97"}}})"));
  settings.analytics.SetConfiguration(nlohmann::json::parse(
      R"({"devices":[{"id":1,"type":"camera","isActive":false,"rotation":0},{"id":2,"type":"camera","isActive":false,"rotation":0}]})"));
  settings.analytics.SetStreams(nlohmann::json::parse(R"([{"direction":"outgoing","media":"video"}])"));
  channel::Stores stores;
  channel::InitConfigStores(stores, {"I0", "I1"});
  channel::SetDMSChannelMapping(stores, {{"c0", {"c0", "I0", true}}, {"c1", {"c1", "I1", false}}});

  config::BackendConfig cfg;
  cfg.URL = *http::URL::Parse(cam.URL());
  cfg.Timeout = std::chrono::seconds(10);
  cfg.SecretFunc = [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
    return secrets::UserIdentitySecrets{"root", "bench-pass"};
  };
  std::shared_ptr<devicerequester::Requester> req = *requester::NewRequester(std::move(cfg));
  Options o;
  // Returns at once whatever delay is asked for, so no pass spends real time sleeping.
  o.Wait = [](const Context&, nanoseconds) { return false; };
  o.Channels = stores;
  // A mutex cannot be copied, so the checker works on this very object. It is declared first and
  // therefore outlives the checker.
  std::mutex lock;
  manifest::App oa;
  oa.Name = "objectanalytics";
  oa.Status = "Running";
  DeviceChecker checker(o, req, req, lock, [oa] { return std::pair{std::vector<manifest::App>{oa}, true}; }, nullptr);
  checker.Tick(Context::Background());  // repairs everything once
  // Still untimed, so that the loop starts from a settled state.
  checker.Tick(Context::Background());

  size_t requests = 0;
  double threadCPU = 0, processCPU = 0;
  for (auto _ : state) {
    // Without this, the count below would add the requests of earlier iterations again.
    cam.Log().Clear();
    // The clocks are read right around the tick, which keeps clearing and counting the log out of
    // both CPU counters.
    const double t0 = ThreadCPUSeconds(), p0 = ProcessCPUSeconds();
    checker.Tick(Context::Background());
    threadCPU += ThreadCPUSeconds() - t0;
    processCPU += ProcessCPUSeconds() - p0;
    // A Digest exchange logs a refused request and its repeat; leaving out the 401 counts it once.
    for (const auto& r : cam.Log().All()) requests += r.status != 401;
  }
  // Sums become averages per pass: 350 requests over 50 iterations would report 7.
  const double n = static_cast<double>(state.iterations());
  state.counters["camera_requests"] = requests / n;
  state.counters["tick_thread_cpu_ms"] = threadCPU / n * 1e3;
  state.counters["process_cpu_ms_incl_double"] = processCPU / n * 1e3;
}
BENCHMARK(BM_SteadyTick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
}  // namespace vexo::device_checker
