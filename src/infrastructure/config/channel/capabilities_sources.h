// The channel and recording configuration stores as the capability document's
// channel resolution and retention warning read them.
#pragma once

#include <functional>
#include <memory>

#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/capabilities/capabilities.h"

namespace vexo::channel {

// Resolves cloud channel ids through a channel store's mapping and finds its
// primary entry in a snapshot copy.
class StoreDirectory : public capabilities::ChannelDirectory {
 public:
  explicit StoreDirectory(const ChannelStore& store) : store_(store) {}
  std::optional<std::string> OnDeviceIDOfDMSChannel(const std::string& dmsChannelID) const override;
  std::optional<std::string> PrimaryOnDeviceID() const override;

 private:
  const ChannelStore& store_;
};

// The recording configurations of a store and the SD card's size from the given
// reader (the SD-card figures of the camera).
class StoreWarningSources : public capabilities::WarningSources {
 public:
  using SDTotalFunc = std::function<errors::Result<int64_t>(const Context&, devicerequester::Requester&)>;
  StoreWarningSources(SDTotalFunc sdTotal, std::shared_ptr<const RecordingStore> store)
      : sdTotal_(std::move(sdTotal)), store_(std::move(store)) {}
  errors::Result<int64_t> SDTotalSize(const Context& ctx, devicerequester::Requester& req) override;
  std::vector<capabilities::RecordingProfileUse> RecordingConfigs() override;

 private:
  SDTotalFunc sdTotal_;
  std::shared_ptr<const RecordingStore> store_;
};

}  // namespace vexo::channel
