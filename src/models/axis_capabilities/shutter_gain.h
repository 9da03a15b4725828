// The camera's shutter-and-gain API (JSON, version 2.0, property "max") and the
// two channel capabilities over it: the sensor's maximum gain in decibels and
// its maximum exposure time in the camera's own text of seconds.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/models/axis_capabilities/provider.h"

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

errors::Result<ListMaxGainsResponse> getMaxGainAllowedValues(const ReadData& data, int64_t index);
errors::Result<MaxGainItem> getMaxGain(const ReadData& data, int64_t index);
errors::Result<void> setMaxGain(const WriteData& data, int64_t index, int64_t internal);
errors::Result<ListMaxShuttersResponse> getMaxShutterAllowedValues(const ReadData& data, int64_t index);
errors::Result<MaxShutterItem> getMaxShutter(const ReadData& data, int64_t index);
errors::Result<void> setMaxShutter(const WriteData& data, int64_t index, int64_t internal);

// What tells the gain provider from the shutter provider: its items, calls,
// parameter and texts.
struct maxGainKind {
  using Item = MaxGainItem;
  using List = ListMaxGainsResponse;
  static constexpr const char* what = "max gain";
  static constexpr const char* parameter = "root.ImageSource.I%d.Sensor.MaxGain";
  static constexpr auto list = getMaxGainAllowedValues;
  static constexpr auto get = getMaxGain;
  static constexpr auto set = setMaxGain;
  static std::string Display(const Item& e) { return std::to_string(e.db); }
  // The first entry whose decibels the value names; the write's error otherwise.
  static errors::Result<const Item*> Find(const List& list, const std::string& value);
};
struct maxShutterKind {
  using Item = MaxShutterItem;
  using List = ListMaxShuttersResponse;
  static constexpr const char* what = "max shutter";
  static constexpr const char* parameter = "root.ImageSource.I%d.Sensor.MaxExposureTime";
  static constexpr auto list = getMaxShutterAllowedValues;
  static constexpr auto get = getMaxShutter;
  static constexpr auto set = setMaxShutter;
  static std::string Display(const Item& e) { return e.seconds; }
  // The first entry whose text of seconds is the value, byte for byte.
  static errors::Result<const Item*> Find(const List& list, const std::string& value);
};

// A maximum of the sensor: the camera's list of allowed values, asked once and
// kept, maps display values to the camera's internal ones. The lock guards the
// list for the whole of every Read and Write.
template <class Kind>
class shutterGainProvider : public FlaggedProvider {
 public:
  explicit shutterGainProvider(int64_t index) : FlaggedProvider(WriteFlags{.verify = true}), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;

 private:
  std::optional<typename Kind::List> allowed_;
  std::mutex lock_;
  int64_t index_;
};

class ChannelMaxGainCapabilityProvider : public shutterGainProvider<maxGainKind> {
 public:
  using shutterGainProvider::shutterGainProvider;
};

class ChannelMaxShutterCapabilityProvider : public shutterGainProvider<maxShutterKind> {
 public:
  using shutterGainProvider::shutterGainProvider;
};

}  // namespace vexo::axis_capabilities
