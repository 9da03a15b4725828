// The device's video channels as the DMS knows them: cloud channel id to the
// camera's image source and the cloud id of the channel's metadata stream.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/platform/errors/error.h"

namespace vexo::dms {

struct Channel {
  std::string OnDeviceID;         // "on_device_id": "I0", "I1", ...
  std::string MetadataChannelID;  // "metadata_channel_id": a UUID

  bool operator==(const Channel&) const = default;
};

using ChannelMap = std::map<std::string, Channel>;  // by DMS channel id, in byte order

struct K3KChannels {
  ChannelMap Channels;  // "channels"

  // The id of a channel whose image source is "I0" (any letter case); a channel
  // under the empty id never counts. "primary channel has not been specified"
  // without one.
  errors::Result<std::string> PrimaryChannel() const;
  std::vector<std::string> AllChannelIDs() const;
  // Gives every channel without a metadata channel id a new random UUID; true
  // when it gave at least one.
  bool EnsureMetadataChannelIDs();

  bool operator==(const K3KChannels&) const = default;
};

nlohmann::ordered_json ToJSON(const Channel& c);
// {"channels": {...}}, as the channels file holds it.
nlohmann::ordered_json ToJSON(const K3KChannels& c);
// The bare map the DMS answers. Missing keys stay empty, unknown keys are
// ignored, a value of the wrong type is an error.
errors::Result<ChannelMap> ChannelMapFromJSON(const nlohmann::json& j);
errors::Result<K3KChannels> K3KChannelsFromJSON(const nlohmann::json& j);

// The failure of a channel answer that is no channel map (a body that is not
// JSON, a value of the wrong type, an id that cannot be kept): "failed to
// decode response body: " and the cause, which it wraps. Asking again gets the
// same answer.
errors::Error UndecodableChannelAnswer(const errors::Error& cause);
// Whether err is, or wraps, such a failure.
bool IsUndecodableChannelAnswer(const errors::Error& err);

}  // namespace vexo::dms
