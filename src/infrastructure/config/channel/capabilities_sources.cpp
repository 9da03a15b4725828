/*
 * Adapts the channel and recording stores to the interfaces the capability document reads through.
 * StoreDirectory gives nullopt when nothing matches and leaves the choice of a fallback to its
 * caller.
 */
#include "src/infrastructure/config/channel/capabilities_sources.h"

namespace vexo::channel {

std::optional<std::string> StoreDirectory::OnDeviceIDOfDMSChannel(const std::string& dmsChannelID) const {
  auto [entry, ok] = store_.GetByDMSChannel(dmsChannelID);
  if (!ok) return std::nullopt;
  return entry.OnDeviceID;
}

std::optional<std::string> StoreDirectory::PrimaryOnDeviceID() const {
  auto all = store_.GetAll();
  if (!all) return std::nullopt;
  for (const auto& [id, entry] : *all) {
    if (entry.IsPrimary) return entry.OnDeviceID;
  }
  return std::nullopt;
}

errors::Result<int64_t> StoreWarningSources::SDTotalSize(const Context& ctx, devicerequester::Requester& req) {
  return sdTotal_(ctx, req);
}

std::vector<capabilities::RecordingProfileUse> StoreWarningSources::RecordingConfigs() {
  std::vector<capabilities::RecordingProfileUse> out;
  auto all = store_->GetAll();
  // A store that was never filled gives the same empty list as one filled with no entries.
  if (!all) return out;
  for (const auto& [id, rc] : *all) {
    nlohmann::ordered_json record;
    // The name is handed over beside the record, which carries it again under
    // "recording_profile_name".
    to_json(record, rc);
    out.push_back({rc.RecordingProfileName, std::move(record)});
  }
  return out;
}

}  // namespace vexo::channel
