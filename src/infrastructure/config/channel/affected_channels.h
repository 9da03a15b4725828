// The image sources a capability document's channels name, as the channel
// configuration store resolves them.
//
// Nothing in the agent calls these today: a settings write resolves its channels
// once, in its write plan, by the write's own fallback rule. They stay as the
// named resolution of a document's channels.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/capabilities/capabilities.h"

namespace vexo::channel {

// The image source the channel's cloud id names in the store, and false; or,
// when the id is empty or unmapped, the image source of the store's primary
// entry ("I0" without one) and true. Logs a warning when it falls back.
std::pair<std::string, bool> GetImageSourceID(const capabilities::Channel& ch, const ChannelStore& store);

// The image sources of the document's channels in order. The walk stops at the
// first channel that falls back to the primary (which is included) and then
// nothing is remembered; otherwise the list is remembered in the document
// (affectedChannels) and returned as it is by later calls. Not for a document
// shared between tasks.
std::vector<std::string> AffectedChannels(capabilities::DeviceCapabilityRequest& doc, const ChannelStore& store);

}  // namespace vexo::channel
