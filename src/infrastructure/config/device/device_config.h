// The agent's default recording configuration: the stream profile each channel
// records with, the split duration, and the set-ups that put them on the camera.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/cameraconfig/cameraconfig.h"

namespace vexo::device {

class deviceConfig : public cameraconfig::Config {
 public:
  std::string resolution = "1920x1080";
  int64_t fps = 10;
  std::string codec = "h264";
  int64_t targetBitRate = 2000;  // kbit/s
  int64_t maxBitRate = 5000;     // kbit/s
  int64_t compression = 30;
  std::string zipStreamStrength = "off";
  int64_t recordingSplit = 10;  // minutes
  int64_t index = 0;
  // Where the camera's motion rules send their notifications (the local video manager).
  std::string motionHost = "0.0.0.0";
  std::string motionPort = "8098";
  // The channels' stores: the recording profiles and rules, read by the set-ups,
  // which store the rule ids they find or create, and the channels' motion
  // detection, which the scenario and rule set-ups read and update.
  channel::Stores stores;

  errors::Result<void> ApplyAxisObjectAnalyticsScenarios(const Context& ctx, devicerequester::Requester& req) override;
  errors::Result<void> ApplyDefaultRecordingSplit(const Context& ctx, devicerequester::Requester& req) override;
  errors::Result<void> ApplyMotionDetectionRules(const Context& ctx, devicerequester::Requester& req,
                                                 const cameraconfig::ActionRules& rules) override;
  std::string DefaultProfileParameters() const override;
  errors::Result<void> EnsureDefaultRecordingProfile(const Context& ctx, devicerequester::Requester& req) override;
  errors::Result<void> EnsureRecordingRule(const Context& ctx, devicerequester::Requester& req,
                                           const cameraconfig::ActionRules& rules) override;
  errors::Result<cameraconfig::Profiles> GetProfileInfo(const Context& ctx, devicerequester::Requester& req) override;
};

// A new default recording configuration over the channels' stores.
std::shared_ptr<deviceConfig> DefaultRecordingProfile(channel::Stores stores);

}  // namespace vexo::device
