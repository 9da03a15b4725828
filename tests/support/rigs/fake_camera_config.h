// A camera configuration for tests of the code that is handed one: the apply and
// ensure steps succeed without calling the camera, and the stream profiles come
// from a fixed list or, when `live` is set, from it (e.g. a stream-profile double).
// Counts its listings; `fail` makes the listing fail with `profileError`.
#pragma once

#include <functional>
#include <mutex>

#include "src/interface/cameraconfig/cameraconfig.h"

namespace vexo::rigs {

class FakeCameraConfig : public cameraconfig::Config {
 public:
  FakeCameraConfig() = default;
  explicit FakeCameraConfig(cameraconfig::Profiles p) : profiles(std::move(p)) {}

  errors::Result<void> ApplyAxisObjectAnalyticsScenarios(const Context&, devicerequester::Requester&) override {
    return errors::Ok();
  }
  errors::Result<void> ApplyDefaultRecordingSplit(const Context&, devicerequester::Requester&) override {
    return errors::Ok();
  }
  errors::Result<void> ApplyMotionDetectionRules(const Context&, devicerequester::Requester&,
                                                 const cameraconfig::ActionRules&) override {
    return errors::Ok();
  }
  std::string DefaultProfileParameters() const override { return ""; }
  errors::Result<void> EnsureDefaultRecordingProfile(const Context&, devicerequester::Requester&) override {
    return errors::Ok();
  }
  errors::Result<void> EnsureRecordingRule(const Context&, devicerequester::Requester&,
                                           const cameraconfig::ActionRules&) override {
    return errors::Ok();
  }
  errors::Result<cameraconfig::Profiles> GetProfileInfo(const Context&, devicerequester::Requester&) override {
    std::lock_guard lk(mu);
    ++listings;
    if (fail) return errors::Fail(profileError);
    return live ? live() : profiles;
  }

  std::mutex mu;  // guards listings and fail against the listing
  int listings = 0;
  bool fail = false;
  errors::Error profileError = errors::Error::New("stream profiles unavailable");
  cameraconfig::Profiles profiles;
  std::function<cameraconfig::Profiles()> live;
};

}  // namespace vexo::rigs
