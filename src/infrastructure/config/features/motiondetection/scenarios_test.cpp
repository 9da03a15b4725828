/*
 * Drives applyAxisObjectAnalyticsScenarios against a fake camera and checks the configuration left
 * there, the ids kept in the channel stores, the operations received and the metrics counted. A
 * test seeds the fake with a configuration, calls Apply, then takes the operations of that run
 * from ControlOps. The helpers that pick ids, find scenarios by name and build defaults are also
 * called directly.
 */
#include <gtest/gtest.h>

#include "src/infrastructure/config/channel/channel.h"
#include "tests/support/rigs/camera_rig.h"
#include "src/infrastructure/config/features/motiondetection/motiondetection.h"
#include "src/logger/logger.h"

namespace vexo::motiondetection {
namespace {

using fakes::CameraAnalytics;
using nlohmann::json;
using nlohmann::ordered_json;

// Counters keep their value between runs, so a caller reads one before the run and expects that
// value plus one.
double Failures(const std::string& channel, const std::string& type) {
  return rigs::MetricValue("k3k_resource_action_failures_total{device_id=\"not_set\",channel_id=\"" + channel +
                              "\",resource_type=\"axis_object_analytics_scenario\",resource_action=\"apply\",error_type=\"" +
                              type + "\"}");
}
double Successes(const std::string& channel) {
  return rigs::MetricValue("k3k_resource_action_success_total{device_id=\"not_set\",channel_id=\"" + channel +
                              "\",resource_type=\"axis_object_analytics_scenario\"");
}

class Scenarios : public rigs::CameraRig {
 protected:
  void SetUp() override {
    CameraRig::SetUp();
    // Capabilities fetched in an earlier test would otherwise still be held, and the fetch that
    // the first test expects would not happen.
    GetCapabilitiesCacheInstance().reset();
    channel::InitConfigStores(stores_, {"I0", "I1"});
    // Stores are keyed by I0 and I1 while the metrics are labelled with the cloud ids, so the
    // counters read by the tests depend on this mapping.
    channel::SetDMSChannelMapping(stores_,
                                  {{"cloud-0", {"cloud-0", "I0", true}}, {"cloud-1", {"cloud-1", "I1", false}}});
  }
  // Hands out only the operations since the previous call and moves seen_ past them. After a first
  // run of three operations seen_ is 3, so the next call starts at the fourth.
  std::vector<std::string> ControlOps() {
    auto ops = analytics_.Operations();
    std::vector<std::string> out(ops.begin() + seen_, ops.end());
    seen_ = ops.size();
    return out;
  }
  errors::Result<void> Apply() { return applyAxisObjectAnalyticsScenarios(Context::Background(), *req_, stores_); }
  size_t seen_ = 0;
  // This test's stores.
  channel::Stores stores_;
};

// What the camera had is written back as it was, in meaning: every member of
// the configuration, every device with its own members, every scenario; only
// camera devices are switched active and the missing scenarios are appended.
TEST_F(Scenarios, MissingScenariosAreAddedInOneWriteAndNothingIsLost) {
  // The ids leave a gap between 1 and 4, camera 1 starts inactive, and members such as fisheye,
  // range and custom are there to show that they survive the rewrite.
  const json before = json::parse(R"({
    "devices": [{"id": 1, "type": "camera", "isActive": false, "rotation": 180, "fisheye": {"mode": "x"}},
                {"id": 2, "type": "camera", "isActive": true, "rotation": 0},
                {"id": 7, "type": "radar", "isActive": false, "rotation": 0, "range": 30}],
    "scenarios": [{"id": 1, "name": "Their scenario", "type": "fence", "devices": [{"id": 1}], "custom": {"a": [1, 2]}},
                  {"id": 4, "name": "Other", "type": "motion", "devices": [{"id": 2}]}],
    "perspectives": [{"id": 3, "bars": [1]}],
    "metadataOverlay": [{"id": 5, "resolutions": ["1920x1080"], "textSize": "large"}],
    "configurationVersion": "2.3"
  })");
  analytics_.SetConfiguration(before);
  analytics_.SetFilterTypes({"sizePercentage", "somethingNew"});
  ASSERT_TRUE(Apply());
  EXPECT_EQ(ControlOps(), (std::vector<std::string>{"getConfigurationCapabilities", "getConfiguration", "setConfiguration"}));

  json want = before;
  want["devices"][0]["isActive"] = true;
  want["devices"][1]["isActive"] = true;
  const json triggers = json::parse(
      R"([{"type":"includeArea","vertices":[[-0.97,-0.97],[-0.97,0.97],[0.97,0.97],[0.97,-0.97]]}])");
  // The largest id is 4, so the new scenarios get 5 and 6, not the free 2. The metadataOverlay
  // value is the id of the existing overlay; it merely equals the first scenario's id and stays 5
  // in the second.
  want["scenarios"].push_back({{"id", 5}, {"name", "Velmora Motion"}, {"type", "motion"}, {"devices", {{{"id", 1}}}},
                               {"filters", {{{"type", "sizePercentage"}, {"width", 3}, {"height", 3}}}},
                               {"objectClassifications", json::array()}, {"triggers", triggers}, {"metadataOverlay", 5}});
  want["scenarios"].push_back({{"id", 6}, {"name", "Velmora Motion2"}, {"type", "motion"}, {"devices", {{{"id", 2}}}},
                               {"filters", {{{"type", "sizePercentage"}, {"width", 3}, {"height", 3}}}},
                               {"objectClassifications", json::array()}, {"triggers", triggers}, {"metadataOverlay", 5}});
  EXPECT_EQ(analytics_.Configuration(), want) << analytics_.Configuration().dump(1);

  EXPECT_EQ(stores_.analytics->Get("I0").first,
            (channel::AxisObjectAnalyticsConfig{"Velmora Motion", "5", "Velmora Motion Detection", "1"}));
  EXPECT_EQ(stores_.analytics->Get("I1").first.MotionScenarioID, "6");
  EXPECT_EQ(stores_.analytics->Get("I1").first.DeviceID, "2");

  // Found by name from now on: one read per run, no write, no capabilities.
  const double ok = Successes("cloud-1");
  ASSERT_TRUE(Apply());
  EXPECT_EQ(ControlOps(), (std::vector<std::string>{"getConfiguration"}));
  EXPECT_EQ(Successes("cloud-1"), ok + 1);
}

// The next id is one above the largest numeric id, with 0 as the floor: 7, "b" and 2 give 8, while
// -3 gives 1 rather than -2. Text and missing ids are ignored.
TEST_F(Scenarios, NewIDsFollowTheLargestNumericID) {
  struct Case {
    std::string name, scenarios;
    int64_t next;
  } cases[] = {{"none", "[]", 1},
               {"1 and 4", R"([{"id":1},{"id":4}])", 5},
               {"text id only", R"([{"id":"a"}])", 1},
               {"text beside numbers", R"([{"id":7},{"id":"b"},{"id":2}])", 8},
               {"missing id", R"([{"name":"x"},{"id":3}])", 4},
               {"negative", R"([{"id":-3}])", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(getNewScenarioId(ordered_json{{"scenarios", ordered_json::parse(c.scenarios)}}), c.next) << c.name;
  }
  // A scenario of the right name whose id is no number does not count.
  const auto data = ordered_json::parse(R"({"scenarios":[{"name":"A","id":"x"},{"name":"A","id":3},{"name":7}]})");
  EXPECT_EQ(findExistingScenario(data, "A"), (std::pair<bool, int64_t>{true, 3}));
  EXPECT_EQ(findExistingScenario(ordered_json::parse(R"({"scenarios":[{"name":"A","id":"x"}]})"), "A"),
            (std::pair<bool, int64_t>{false, 0}));
  // Without overlays and offered filters the scenario says so.
  auto s = generateDefaultVelmoraMotionScenario(ordered_json::object(), {}, 2, "N", 1);
  EXPECT_TRUE(s["metadataOverlay"].is_null());
  EXPECT_EQ(s["filters"], ordered_json::array());
  auto all = generateDefaultVelmoraMotionScenario(
      ordered_json::object(), {{"distanceSwayingObject", "timeShortLivedLimit"}}, 2, "N", 1);
  // Comparing the dumped text pins the member order as well as the values.
  EXPECT_EQ(all["filters"].dump(), R"([{"distance":5,"type":"distanceSwayingObject"},{"time":1,"type":"timeShortLivedLimit"}])");
}

// Each case breaks one camera operation and expects the matching error text and failure label,
// with store and camera left alone. The seed has no scenarios, so a run has to go on to the write.
TEST_F(Scenarios, FailuresChangeNeitherCameraNorStore) {
  analytics_.SetConfiguration(json::parse(
      R"({"devices":[{"id":1,"type":"camera","isActive":true,"rotation":0},{"id":2,"type":"camera","isActive":true,"rotation":0}]})"));
  const fakes::Answer down = fakes::Answer::Text("down", 500);
  const fakes::Answer refused = fakes::Answer::Json(R"({"apiVersion":"1.0","error":{"code":"2004","message":"bad"}})");
  struct Case {
    std::string name, op;
    fakes::Answer answer;
    std::string error, label;
    // A failure before the write belongs to no channel and is counted once with an empty label; a
    // failed write is counted for both channels.
    std::vector<std::string> channels;  // labels of the failure counted
  };
  // The capabilities case has to come first: the next case's run fetches them successfully before
  // its read fails, and from then on they come from the cache, so a failure there would not be
  // met.
  const std::vector<Case> cases = {
      {"capabilities", CameraAnalytics::kCapabilities, down,
       "failed to retrieve AOA config capabilities: failed to get AxisObjectAnalytics configuration capabilities 500 : down",
       "get_capabilities", {""}},
      {"read", CameraAnalytics::kGetConfiguration, down, "failed to get AxisObjectAnalytics configuration 500 : down",
       "get_axis_object_analytics_config", {""}},
      {"write refused", CameraAnalytics::kSetConfiguration, refused,
       "got an error trying apply Axis Object Analytics config: code: 2004, message: bad",
       "path_axis_object_analytics_config", {"cloud-0", "cloud-1"}},
      {"write 500", CameraAnalytics::kSetConfiguration, down, "got an error trying apply Axis Object Analytics config: 500 : down",
       "path_axis_object_analytics_config", {"cloud-0", "cloud-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> before;
    for (const auto& ch : c.channels) before.push_back(Failures(ch, c.label));
    analytics_.FailWith(c.op, c.answer);
    auto r = Apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    for (size_t i = 0; i < c.channels.size(); ++i) EXPECT_EQ(Failures(c.channels[i], c.label), before[i] + 1) << c.channels[i];
    EXPECT_EQ(stores_.analytics->Get("I0").first.MotionScenarioID, "");
    EXPECT_FALSE(analytics_.Configuration().contains("scenarios"));
    // Left in place, a broken read would stop the later cases before their write.
    analytics_.ClearFailure(c.op);
  }
  // A failed capabilities fetch is asked again; then it is kept.
  ControlOps();
  // The call above drops the cases' operations. The first run here still has scenarios to add and
  // takes the capabilities from the cache; the second finds its scenarios by name.
  ASSERT_TRUE(Apply());
  ASSERT_TRUE(Apply());
  auto ops = ControlOps();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "getConfigurationCapabilities"), 0) << "cached by the last case's run";

  // An empty store asks nothing.
  stores_.analytics->Set({});
  const double empty = Failures("", "no_channels");
  auto r = Apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no channels found in AxisObjectAnalyticsConfigStore");
  EXPECT_TRUE(ControlOps().empty());
  EXPECT_EQ(Failures("", "no_channels"), empty + 1);
}

TEST_F(Scenarios, ChannelsWithoutCameraDeviceAreSkipped) {
  channel::InitConfigStores(stores_, {"I0", "I3"});
  // The scenario for I0 already exists with id 2, and device 4 is a radar, so I3 has no camera
  // device to use.
  analytics_.SetConfiguration(json::parse(R"({"devices":[{"id":1,"type":"camera"},{"id":4,"type":"radar"}],
    "scenarios":[{"id":2,"name":"Velmora Motion","type":"motion"}]})"));
  logger::Capture cap;
  ASSERT_TRUE(Apply());
  EXPECT_NE(cap.Text().find("no device ID found for channel, skipping"), std::string::npos);
  EXPECT_EQ(stores_.analytics->Get("I0").first.MotionScenarioID, "2");
  EXPECT_EQ(stores_.analytics->Get("I3").first.DeviceID, "");
  // The last operation is the read: nothing was written, neither for the skipped channel nor for
  // I0, whose scenario was found.
  EXPECT_EQ(analytics_.Operations().back(), "getConfiguration");
}

}  // namespace
}  // namespace vexo::motiondetection
