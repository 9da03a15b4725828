#include "src/application/device_checker/device_checker.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include "src/infrastructure/config/device/action/action.h"
#include "src/infrastructure/config/device/device_config.h"
#include "src/infrastructure/config/features/analyticsmetadata/analyticsmetadata.h"
#include "src/infrastructure/sd/sd.h"
#include "src/infrastructure/streamstatus/streamstatus.h"
#include "src/logger/logger.h"
#include "src/metrics/metrics.h"

namespace vexo::device_checker {

// Tick runs on one pool worker at a time (the periodic helper never overlaps
// passes), so the checker's own fields need no lock.

namespace {

// The checker's logger, taken anew for each pass so that a replaced process
// logger is followed.
thread_local logger::LoggerPtr tickLog;
const logger::Logger& Log() { return *tickLog; }

std::string OrUnknown(const std::string& v) { return v.empty() ? "unknown" : v; }

// A context bounded by the timeout, released on every way out.
struct Bounded {
  Bounded(const Context& parent, nanoseconds timeout) {
    auto [c, cancel] = context::WithTimeout(parent, timeout);
    ctx = std::move(c);
    release = std::move(cancel);
  }
  ~Bounded() { release(); }
  Context ctx;
  CancelFunc release;
};

std::shared_ptr<device::deviceConfig> TickConfig(const Options& opts) {
  auto cfg = device::DefaultRecordingProfile(opts.Channels);
  cfg->motionHost = opts.MotionHost;
  cfg->motionPort = opts.MotionPort;
  return cfg;
}

}  // namespace

Options OptionsFromFrequency(int64_t seconds) {
  Options o;
  // Longer periods (about 265 years) wait as long as this one: the period and its jitter must
  // fit in nanoseconds together.
  constexpr int64_t kLongest = std::numeric_limits<int64_t>::max() / 1'000'000'000 / 11 * 10;
  o.Period = std::chrono::seconds(std::min(seconds, kLongest));
  o.Jitter = o.Period / 10;
  return o;
}

DeviceChecker::DeviceChecker(Options opts, RequesterPtr camera, RequesterPtr noAuth, std::mutex& profileLock,
                             CachedAppsFunc cachedApps, std::shared_ptr<const utils::BasicDeviceInformation> basicInfo)
    : opts_(std::move(opts)),
      camera_(std::move(camera)),
      noAuth_(std::move(noAuth)),
      profileLock_(profileLock),
      cachedApps_(std::move(cachedApps)),
      basicInfo_(std::move(basicInfo)) {}

nanoseconds DeviceChecker::NextDelay() {
  if (opts_.Jitter <= nanoseconds::zero()) return opts_.Period;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> r(0, 2 * opts_.Jitter.count() - 1);
  return opts_.Period - opts_.Jitter + nanoseconds(r(rng));
}

bool DeviceChecker::objectAnalyticsRunning() const {
  auto [apps, any] = cachedApps_ ? cachedApps_() : std::pair<std::vector<manifest::App>, bool>{{}, false};
  if (!any) {
    Log().Debug("ACAP cache is empty, skipping motion detection requirements until orchestration refreshes app list");
    return false;
  }
  for (const auto& app : apps) {
    if (app.Name != "objectanalytics") continue;
    if (!app.IsRunning()) {
      Log().Debug("AOA not running yet, skipping motion detection");
      return false;
    }
    return true;
  }
  // Not listed at all: no Object Analytics to configure on this camera.
  return false;
}

errors::Result<void> DeviceChecker::motionDetection(const Context& app, const Context& ctx,
                                                    const cameraconfig::ActionRules& rules) {
  if (!objectAnalyticsRunning()) return {};
  if (!motionStarted_) {
    // Object Analytics answers its control API only a while after it starts.
    // The wait ends early when the application ends, so shutdown is never held up.
    if (opts_.Wait(ctx, opts_.MotionStartDelay)) return errors::Fail(ctx.Err());
    motionStarted_ = true;
  }
  auto cfg = TickConfig(opts_);
  if (auto r = cfg->ApplyAxisObjectAnalyticsScenarios(ctx, *camera_); !r) {
    Log().Error(app, "failed to apply motion detection scenarios", {logging::Err(r.error())});
    return r;
  }
  if (auto r = cfg->ApplyMotionDetectionRules(ctx, *camera_, rules); !r) {
    Log().Error(app, "failed to apply motion detection rules", {logging::Err(r.error())});
    return r;
  }
  Log().Debug("motion detection requirements applied");
  return {};
}

// Each step's failure line is logged on ctx, the application's context: a step
// that fails once the stop has come says nothing, and the steps after it fail
// at once (the requester sends nothing on an ended context), as quietly.
void DeviceChecker::Tick(const Context& ctx) {
  tickLog = logger::Named("DeviceChecker");
  Log().Debug("device checker tick");
  struct Done {
    ~Done() { Log().Debug("device checker tick completed"); }
  } done;

  if (!basicInfo_) {
    Bounded b(ctx, opts_.BasicInfoTimeout);
    if (auto info = utils::GetBasicDeviceInformation(b.ctx, camera_.get(), noAuth_.get())) {
      basicInfo_ = std::make_shared<const utils::BasicDeviceInformation>(std::move(*info));
    }
  }

  if (!streamCountUnsupported_) {
    Bounded b(ctx, opts_.StreamTimeout);
    auto streams = streamstatus::GetAllStreams(b.ctx, *camera_);
    if (streams) {
      std::vector<metrics::StreamInfo> infos;
      infos.reserve(streams->size());
      for (const auto& s : *streams) {
        infos.push_back({s.Direction, s.Media, s.Mime, s.State, s.StreamProtocol, s.TransportProtocol});
      }
      metrics::Global().UpdateActiveStreams(infos);
    } else if (streams.error().HttpStatus() == 404) {
      streamCountUnsupported_ = true;
      Log().Warn(ctx, "stream count API unsupported on this device; skipping future stream count checks");
    } else {
      Log().Warn(ctx, "failed to get stream count", {logging::Err(streams.error())});
    }
  }

  {
    Bounded b(ctx, opts_.SceneTimeout);
    if (auto r = sceneDescription_.EnableSceneDescriptionIfNeeded(b.ctx, *camera_); !r) {
      Log().Error(ctx, "failed to enable analytics scene description", {logging::Err(r.error())});
    }
  }

  const std::string deviceID = metrics::Global().DeviceId();
  {
    auto [apps, any] = cachedApps_ ? cachedApps_() : std::pair<std::vector<manifest::App>, bool>{{}, false};
    if (!any) {
      Log().Debug("ACAP cache empty, skipping service metrics");
    } else {
      std::vector<metrics::ServiceInfo> services;
      services.reserve(apps.size());
      for (const auto& app : apps) {
        const int status = app.Status == "Running" ? 1 : app.Status == "Stopped" ? 2 : 0;
        services.push_back({app.Name, app.Version, "acap", status});
      }
      metrics::Global().UpdateServiceMetrics(deviceID, services);
    }
  }

  {
    sd::SDDiskInfo disk;
    Bounded b(ctx, opts_.SDTimeout);
    if (auto got = sd::GetSDInfo(b.ctx, *camera_)) {
      disk = *got;
    } else {
      Log().Warn(ctx, "failed to get SD disk info for metrics", {logging::Err(got.error())});
    }
    const utils::PropertyList p = basicInfo_ ? basicInfo_->Data.propertyList : utils::PropertyList{};
    metrics::Global().UpdateDeviceInfoMetrics(OrUnknown(deviceID), OrUnknown(p.Version), OrUnknown(p.ProdShortName),
                                     OrUnknown(p.ProdType), OrUnknown(p.Architecture), OrUnknown(p.Soc),
                                     OrUnknown(disk.Status), OrUnknown(disk.Filesystem), OrUnknown(disk.DiskEncrypted));
  }

  // The rules are listed while the profile lock is held: a settings write's
  // recording restart re-creates rules under the same lock, so a listing taken
  // before the lock could hold the id of a rule that restart has just removed.
  cameraconfig::ActionRules rules;
  {
    std::lock_guard lock(profileLock_);
    auto listed = action::GetActionRules(ctx, *camera_);
    if (!listed) {
      Log().Error(ctx, "failed to get action rules from device, skipping motion detection requirements",
                  {logging::Err(listed.error())});
      return;
    }
    rules = std::move(*listed);
    auto cfg = TickConfig(opts_);
    if (auto r = cfg->ApplyDefaultRecordingSplit(ctx, *camera_); !r) {
      Log().Error(ctx, "failed to apply default recording split", {logging::Err(r.error())});
    } else if (auto p = cfg->EnsureDefaultRecordingProfile(ctx, *camera_); !p) {
      Log().Error(ctx, "failed to apply default recording profile", {logging::Err(p.error())});
    } else if (auto e = cfg->EnsureRecordingRule(ctx, *camera_, rules); !e) {
      Log().Error(ctx, "failed to apply recording policy", {logging::Err(e.error())});
    }
  }

  Bounded motion(ctx, opts_.MotionTimeout);
  if (auto r = motionDetection(ctx, motion.ctx, rules); !r) {
    Log().Error(ctx, "failed to apply motion detection requirements", {logging::Err(r.error())});
  }
}

}  // namespace vexo::device_checker
