/*
 * Works out which image sources a settings document touches, turning cloud channel ids into
 * on-device ids through the directory. A channel that can't be matched yields the primary source
 * and ends the walk there. A list from a complete walk is kept in the document and answers later
 * calls.
 */
#include "src/interface/capabilities/capabilities.h"
#include "src/logger/logger.h"

namespace vexo::capabilities {

namespace {
constexpr const char* kFallbackImageSource = "I0";
}  // namespace

std::pair<std::string, bool> Channel::GetImageSourceID(const ChannelDirectory& dir) const {
  if (!ID.empty()) {
    if (auto onDevice = dir.OnDeviceIDOfDMSChannel(ID)) return {*onDevice, false};
    logger::Warn("could not find channel config for DMS channel ID. Skipping updates.", {logger::String("channelID", ID)});
  } else {
    logger::Warn("channel ID is empty. Updating primary channel only.");
  }
  if (auto primary = dir.PrimaryOnDeviceID()) return {*primary, true};
  return {kFallbackImageSource, true};
}

std::vector<std::string> DeviceCapabilityRequest::AffectedChannels(const ChannelDirectory& dir) {
  if (!affectedChannels.empty()) return affectedChannels;
  std::vector<std::string> out;
  for (const auto& ch : Channels) {
    auto [source, fellBack] = ch.GetImageSourceID(dir);
    out.push_back(std::move(source));
    // Returned without being stored, so the next call looks the ids up again.
    if (fellBack) return out;
  }
  affectedChannels = out;
  return out;
}

}  // namespace vexo::capabilities
