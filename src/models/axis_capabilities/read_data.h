// What the capabilities manager hands every provider: the read data of one read
// pass and the write data of one settings write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/cameraconfig/cameraconfig.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::axis_capabilities {

struct OpticsCapabilities;
struct OpticsInfo;

// One recording of the camera's recording list; all empty means "no recording".
struct Recording {
  int64_t StartTime = 0;  // Unix milliseconds
  int64_t EndTime = 0;    // Unix milliseconds; 0 while written
  std::string Status;     // "recording" while written
  std::string FrameRate;
  std::string Resolution;
  std::string Width;
  std::string Height;
  std::string Source;
  bool operator==(const Recording&) const = default;
};

// The newest recording that the camera rule of that name made (the empty record
// when there is none). The recordings client stands behind it.
using NewestRecordingFunc =
    std::function<errors::Result<Recording>(const Context& ctx, devicerequester::Requester& req,
                                            const std::string& recordingRuleName)>;

using RecordingMap = std::map<std::string, Recording>;    // by on-device id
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

  // The stream profiles of this pass, else a fresh listing through the default
  // configuration.
  errors::Result<cameraconfig::Profiles> streamProfiles() const;
};

struct WriteData {
  Context ctx;
  std::shared_ptr<devicerequester::Requester> req;
  std::shared_ptr<cameraconfig::Config> defaultConfig;
};

}  // namespace vexo::axis_capabilities
