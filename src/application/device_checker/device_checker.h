// The agent's periodic camera upkeep: camera metrics (active streams, the ACAP
// applications, device information), the scene-description metadata, and the
// recording and motion-detection set-up that every channel must keep (recording
// split, recording stream profiles and rules under the application's profile
// lock; Object Analytics scenarios and notification rules outside it, once
// Object Analytics runs).
//
// The checker starts nothing of its own: the runtime's periodic helper calls
// Tick every Period (each wait drawn from [Period - Jitter, Period + Jitter)).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/platform/context/context.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/features/analyticsmetadata/analyticsmetadata.h"
#include "src/infrastructure/manifest/app.h"
#include "src/infrastructure/utils/device_info.h"
#include "src/interface/cameraconfig/cameraconfig.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::device_checker {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct Options {
  nanoseconds Period = 60s;  // DEVICE_CHECKER_FREQUENCY
  nanoseconds Jitter = 6s;   // a tenth of the period
  // The wait before the first motion set-up once Object Analytics runs.
  nanoseconds MotionStartDelay = 30s;
  // How that wait is made: true when the context ended first. Tests watch it.
  std::function<bool(const Context&, nanoseconds)> Wait = [](const Context& ctx, nanoseconds d) { return ctx.WaitFor(d); };
  nanoseconds BasicInfoTimeout = 10s;
  nanoseconds StreamTimeout = 10s;
  nanoseconds SceneTimeout = 30s;
  nanoseconds SDTimeout = 10s;
  nanoseconds MotionTimeout = 600s;
  // Where the camera's motion rules notify the local video manager.
  std::string MotionHost = "0.0.0.0";
  std::string MotionPort = "8098";
  // The channels' stores that each tick's set-up reads and updates (recording
  // configurations, motion detection); empty: no channel is set up.
  channel::Stores Channels;
};

// The options for a DEVICE_CHECKER_FREQUENCY in seconds (the configuration
// keeps it positive).
Options OptionsFromFrequency(int64_t seconds);

using RequesterPtr = std::shared_ptr<devicerequester::Requester>;
// The package manager's last application listing, and whether it holds any.
using CachedAppsFunc = std::function<std::pair<std::vector<manifest::App>, bool>()>;

class DeviceChecker {
 public:
  // basicInfo: as read at start-up; absent when that read failed (it is read
  // again on each tick until it succeeds).
  DeviceChecker(Options opts, RequesterPtr camera, RequesterPtr noAuth, std::mutex& profileLock,
                CachedAppsFunc cachedApps, std::shared_ptr<const utils::BasicDeviceInformation> basicInfo);

  // One pass; ctx is the application context. Returns when the pass is done;
  // a pass that the end of ctx cuts short ends quietly (no failure logged).
  void Tick(const Context& ctx);

  const Options& options() const { return opts_; }
  // The wait after a pass: Period - Jitter + r, r uniform in [0, 2 Jitter).
  nanoseconds NextDelay();

 private:
  bool objectAnalyticsRunning() const;
  // app: the application's context, whose end makes a failure no failure;
  // ctx: the step's own, bounded by its time-out.
  errors::Result<void> motionDetection(const Context& app, const Context& ctx, const cameraconfig::ActionRules& rules);

  Options opts_;
  RequesterPtr camera_;
  RequesterPtr noAuth_;
  std::mutex& profileLock_;
  CachedAppsFunc cachedApps_;
  std::shared_ptr<const utils::BasicDeviceInformation> basicInfo_;
  bool streamCountUnsupported_ = false;
  bool motionStarted_ = false;  // the first motion set-up waited its delay
  // Asks no more once the camera's scene description is on.
  analyticsmetadata::SceneDescriptionEnabler sceneDescription_;
};

}  // namespace vexo::device_checker
