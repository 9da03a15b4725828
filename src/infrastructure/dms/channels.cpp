/*
 * Holds the channel map's lookups, its conversion to and from JSON, and the marker that tells an
 * undecodable answer from other failures. The DMS answers a bare map, which ChannelMapFromJSON
 * reads; the channels file wraps that map in a "channels" key, so K3KChannelsFromJSON unwraps it
 * and hands the inner value to the same reader. Decoding stops at the first error and returns no
 * partial map.
 */
#include "src/infrastructure/dms/channels.h"

#include <cctype>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "lib/platform/gojson/fields.h"
#include "lib/platform/uuid/uuid.h"

namespace vexo::dms {

namespace {

// What marks an undecodable channel answer along an error's causes.
struct UndecodableAnswer {};

}  // namespace

// The payload's type is the mark: IsUndecodableChannelAnswer looks for it by type, so callers can
// wrap the error further without hiding it.
errors::Error UndecodableChannelAnswer(const errors::Error& cause) {
  return errors::Error::WithPayload("failed to decode response body: " + cause.What(), UndecodableAnswer{}, cause);
}

bool IsUndecodableChannelAnswer(const errors::Error& err) { return err.As<UndecodableAnswer>() != nullptr; }

errors::Result<std::string> K3KChannels::PrimaryChannel() const {
  for (const auto& [id, ch] : Channels) {
    // The length test keeps "I10" from passing as "I0". With several matches the first id in byte
    // order wins.
    if (id.empty() || ch.OnDeviceID.size() != 2) continue;
    if (std::toupper(static_cast<unsigned char>(ch.OnDeviceID[0])) == 'I' && ch.OnDeviceID[1] == '0') return id;
  }
  return errors::Fail(errors::Error::New("primary channel has not been specified"));
}

std::vector<std::string> K3KChannels::AllChannelIDs() const {
  std::vector<std::string> ids;
  ids.reserve(Channels.size());
  for (const auto& [id, ch] : Channels) ids.push_back(id);
  return ids;
}

bool K3KChannels::EnsureMetadataChannelIDs() {
  bool changed = false;
  for (auto& [id, ch] : Channels) {
    // Existing ids are left alone, so a second call changes nothing and returns false.
    if (!ch.MetadataChannelID.empty()) continue;
    ch.MetadataChannelID = uuid::NewV4();
    changed = true;
  }
  return changed;
}

nlohmann::ordered_json ToJSON(const Channel& c) {
  return nlohmann::ordered_json{{"on_device_id", c.OnDeviceID}, {"metadata_channel_id", c.MetadataChannelID}};
}

nlohmann::ordered_json ToJSON(const K3KChannels& c) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  for (const auto& [id, ch] : c.Channels) m[id] = ToJSON(ch);
  nlohmann::ordered_json j;
  j["channels"] = std::move(m);
  return j;
}

errors::Result<ChannelMap> ChannelMapFromJSON(const nlohmann::json& j) {
  ChannelMap out;
  // JSON null reads as an empty map, not as an error.
  if (j.is_null()) return out;
  if (!j.is_object()) return errors::Fail(gojson::ValueTypeError(j, "map[string]dms.Channel"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    Channel ch;
    const nlohmann::json& v = it.value();
    // A null channel keeps its key, with both fields empty.
    if (!v.is_null()) {
      if (!v.is_object()) return errors::Fail(gojson::ValueTypeError(v, "dms.Channel"));
      gojson::FieldReader r("Channel.");
      r.Text(v, "on_device_id", ch.OnDeviceID);
      r.Text(v, "metadata_channel_id", ch.MetadataChannelID);
      if (!r.ok()) return errors::Fail(r.Err());
    }
    out[it.key()] = std::move(ch);
  }
  return out;
}

errors::Result<K3KChannels> K3KChannelsFromJSON(const nlohmann::json& j) {
  K3KChannels out;
  gojson::FieldReader r("K3KChannels.");
  const nlohmann::json* channels = r.Whole(j, "dms.K3KChannels") ? r.Value(j, "channels") : nullptr;
  if (!r.ok()) return errors::Fail(r.Err());
  if (channels) {
    auto m = ChannelMapFromJSON(*channels);
    if (!m) return errors::Fail(m.error());
    out.Channels = std::move(*m);
  }
  return out;
}


}  // namespace vexo::dms
