/*
 * Parses image-source ids, builds the default entries named after them and links the three stores
 * to the cloud's channel ids. ParseImageSource is the shared parser: indexFromImageSource and
 * parseChannelIndex turn a bad id into 0, while ImageSourceIndex reports it as an error.
 * InitConfigStores has to run before SetDMSChannelMapping, which marks existing channel entries
 * and adds none. Running it again replaces the entries and so drops the cloud ids set on them.
 */
#include "src/infrastructure/config/channel/channel.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"
#include "src/logger/logger.h"

namespace vexo::channel {

void to_json(nlohmann::ordered_json& j, const ChannelConfig& c) {
  j = nlohmann::ordered_json{{"ID", c.ID}, {"OnDeviceID", c.OnDeviceID}, {"IsPrimary", c.IsPrimary}};
}
void to_json(nlohmann::ordered_json& j, const RecordingConfig& c) {
  j = nlohmann::ordered_json{{"recording_profile_name", c.RecordingProfileName},
                             {"recording_rule_name", c.RecordingRuleName},
                             {"recording_rule_id", c.RecordingRuleID},
                             {"recording_rule_primary_action_id", c.RecordingRulePrimaryActionID},
                             {"camera_id", c.CameraID}};
}
void to_json(nlohmann::ordered_json& j, const AxisObjectAnalyticsConfig& c) {
  j = nlohmann::ordered_json{{"motion_scenario_name", c.MotionScenarioName},
                             {"motion_scenario_id", c.MotionScenarioID},
                             {"axis_rule_name", c.AxisRuleName},
                             {"device_id", c.DeviceID}};
}

namespace {

// "I" followed by a base-10 integer with an optional sign.
bool ParseImageSource(std::string_view id, int64_t& out) {
  // The test for an empty id comes first because id[0] and substr(1) need a character. On failure,
  // out keeps its value.
  if (id.empty() || id[0] != 'I') return false;
  auto n = strings::Atoi(id.substr(1));
  if (!n) return false;
  out = *n;
  return true;
}

}  // namespace

int64_t indexFromImageSource(std::string_view id) {
  int64_t n = 0;
  // A bad id and "I0" both give 0, so a caller that must tell them apart needs ImageSourceIndex.
  return ParseImageSource(id, n) ? n : 0;
}

int64_t parseChannelIndex(std::string_view id) {
  int64_t n = 0;
  // The largest int64 is excluded because adding 1 would overflow. "I3" gives 4, "I0" gives 0 and
  // not 1, and a negative number passes through: "I-2" gives -1.
  if (!ParseImageSource(id, n) || n == 0 || n == INT64_MAX) return 0;
  return n + 1;
}

errors::Result<size_t> ImageSourceIndex(std::string_view id, size_t count) {
  int64_t n = 0;
  if (!ParseImageSource(id, n)) return errors::Fail(errors::Error::New(Sprintf("invalid image source id %q", id)));
  // The sign is tested before the cast, which would turn a negative number into a huge one. With a
  // count of 2, "I1" passes and "I2" is refused; with 0, no id passes.
  if (n < 0 || static_cast<uint64_t>(n) >= count) {
    return errors::Fail(errors::Error::New(Sprintf("image source %q out of range: %d channels", id, count)));
  }
  return static_cast<size_t>(n);
}

int64_t ChannelConfig::OnDeviceIDIndex() const { return indexFromImageSource(OnDeviceID); }

void InitConfigStores(const Stores& stores, const std::vector<std::string>& onDeviceIDs) {
  ConfigStore<AxisObjectAnalyticsConfig>::Map aoa;
  ConfigStore<RecordingConfig>::Map rec;
  ConfigStore<ChannelConfig>::Map ch;
  for (const auto& id : onDeviceIDs) {
    const int64_t k = parseChannelIndex(id);
    // Takes in "I0", ids that do not parse and negative numbers; they all get the plain names and
    // camera id 1. "I1" has k = 2 and gets "Velmora Motion2", "DefaultProfile-2" and camera id 2.
    if (k < 1) {
      aoa[id] = {"Velmora Motion", "", "Velmora Motion Detection", ""};
      rec[id] = {"DefaultProfile", "VELMORA-RECORD-always", "", "", 1};
    } else {
      aoa[id] = {Sprintf("%s%d", "Velmora Motion", k), "", Sprintf("%s-%d", "Velmora Motion Detection", k), ""};
      rec[id] = {Sprintf("%s-%d", "DefaultProfile", k), Sprintf("%s-%d", "VELMORA-RECORD-always", k), "", "", k};
    }
    // No entry is primary when the list lacks "I0". An id listed twice overwrites its entry with
    // equal values.
    ch[id] = {"", id, id == "I0"};
  }
  stores.analytics->Set(std::move(aoa));
  stores.recordings->Set(std::move(rec));
  stores.channels->Set(std::move(ch));
}

void SetDMSChannelMapping(const Stores& stores, const std::map<std::string, ChannelConfig>& dmsChannels) {
  ConfigStore<ChannelConfig>::Mapping m;
  for (const auto& [dmsID, cfg] : dmsChannels) m[dmsID] = cfg.OnDeviceID;
  // The three stores share one immutable mapping instead of holding a copy each.
  auto mapping = std::make_shared<const ConfigStore<ChannelConfig>::Mapping>(std::move(m));
  stores.analytics->SetDMSMapping(mapping);
  stores.recordings->SetDMSMapping(mapping);
  stores.channels->SetDMSMapping(mapping);

  // A store that was never filled counts as empty here, so each cloud channel then ends in the
  // warning.
  const auto current = stores.channels->GetAll().value_or(ConfigStore<ChannelConfig>::Map{});
  std::vector<std::string> available;
  for (const auto& [id, cfg] : current) available.push_back(id);
  for (const auto& [dmsID, cfg] : dmsChannels) {
    // This check has to precede UpdateChannel, which would make an entry for an unknown id.
    if (current.count(cfg.OnDeviceID) == 0) {
      logger::Warn("DMS OnDeviceID not found in ChannelConfigStore - mapping may fail",
                   {logger::String("dms_channel_id", dmsID), logger::String("on_device_id", cfg.OnDeviceID),
                    logger::Strings("available_ids", available)});
      // The mapping stays installed; no channel entry is made for an image
      // source the camera did not report, so readers fall back to the primary.
      continue;
    }
    // Copied out of the bindings: clang cannot capture a structured binding.
    const bool primary = cfg.IsPrimary;
    const std::string& id = dmsID;
    // Changes the cloud id and the flag and keeps OnDeviceID. Entries that dmsChannels does not
    // name keep the flag they had.
    stores.channels->UpdateChannel(cfg.OnDeviceID, [&](ChannelConfig c) {
      c.ID = id;
      c.IsPrimary = primary;
      return c;
    });
  }
}

}  // namespace vexo::channel
