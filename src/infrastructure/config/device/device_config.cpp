#include "src/infrastructure/config/device/device_config.h"

#include "lib/platform/format/format.h"

namespace vexo::device {

namespace {

// The camera-side set-ups are not part of this build yet; callers get a plain
// error and log it, as they do for any failed set-up step.
errors::Result<void> NotImplemented(const char* op) {
  return errors::Fail(errors::Error::New(Sprintf("%s: not implemented", op)));
}

}  // namespace

std::string deviceConfig::DefaultProfileParameters() const {
  std::string p = Sprintf(
      "resolution=%v&fps=%v&compression=%v&videokeyframeinterval=%v&videocodec=%v&videobitratemode=abr"
      "&videoabrtargetbitrate=%v&videoabrretentiontime=7&videoabrmaxbitrate=%v&overlays=all",
      resolution, fps, compression, fps, codec, targetBitRate, maxBitRate);
  if (!zipStreamStrength.empty() && zipStreamStrength != "off") p += Sprintf("&videozstrength=%v", zipStreamStrength);
  return p;
}

errors::Result<void> deviceConfig::ApplyAxisObjectAnalyticsScenarios(const Context&, devicerequester::Requester&) {
  return NotImplemented("ApplyAxisObjectAnalyticsScenarios");
}
errors::Result<void> deviceConfig::ApplyDefaultRecordingSplit(const Context&, devicerequester::Requester&) {
  return NotImplemented("ApplyDefaultRecordingSplit");
}
errors::Result<void> deviceConfig::ApplyMotionDetectionRules(const Context&, devicerequester::Requester&,
                                                             const cameraconfig::ActionRules&) {
  return NotImplemented("ApplyMotionDetectionRules");
}
errors::Result<void> deviceConfig::EnsureDefaultRecordingProfile(const Context&, devicerequester::Requester&) {
  return NotImplemented("EnsureDefaultRecordingProfile");
}
errors::Result<void> deviceConfig::EnsureRecordingRule(const Context&, devicerequester::Requester&,
                                                       const cameraconfig::ActionRules&) {
  return NotImplemented("EnsureRecordingRule");
}
errors::Result<cameraconfig::Profiles> deviceConfig::GetProfileInfo(const Context&, devicerequester::Requester&) {
  return errors::Fail(errors::Error::New("GetProfileInfo: not implemented"));
}

std::shared_ptr<deviceConfig> DefaultRecordingProfile() { return std::make_shared<deviceConfig>(); }

}  // namespace vexo::device
