// The camera's optics-control API (JSON, version 1.1): its optics list and
// state, focus, zoom and autofocus requests; and the four channel capabilities
// that exist only on cameras with optics control.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/models/axis_capabilities/param_provider.h"
#include "src/models/axis_capabilities/provider.h"

namespace vexo::axis_capabilities {

struct OpticsCapabilityEntry {
  std::string opticsId;
  double maxMagnification = 0;
  std::vector<std::string> capabilities;  // "focus", "zoom", "irCutFilter", ...
};

struct OpticsCapabilities {
  std::string apiVersion;
  std::string method;
  int64_t numberOfOptics = 0;
  std::vector<OpticsCapabilityEntry> optics;

  // "I" and each optics id, in list order.
  std::vector<std::string> OpticsIDs() const;
  // True when entry `index` exists and lists the word.
  bool HasCapability(int64_t index, const std::string& word) const;
};
// The ids of an optics list that may be absent (none: an empty list).
std::vector<std::string> OpticsIDs(const OpticsCapabilities* c);

struct OpticsInfoEntry {
  std::string opticsId;
  double focusPosition = 0;
  bool focusMoving = false;
  double focusWindowUpperLeftX = 0;
  double focusWindowUpperLeftY = 0;
  double focusWindowWidth = 0;
  double focusWindowHeight = 0;
  bool temperatureCompensation = false;
  bool irCompensation = false;
  bool zoomTriggeredAF = false;
  double magnification = 0;
  bool zoomMoving = false;
  std::string irCutFilterState{};
};

struct OpticsInfo {
  std::string apiVersion;
  std::string method;
  int64_t numberOfOptics = 0;
  std::vector<OpticsInfoEntry> optics;
};

inline constexpr const char* kOpticsAPIVersion = "1.1";

errors::Result<OpticsCapabilities> getOpticsCapabilities(const Context& ctx, devicerequester::Requester& req);
errors::Result<OpticsInfo> getOpticsInfo(const Context& ctx, devicerequester::Requester& req);
// From read data that carries them, else a fresh request (always with write data).
errors::Result<OpticsCapabilities> getOpticsCapabilitiesFromAnyData(const ReadData& data);
errors::Result<OpticsCapabilities> getOpticsCapabilitiesFromAnyData(const WriteData& data);
errors::Result<OpticsInfo> getOpticsInfoFromAnyData(const ReadData& data);
errors::Result<OpticsInfo> getOpticsInfoFromAnyData(const WriteData& data);

errors::Result<void> setFocusPosition(const WriteData& writeData, int64_t index, const std::string& value);
errors::Result<void> setMagnification(const WriteData& writeData, int64_t index, const std::string& value);
errors::Result<void> performAutoFocus(const WriteData& writeData, int64_t index);

// Whether the optics entry reached its target.
using opticsAcceptance = std::function<bool(const std::vector<OpticsInfoEntry>& optics)>;
// Polls the optics state until the lens at `index` stands still and passes the
// test (up to 20 tries, `pause` apart).
errors::Result<void> waitForOpticsToStopMoving(const WriteData& data, int64_t index, const opticsAcceptance& accept);

// A real number as the capability document shows it: the fewest digits that
// read back the same, exponent form outside 1e-4 to 1e6 ("1e-05", "2.5e+06").
std::string FormatOpticsValue(double v);

class ChannelFocusPositionCapabilityProvider : public FlaggedProvider {
 public:
  explicit ChannelFocusPositionCapabilityProvider(int64_t index) : FlaggedProvider({}), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;

 private:
  int64_t index_;
};

class ChannelMagnificationCapabilityProvider : public FlaggedProvider {
 public:
  explicit ChannelMagnificationCapabilityProvider(int64_t index) : FlaggedProvider({}), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;

 private:
  int64_t index_;
};

class ChannelTriggerAutofocusCapabilityProvider : public FlaggedProvider {
 public:
  explicit ChannelTriggerAutofocusCapabilityProvider(int64_t index) : FlaggedProvider({}), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;

 private:
  std::optional<capabilities::Capability> capability_;
  int64_t index_;
};

class ChannelIRCutFilterCapabilityProvider : public FlaggedProvider {
 public:
  explicit ChannelIRCutFilterCapabilityProvider(int64_t index) : FlaggedProvider({.verify = true}), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;

 private:
  ParamCGICapabilityProvider& inner();
  std::unique_ptr<ParamCGICapabilityProvider> inner_;
  int64_t index_;
};

}  // namespace vexo::axis_capabilities
