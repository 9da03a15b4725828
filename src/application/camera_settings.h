// Camera configuration and capabilities as start-up sequences them: the
// capabilities manager, the DNS and NTP clients and the compatibility check.
#pragma once

#include <memory>
#include <string>

#include "src/application/lifecycle/seams.h"
#include "src/infrastructure/config/channel/channel.h"

namespace vexo::axis_capabilities {
class WebServerProbes;
}

namespace vexo::application {

struct CameraSettingsOptions {
  bool EnableHTTPSSupport = false;  // the device link's scheme
  std::string VideoManagerAPI;      // the live-stream restart's host and port
  // The compatibility report's lists.
  std::string SupportedFirmwareVersions;
  std::string OutdatedFirmwareVersions;
  std::string CertifiedDeviceModels;
};

// stores: the channels' stores, filled with the camera's channels once the
// manager is built; probes: the camera's web-server ports, for the device link.
std::shared_ptr<lifecycle::CameraSettings> NewCameraSettings(
    CameraSettingsOptions o, channel::Stores stores, std::shared_ptr<axis_capabilities::WebServerProbes> probes);

}  // namespace vexo::application
