// The capability document: device-wide and per-channel settings, each with its
// current value, type and allowed values; read from the camera, published to the
// cloud, and received from the cloud as settings to apply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/cameraconfig/cameraconfig.h"

namespace vexo::capabilities {

// Type names of a capability.
inline constexpr const char* TypeStringValue = "stringValue";
inline constexpr const char* TypeStringList = "stringList";
inline constexpr const char* TypeIntRange = "intRange";
inline constexpr const char* TypeDoubleRange = "doubleRange";

struct StringListAllowedValues {
  std::vector<std::string> Values;  // "values"
};
struct IntRangeAllowedValues {
  int64_t MinValue = 0;  // "min_value"
  int64_t MaxValue = 0;  // "max_value"
};
struct DoubleRangeAllowedValues {
  double MinValue = 0;  // "min_value"
  double MaxValue = 0;  // "max_value"
};
nlohmann::ordered_json ToJSON(const StringListAllowedValues& v);
nlohmann::ordered_json ToJSON(const IntRangeAllowedValues& v);
nlohmann::ordered_json ToJSON(const DoubleRangeAllowedValues& v);

// One setting. Values are texts whatever the type.
struct Capability {
  bool ReadOnly = false;      // "readonly", always written
  std::string SetValue;       // "set_value", left out when empty
  std::string CurrentValue;   // "current_value", left out when empty
  std::string Type;           // "type", left out when empty
  // "allowed_values": one of the records above as JSON (device side) or the
  // cloud's value as given; null means absent and is left out.
  nlohmann::ordered_json AllowedValues;

  bool operator==(const Capability&) const = default;
};

using CapabilityMap = std::map<std::string, Capability>;

struct Channel {
  std::string Name;             // "name": the image source ("I0", ...)
  std::string ID;               // "id": the cloud channel id, left out when empty
  std::string Type{};             // "type"
  bool Enabled = false;         // "enabled"
  CapabilityMap Capabilities{};   // "capabilities": written null when empty

  bool operator==(const Channel&) const = default;
};

// The capability document.
struct DeviceCapabilityRequest {
  CapabilityMap Device;           // "device", left out when empty
  std::vector<Channel> Channels;  // "channels", left out when empty
  // The image sources a settings document touches, once worked out
  // (channel::AffectedChannels); never serialised.
  std::vector<std::string> affectedChannels;

  bool operator==(const DeviceCapabilityRequest& o) const { return Device == o.Device && Channels == o.Channels; }
};

nlohmann::ordered_json ToJSON(const Capability& c);
nlohmann::ordered_json ToJSON(const Channel& c);
nlohmann::ordered_json ToJSON(const DeviceCapabilityRequest& d);
errors::Result<Capability> CapabilityFromJSON(const nlohmann::ordered_json& j);
errors::Result<DeviceCapabilityRequest> FromJSON(const nlohmann::ordered_json& j);

// A warning after a settings write, by name; the one name there is.
using CapabilityUserWarning = std::string;
inline constexpr const char* RetentionSpaceExceeded = "retention_space_exceeded";
using UserWarnings = std::map<CapabilityUserWarning, std::string>;
nlohmann::ordered_json ToJSON(const UserWarnings& w);

// What a settings write that succeeded answers: the warnings worked out from
// what it read back. When they could not be worked out they are empty and
// WarningsError says why.
struct WriteResult {
  UserWarnings Warnings;
  errors::Error WarningsError;
};

// The capabilities manager.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual errors::Result<capabilities::DeviceCapabilityRequest> CachedCapabilities() = 0;
  // The published document itself, shared and never changed (null before the
  // first good read, which also starts one); for readers that must not copy it.
  virtual std::shared_ptr<const capabilities::DeviceCapabilityRequest> CachedSnapshot() {
    auto r = CachedCapabilities();
    if (!r) return nullptr;
    return std::make_shared<const capabilities::DeviceCapabilityRequest>(std::move(*r));
  }
  // A deep copy of the current document; never fails.
  virtual capabilities::DeviceCapabilityRequest DeviceCapabilityRequest() = 0;
  // The calls below ask the camera on the caller's ctx: they end, their camera
  // calls cancelled, when it ends (a tunnel request whose link drops).
  // The camera's internal camera ids; empty when none are known.
  virtual std::vector<std::string> GetInternalCameraIDs(const Context& ctx) = 0;
  virtual errors::Result<capabilities::DeviceCapabilityRequest> Read(const Context& ctx,
                                                                      const std::string& channelID) = 0;
  virtual errors::Result<void> ReadAll(const Context& ctx) = 0;
  // Applies a settings document; on success, with the warnings of the settings
  // now in place.
  virtual errors::Result<WriteResult> Write(const Context& ctx, const capabilities::DeviceCapabilityRequest& doc) = 0;
};

}  // namespace vexo::capabilities
