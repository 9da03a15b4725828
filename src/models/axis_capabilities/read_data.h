// What the capabilities manager hands every provider: the read data of one read
// pass and the write data of one settings write.
#pragma once

#include <cstdint>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/cameraconfig/cameraconfig.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/infrastructure/recordings/recordings.h"

namespace vexo::axis_capabilities {

struct OpticsCapabilities;
struct OpticsInfo;

using RecordingMap = std::map<std::string, recordings::Recording>;  // by on-device id
using ParameterMap = std::map<std::string, std::string>;  // full name -> value

struct ReadData {
  Context ctx;
  std::shared_ptr<devicerequester::Requester> req;
  std::shared_ptr<cameraconfig::Config> defaultConfig;  // may be null
  std::shared_ptr<const RecordingMap> recordings;       // null: not read
  std::shared_ptr<const ParameterMap> parameters = std::make_shared<const ParameterMap>();  // never null
  std::shared_ptr<const OpticsCapabilities> opticsCapabilities;  // may be null
  std::shared_ptr<const OpticsInfo> opticsInfo;                  // may be null
  std::optional<capabilities::Capability> cachedCapability;
  std::shared_ptr<const cameraconfig::Profiles> profiles;  // null: not read
  std::shared_ptr<const channel::RecordingStore> recordingConfigs;  // null: no channel has one

  // The stream profiles of this pass, else a fresh listing through the default
  // configuration.
  errors::Result<cameraconfig::Profiles> streamProfiles() const;
};

struct WriteData {
  Context ctx;
  std::shared_ptr<devicerequester::Requester> req;
  std::shared_ptr<cameraconfig::Config> defaultConfig;
  std::shared_ptr<const channel::RecordingStore> recordingConfigs;  // null: no channel has one
  // Pause between two looks at a moving lens after an optics write.
  std::chrono::milliseconds opticsPollPause{100};
};

// The channel's recording configuration in the store; not found without a store.
std::pair<channel::RecordingConfig, bool> RecordingConfigOf(const channel::RecordingStore* store,
                                                            const std::string& onDeviceID);

}  // namespace vexo::axis_capabilities
