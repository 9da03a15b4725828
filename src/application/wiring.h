// The production wiring: every component built once, with its options filled
// from the settings, and the list of long-lived services in start order.
#pragma once

#include <memory>

#include "src/application/lifecycle/seams.h"
#include "src/application/lifecycle/service.h"
#include "src/infrastructure/config/channel/channel.h"

namespace vexo::config {
struct Config;
}

namespace vexo::application {

// Start-up speaks in the lifecycle's terms: what a service is and sees, and the
// interfaces of the components it sequences.
using namespace lifecycle;

// Everything start-up builds and starts.
struct Components {
  std::shared_ptr<Requesters> device;
  std::shared_ptr<CameraSettings> camera;
  std::shared_ptr<StorageGroup> storage;
  std::shared_ptr<OnboardingGroup> onboarding;
  std::shared_ptr<ServiceList> services;
  // The channels' stores (recording configurations, cloud ids, motion
  // detection), made once here and shared by the components that read or
  // update them.
  channel::Stores channels;
};

// The real components over the given settings.
Components DefaultComponents(const config::Config& cfg);

}  // namespace vexo::application
