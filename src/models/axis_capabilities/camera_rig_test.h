// What the capability tests share: the camera double with its parameter and
// optics routes, a camera requester with Digest credentials, a default
// configuration that lists fixed stream profiles, and an API list.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/infrastructure/apidiscovery/apidiscovery.h"
#include "src/models/axis_capabilities/device_link.h"
#include "src/models/axis_capabilities/read_data.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/camera_params.h"
#include "tests/fakes/camera_streams.h"
#include "tests/support/rigs/camera_requester.h"
#include "tests/support/rigs/fake_camera_config.h"

namespace vexo::axis_capabilities::testing {

inline constexpr const char* kUser = "root";
inline constexpr const char* kPassword = "rig-pass-1";

// Each id given becomes one API entry with version "1.0", kept in the order of the list. Lookup is
// a linear scan in which the first match wins, and an id that is not listed gives nullopt.
class FakeDiscovery : public apidiscovery::Discovery {
 public:
  explicit FakeDiscovery(std::vector<std::string> ids) {
    for (auto& id : ids) apis_.push_back({id, "1.0", id, ""});
  }
  const std::vector<apidiscovery::DiscoveredAPI>& AllAPIs() const override { return apis_; }
  std::optional<apidiscovery::DiscoveredAPI> GetAPI(const std::string& id) const override {
    for (const auto& a : apis_)
      if (a.ID == id) return a;
    return std::nullopt;
  }
  bool HasAPI(const std::string& id) const override { return GetAPI(id).has_value(); }

 private:
  std::vector<apidiscovery::DiscoveredAPI> apis_;
};

using FakeCameraConfig = rigs::FakeCameraConfig;

class CameraRig : public ::testing::Test {
 protected:
  void SetUp() override { StartRig(2); }

  // The camera has to be running before the rest is built: the parameter and stream fakes take a
  // reference to it, and the requester needs its URL. A failed ASSERT_ returns from this function
  // only, not from the calling test.
  void StartRig(int sources) {
    camera_ = std::make_unique<fakes::CameraDouble>();
    ASSERT_TRUE(camera_->Start());
    camera_->AddDigestUser(kUser, kPassword);
    params_ = std::make_unique<fakes::CameraParams>(*camera_, sources);
    streams_ = std::make_unique<fakes::CameraStreams>(*camera_);
    for (int i = 0; i < sources; ++i) {
      // Source 0 gets "DefaultProfile" and source 1 "DefaultProfile-2": the suffix is the source's
      // index plus one.
      std::string name = i == 0 ? "DefaultProfile" : "DefaultProfile-" + std::to_string(i + 1);
      // Read, extend and set again, so the profiles of earlier sources and those the fake started
      // with stay in the list.
      auto all = streams_->Profiles();
      all.push_back({name, "recording profile",
                     "videocodec=h264&fps=10&resolution=1920x1080&compression=30&videoabrtargetbitrate=2000"});
      streams_->SetProfiles(all);
      streams_->SetGains(i, {{0, 0}, {1, 6}, {2, 12}, {3, 48}}, 2);
      streams_->SetShutters(i, {{0, "1/30"}, {1, "1/15"}, {2, "1/8"}}, 1);
    }
    // Evaluated at each call, so a test that changes the stream fake's profiles later sees them
    // here. The captured pointer is not owning: streams_ must still be alive when this is called.
    config_->live = [streams = streams_.get()] {
      cameraconfig::Profiles out;
      for (const auto& p : streams->Profiles()) out[p.name] = {true, p.description, p.parameters};
      return out;
    };
    req_ = rigs::CameraRequester(camera_->URL(), {.user = kUser, .password = kPassword});
    ASSERT_TRUE(req_);
  }

  ReadData NewReadData() {
    ReadData rd;
    rd.req = req_;
    rd.recordingConfigs = recordingConfigs_;
    return rd;
  }
  WriteData NewWriteData() { return WriteData{Context{}, req_, config_, recordingConfigs_}; }

  // The declaration order matters: members are destroyed in reverse, so the stream and parameter
  // fakes go before the camera they refer to.
  std::unique_ptr<fakes::CameraDouble> camera_;
  std::unique_ptr<fakes::CameraParams> params_;
  std::unique_ptr<fakes::CameraStreams> streams_;
  std::shared_ptr<requester::Requester> req_;
  std::shared_ptr<FakeCameraConfig> config_ = std::make_shared<FakeCameraConfig>();
  // The camera's web server ports as this test's device link sees them: closed.
  std::shared_ptr<WebServerProbes> closedPorts_ =
      std::make_shared<WebServerProbes>(WebServerProbes::Options{.probe = [](const std::string&) { return false; }});
  // The channels' stores this test's providers and manager see, and the
  // recording configurations among them.
  channel::Stores stores_;
  // Initialised from stores_, which therefore has to be declared above it.
  std::shared_ptr<channel::RecordingStore> recordingConfigs_ = stores_.recordings;
};

}  // namespace vexo::axis_capabilities::testing
