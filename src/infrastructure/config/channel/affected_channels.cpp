/*
 * Resolves each channel's cloud id through the store and falls back to the primary entry, then to
 * a fixed image source. GetImageSourceID reports the fallback in its bool, and AffectedChannels
 * uses that as its signal to stop. The document serves as the cache for a complete result.
 */
#include "src/infrastructure/config/channel/affected_channels.h"

#include <optional>

#include "src/logger/logger.h"

namespace vexo::channel {

namespace {

constexpr const char* kFallbackImageSource = "I0";

std::optional<std::string> PrimaryOnDeviceID(const ChannelStore& store) {
  auto all = store.GetAll();
  if (!all) return std::nullopt;
  for (const auto& [id, entry] : *all) {
    if (entry.IsPrimary) return entry.OnDeviceID;
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, bool> GetImageSourceID(const capabilities::Channel& ch, const ChannelStore& store) {
  if (!ch.ID.empty()) {
    if (auto [entry, ok] = store.GetByDMSChannel(ch.ID); ok) return {entry.OnDeviceID, false};
    logger::Warn("could not find channel config for DMS channel ID. Skipping updates.", {logger::String("channelID", ch.ID)});
  } else {
    logger::Warn("channel ID is empty. Updating primary channel only.");
  }
  if (auto primary = PrimaryOnDeviceID(store)) return {*primary, true};
  return {kFallbackImageSource, true};
}

std::vector<std::string> AffectedChannels(capabilities::DeviceCapabilityRequest& doc, const ChannelStore& store) {
  if (!doc.affectedChannels.empty()) return doc.affectedChannels;
  std::vector<std::string> out;
  for (const auto& ch : doc.Channels) {
    auto [source, fellBack] = GetImageSourceID(ch, store);
    out.push_back(std::move(source));
    // Returning here skips the assignment below, so a later call resolves the document again and
    // can succeed once the mapping is filled.
    if (fellBack) return out;
  }
  doc.affectedChannels = out;
  return out;
}

}  // namespace vexo::channel
