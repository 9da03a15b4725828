/*
 * Tests the retention warning from its inputs to its exact texts. A fixture stands in for a
 * settings write: it reads the card size and the profiles from fakes, then hands both, with the
 * recording configurations and device capabilities, to CalculateCapsWarnings. Table rows cover the
 * arithmetic and the refused numbers; separate tests cover skipped profiles, failing sources and
 * the conversion of the store.
 */
#include "src/models/axis_capabilities/warnings.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/logger/logger.h"
#include "tests/support/rigs/fake_camera_config.h"
#include "tests/support/rigs/null_requester.h"

namespace vexo::axis_capabilities {
namespace {

using capabilities::UserWarnings;

// The card's size and the recording configurations, as the manager's options
// hand them to a write.
struct FakeSources {
  errors::Result<int64_t> SDTotalSize(const Context&, devicerequester::Requester&) {
    if (fail) return errors::Fail(errors::Error::New("no disk"));
    return total;
  }
  std::vector<RecordingProfileUse> RecordingConfigs() { return configs; }
  // 600 GB, chosen so that at 2000 kbit/s (21.6 GB a day) 27 days fit and 30 do not.
  int64_t total = 600'000'000'000;
  bool fail = false;
  std::vector<RecordingProfileUse> configs;
};

// What a settings write hands the warning: the card's size and the stream
// profiles as it read them, the recording configurations and the device part of
// the caches.
struct DeviceDoc {
  void SetRetention(std::string v) {
    // Until this is called the capability is absent from the map, which is how the tests get the
    // missing retention case.
    doc.Device["device_recording_retention"] = {false, "", std::move(v), capabilities::TypeIntRange, nullptr};
  }
  capabilities::DeviceCapabilityRequest doc;
};

// Holds everything one call needs, so a test sets only what it cares about. Profile() appends to
// the configurations, so reusing a fixture across table rows would carry earlier rows along.
struct WarningsFixture {
  rigs::NullRequester req;
  DeviceDoc manager;
  rigs::FakeCameraConfig camera;
  FakeSources sources;

  errors::Result<UserWarnings> Run() {
    // Both sources are read before the calculation starts, so a failure in either travels in as a
    // value and the function under test decides which one is reported.
    auto total = sources.SDTotalSize(Context::Background(), req);
    auto profiles = camera.GetProfileInfo(Context::Background(), req);
    // The pointer refers to the local result and is valid for this call only. Null stands for a
    // failed listing, and only then does the error argument matter.
    return CalculateCapsWarnings(total, profiles ? &*profiles : nullptr, profiles ? errors::Error{} : profiles.error(),
                                 sources.RecordingConfigs(), manager.doc.Device);
  }
  // Registers the profile with the camera and adds a recording configuration that uses it, so the
  // two names match. With exists false the camera still lists the profile but flags it as absent.
  void Profile(const std::string& name, std::string params, bool exists = true) {
    camera.profiles[name] = {exists, "", std::move(params)};
    sources.configs.push_back({name, nlohmann::ordered_json{{"recording_profile_name", name}}});
  }
};

TEST(CapsWarnings, RetentionAgainstCardSize) {
  struct Case {
    const char* retention;
    const char* params;
    int64_t total;
    std::string warning;  // "" for none
  };
  // The first row needs 648000000000 bytes and exceeds the card; 27 days need 583200000000 and
  // fit. At 8 kbit/s a day takes 1000 × 86400 = 86400000 bytes, which sets the boundary pair. The
  // largest retention overflows in the last product, the largest bit rate already in the first. A
  // retention of -3 gives a negative need, below the card's size.
  const Case cases[] = {
      {"30", "resolution=1920x1080&videoabrtargetbitrate=2000", 600'000'000'000,
       "retention space exceeded. total size 600000000000, retention: 30"},
      {"27", "videoabrtargetbitrate=2000&fps=15", 600'000'000'000, ""},
      // exactly the card's size counts as exceeded
      {"1", "videoabrtargetbitrate=8", 86'400'000, "retention space exceeded. total size 86400000, retention: 1"},
      {"1", "videoabrtargetbitrate=8", 86'400'001, ""},
      {"5", "videoabrtargetbitrate=1", 0, "retention space exceeded. total size 0, retention: 5"},
      // products beyond 64 bits count as exceeded instead of wrapping around
      {"9223372036854775807", "videoabrtargetbitrate=2000", 600'000'000'000,
       "retention space exceeded. total size 600000000000, retention: 9223372036854775807"},
      {"1", "videoabrtargetbitrate=9223372036854775807", 600'000'000'000,
       "retention space exceeded. total size 600000000000, retention: 1"},
      {"-3", "videoabrtargetbitrate=2000", 600'000'000'000, ""},
  };
  for (const auto& c : cases) {
    WarningsFixture f;
    f.manager.SetRetention(c.retention);
    f.sources.total = c.total;
    f.Profile("vexo_rec", c.params);
    auto w = f.Run();
    ASSERT_TRUE(w) << w.error().What();
    if (c.warning.empty()) {
      EXPECT_TRUE(w->empty()) << c.retention << " " << c.params;
    } else {
      EXPECT_EQ(*w, (UserWarnings{{"retention_space_exceeded", c.warning}})) << c.retention << " " << c.params;
    }
  }
}

// Covers both ways a profile can be absent: listed with its flag off, and not listed at all.
// Neither fails the call.
TEST(CapsWarnings, MissingProfilesAreSkipped) {
  WarningsFixture f;
  f.manager.SetRetention("30");
  f.Profile("gone", "videoabrtargetbitrate=2000", false);
  f.sources.configs.push_back({"unknown", nlohmann::ordered_json{{"recording_profile_name", "unknown"}}});
  // Has to exist before Run so that the warning lines land in it.
  logger::Capture capture;
  auto w = f.Run();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->empty());
  // The lines follow the order in which the configurations were added, and each carries the whole
  // record.
  EXPECT_EQ(capture.Text(),
            "WARN\tstream profile not found for recording config\t{\"profileName\": \"gone\", \"recordingConfig\": "
            "{\"recording_profile_name\": \"gone\"}}\n"
            "WARN\tstream profile not found for recording config\t{\"profileName\": \"unknown\", \"recordingConfig\": "
            "{\"recording_profile_name\": \"unknown\"}}\n");
}

TEST(CapsWarnings, Failures) {
  {
    WarningsFixture f;
    // No retention is set either, yet the card's error is the one reported, which pins the order
    // of the checks.
    f.sources.fail = true;
    EXPECT_EQ(f.Run().error().What(), "could not get disk info. got error: no disk");
  }
  {
    WarningsFixture f;
    f.camera.fail = true;
    f.manager.SetRetention("30");
    auto r = f.Run();
    ASSERT_FALSE(r);
    // The listing error must stay recognisable as itself, not just as similar text.
    EXPECT_TRUE(r.error().Is(f.camera.profileError));
  }
  struct Case {
    std::optional<std::string> retention;
    std::string params;
    std::string error;
  };
  // The first three rows break the retention, the last two the bit rate. A missing value reads as
  // an empty string in both places, hence the same text.
  const Case cases[] = {
      {std::nullopt, "videoabrtargetbitrate=1", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"30 days", "videoabrtargetbitrate=1", "strconv.Atoi: parsing \"30 days\": invalid syntax"},
      {"99999999999999999999", "videoabrtargetbitrate=1",
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"30", "fps=15", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"30", "videoabrtargetbitrate=2k", "strconv.Atoi: parsing \"2k\": invalid syntax"},
  };
  for (const auto& c : cases) {
    WarningsFixture f;
    if (c.retention) f.manager.SetRetention(*c.retention);
    f.Profile("p", c.params);
    auto r = f.Run();
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().What(), c.error);
  }
  // An invalid percent escape makes the query itself unparsable, so the failure comes before the
  // bit rate is looked up. Only the refusal is checked, not its wording.
  WarningsFixture bad;
  bad.manager.SetRetention("30");
  bad.Profile("p", "videoabrtargetbitrate=%zz");
  EXPECT_FALSE(bad.Run());
}

TEST(CapsWarnings, RecordingConfigsOfTheStore) {
  EXPECT_TRUE(RecordingProfileUses(nullptr).empty());
  // A new store that was never filled must give an empty list, just like a null one.
  auto store = std::make_shared<channel::RecordingStore>();
  EXPECT_TRUE(RecordingProfileUses(store.get()).empty());
  store->Set({{"I0", {"vexo_rec_1", "rule", "7", "8", 1}}});
  auto configs = RecordingProfileUses(store.get());
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].RecordingProfileName, "vexo_rec_1");
  // The record is the configuration's JSON form, so its keys are the serialised names.
  EXPECT_EQ(configs[0].Record["camera_id"], 1);
}

}  // namespace
}  // namespace vexo::axis_capabilities
