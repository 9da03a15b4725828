// What the agent knows to address one video channel on the camera and in the
// cloud, in three stores keyed by image-source id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/platform/errors/error.h"
#include "src/infrastructure/config/channel/config_store.h"

namespace vexo::channel {

// The identity of one channel.
struct ChannelConfig {
  std::string ID;          // cloud (DMS) channel id; empty until mapped
  std::string OnDeviceID;  // image source on the camera ("I0", ...)
  bool IsPrimary = false;

  // The image-source number of OnDeviceID.
  int64_t OnDeviceIDIndex() const;
  bool operator==(const ChannelConfig&) const = default;
};

// How one channel is recorded.
struct RecordingConfig {
  std::string RecordingProfileName;          // "recording_profile_name"
  std::string RecordingRuleName;             // "recording_rule_name"
  std::string RecordingRuleID;               // "recording_rule_id"
  std::string RecordingRulePrimaryActionID;  // "recording_rule_primary_action_id"
  int64_t CameraID = 0;                      // "camera_id": image-source number + 1
  bool operator==(const RecordingConfig&) const = default;
};

// How motion is detected on one channel.
struct AxisObjectAnalyticsConfig {
  std::string MotionScenarioName;  // "motion_scenario_name"
  std::string MotionScenarioID;    // "motion_scenario_id"
  std::string AxisRuleName;        // "axis_rule_name"
  std::string DeviceID;            // "device_id"
  bool operator==(const AxisObjectAnalyticsConfig&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ChannelConfig& c);
void to_json(nlohmann::ordered_json& j, const RecordingConfig& c);
void to_json(nlohmann::ordered_json& j, const AxisObjectAnalyticsConfig& c);

// The three stores, each keyed by image-source id.
using RecordingStore = ConfigStore<RecordingConfig>;            // how each channel is recorded
using ChannelStore = ConfigStore<ChannelConfig>;                // each channel's cloud id and primary flag
using AnalyticsStore = ConfigStore<AxisObjectAnalyticsConfig>;  // how motion is detected on each channel

// The agent's three stores, made once at start-up and handed to those that read
// or update them. A Stores made by default holds three new empty stores; a copy
// shares them.
struct Stores {
  std::shared_ptr<RecordingStore> recordings = std::make_shared<RecordingStore>();
  std::shared_ptr<ChannelStore> channels = std::make_shared<ChannelStore>();
  std::shared_ptr<AnalyticsStore> analytics = std::make_shared<AnalyticsStore>();
};

// "I<n>" gives n (a sign allowed); anything else gives 0.
int64_t indexFromImageSource(std::string_view id);
// The number used in default names: index + 1 for a valid non-zero index, else 0.
int64_t parseChannelIndex(std::string_view id);

// The image-source number of an id as an index into a list of `count`
// channels: an id that is not "I<n>", or whose number is negative or not below
// count, is refused ("invalid image source id %q", "image source %q out of
// range: %d channels"), so no caller indexes with it.
errors::Result<size_t> ImageSourceIndex(std::string_view id, size_t count);

// Fills the three stores with one default entry per id ("I0" is the primary
// channel); what they held before is replaced.
void InitConfigStores(const Stores& stores, const std::vector<std::string>& onDeviceIDs);
// Installs the cloud-to-camera mapping in the three stores and marks the mapped
// channel-store entries with their cloud id and primary flag.
void SetDMSChannelMapping(const Stores& stores, const std::map<std::string, ChannelConfig>& dmsChannels);

}  // namespace vexo::channel
