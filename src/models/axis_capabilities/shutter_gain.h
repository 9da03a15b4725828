// The camera's shutter-and-gain API (JSON, version 2.0, property "max") and the
// two channel capabilities over it: the sensor's maximum gain in decibels and
// its maximum exposure time in the camera's own text of seconds.
#pragma once

#include <any>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/interface/capabilities/capabilities.h"

namespace vexo::axis_capabilities {

struct MaxGainItem {
  int64_t internal = 0;
  int64_t db = 0;
};
struct MaxShutterItem {
  int64_t internal = 0;
  std::string seconds;
};
struct ListMaxGainsResponse {
  std::string method, apiVersion;
  std::vector<MaxGainItem> items;
};
struct ListMaxShuttersResponse {
  std::string method, apiVersion;
  std::vector<MaxShutterItem> items;
};

errors::Result<ListMaxGainsResponse> getMaxGainAllowedValues(const std::any& data, int64_t index);
errors::Result<MaxGainItem> getMaxGain(const std::any& data, int64_t index);
errors::Result<void> setMaxGain(const std::any& data, int64_t index, int64_t internal);
errors::Result<ListMaxShuttersResponse> getMaxShutterAllowedValues(const std::any& data, int64_t index);
errors::Result<MaxShutterItem> getMaxShutter(const std::any& data, int64_t index);
errors::Result<void> setMaxShutter(const std::any& data, int64_t index, int64_t internal);

class ChannelMaxGainCapabilityProvider : public capabilities::Provider {
 public:
  explicit ChannelMaxGainCapabilityProvider(int64_t index) : index_(index) {}
  errors::Result<capabilities::Capability> Read(const std::any& readData) override;
  bool RestartRecordingsAfterWrite() override { return false; }
  bool RestartStreamAfterWrite() override { return false; }
  bool VerifyAfterWrite() override { return true; }
  errors::Result<void> Write(const std::any& writeData, const std::string& value) override;

 private:
  std::optional<ListMaxGainsResponse> allowedMaxGainValues_;
  std::mutex lock_;
  int64_t index_;
};

class ChannelMaxShutterCapabilityProvider : public capabilities::Provider {
 public:
  explicit ChannelMaxShutterCapabilityProvider(int64_t index) : index_(index) {}
  errors::Result<capabilities::Capability> Read(const std::any& readData) override;
  bool RestartRecordingsAfterWrite() override { return false; }
  bool RestartStreamAfterWrite() override { return false; }
  bool VerifyAfterWrite() override { return true; }
  errors::Result<void> Write(const std::any& writeData, const std::string& value) override;

 private:
  std::optional<ListMaxShuttersResponse> allowedMaxShutterValues_;
  std::mutex lock_;
  int64_t index_;
};

}  // namespace vexo::axis_capabilities
