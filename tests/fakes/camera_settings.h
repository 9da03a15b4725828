// The camera double's configuration side in one piece: parameters, stream
// profiles, recordings, the API list, the action service and the analytics APIs.
#pragma once

#include "tests/fakes/camera_actions.h"
#include "tests/fakes/camera_analytics.h"
#include "tests/fakes/camera_config.h"

namespace vexo::fakes {

struct CameraSettings {
  explicit CameraSettings(CameraDouble& camera) : config(camera), actions(camera), analytics(camera) {}
  CameraConfig config;
  CameraActions actions;
  CameraAnalytics analytics;
};

}  // namespace vexo::fakes
