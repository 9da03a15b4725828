/*
 * Drives the scene-description enabler against a simulated camera and checks the operations it
 * sends, the exact request bodies and the error texts. The fixture holds one enabler at a time,
 * and its memory of having succeeded is what both tests turn on. The first test replaces the
 * enabler for each case and calls it twice to show that success silences it. The second keeps one
 * enabler through all failures, shows that each is followed by a new attempt, and ends with a
 * success.
 */
#include "src/infrastructure/config/features/analyticsmetadata/analyticsmetadata.h"

#include <gtest/gtest.h>

#include "tests/support/rigs/camera_rig.h"
#include "src/logger/logger.h"

namespace vexo::analyticsmetadata {
namespace {

using fakes::CameraAnalytics;

class SceneDescription : public rigs::CameraRig {
 protected:
  // A new enabler, which has found nothing enabled yet.
  void Forget() { enabler_.emplace(); }
  errors::Result<void> Enable() { return enabler_->EnableSceneDescriptionIfNeeded(Context::Background(), *req_); }
  // Held in an optional because the atomic flag makes the enabler impossible to copy or assign;
  // emplace destroys the old one and builds a new one in its place.
  std::optional<SceneDescriptionEnabler> enabler_{std::in_place};
  const std::string kName = kSceneDescriptionProducer;
};

// The list of expected operations covers both calls to Enable, so the second call must add
// nothing.
TEST_F(SceneDescription, EnabledOnceThenNothingMoreIsAsked) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, bool>> channels;
    std::vector<std::string> ops;  // of the first call
  };
  const std::vector<Case> cases = {
      {"all on", {{1, true}, {2, true}}, {"listProducers"}},
      {"one off", {{1, true}, {2, false}}, {"listProducers", "setEnabledProducers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new enabler the second case would find the flag set by the first and send no
    // request at all.
    Forget();
    // "Other" comes first and has a channel off, so the enabler must pick its producer by name and
    // leave the other one alone.
    analytics_.SetProducers({{"Other", "", {{1, false}}}, {kName, "Scene", c.channels}});
    // Cleared for each case, so the bodies checked after the loop are those of the last one, where
    // a channel was off.
    cam_.Log().Clear();
    // The camera's record of operations runs on across cases; the slice after this count belongs
    // to the current one.
    const size_t before = analytics_.Operations().size();
    ASSERT_TRUE(Enable());
    ASSERT_TRUE(Enable());
    auto ops = analytics_.Operations();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + before, ops.end()), c.ops);
    EXPECT_EQ(analytics_.Producers()[1].channels, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}}));
    EXPECT_EQ(analytics_.Producers()[0].channels[0].second, false);
  }
  // The set request names every channel, enabled, in the listed order.
  std::vector<fakes::RecordedRequest> log;
  for (auto& r : cam_.Log().Find("POST", "/axis-cgi/analyticsmetadataconfig.cgi")) {
    // Leaves out attempts refused for missing authentication, so that the list and the set request
    // remain.
    if (r.status != 401) log.push_back(r);
  }
  // Stops the test on a wrong count, since front() and back() below need entries to look at.
  ASSERT_EQ(log.size(), 2u);
  // Channel 1 was already on and is still named, next to channel 2.
  EXPECT_EQ(log.back().body,
            "{\"apiVersion\":\"1.0\",\"context\":\"set-enabled-producers\",\"method\":\"setEnabledProducers\","
            "\"params\":{\"producers\":[{\"name\":\"AnalyticsSceneDescription\",\"videochannels\":"
            "[{\"channel\":1,\"enabled\":true},{\"channel\":2,\"enabled\":true}]}]}}\n");
  EXPECT_EQ(log.front().body,
            "{\"apiVersion\":\"1.0\",\"context\":\"list-analytics-producers\",\"method\":\"listProducers\",\"params\":{}}\n");
}

// Covers failures in the list answer, in the plan and in the set answer, with the prefix that
// tells the stage.
TEST_F(SceneDescription, FailuresAreAskedAgainNextTime) {
  // An answer that decodes properly and carries an error code, so it tests the check of the code
  // and not the one for failed requests.
  const fakes::Answer apiError = fakes::Answer::Json(R"({"apiVersion":"1.0","error":{"code":2101,"message":"busy"}})");
  struct Case {
    std::string name;
    std::vector<CameraAnalytics::Producer> producers;
    // Empty when the camera answers normally and the failure comes from the producers it lists.
    std::string failOp;
    fakes::Answer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no producer", {{"Other", "", {{1, false}}}}, "", {}, "failed to compute enable plan: producer \"AnalyticsSceneDescription\" not found"},
      {"no channels", {{kName, "", {}}}, "", {}, "failed to compute enable plan: no channels found"},
      {"list error code", {{kName, "", {{1, false}}}}, CameraAnalytics::kListProducers, apiError,
       "failed to list analytics producers: listProducers returned error code 2101: busy"},
      {"list 500", {{kName, "", {{1, false}}}}, CameraAnalytics::kListProducers, fakes::Answer::Text("down", 500),
       "failed to list analytics producers: failed to send listProducers request: 500 : down"},
      {"set error code", {{kName, "", {{1, false}}}}, CameraAnalytics::kSetProducers, apiError,
       "failed to enable Analytics Scene Description: setEnabledProducers returned error code 2101: busy"},
      {"channel of the wrong kind", {{kName, "", {{1, false}}}}, CameraAnalytics::kListProducers,
       fakes::Answer::Json(
           R"({"data":{"producers":[{"name":"AnalyticsSceneDescription","videochannels":[{"channel":"1"}]}]}})"),
       "failed to list analytics producers: failed to send listProducers request: decoding json response payload "
       "failed: json: cannot unmarshal string into Go struct field VapixEnvelope.data.producers.videochannels.channel "
       "of type int"},
      {"producer of the wrong kind", {{kName, "", {{1, false}}}}, CameraAnalytics::kListProducers,
       fakes::Answer::Json(R"({"data":{"producers":["AnalyticsSceneDescription"]}})"),
       "failed to list analytics producers: failed to send listProducers request: decoding json response payload "
       "failed: json: cannot unmarshal string into Go struct field VapixEnvelope.data.producers of type "
       "analyticsmetadata.analyticsProducer"},
      {"set error code of the wrong kind", {{kName, "", {{1, false}}}}, CameraAnalytics::kSetProducers,
       fakes::Answer::Json(R"({"error":{"code":"2101"}})"),
       "failed to enable Analytics Scene Description: failed to send setEnabledProducers request: decoding json "
       "response payload failed: json: cannot unmarshal string into Go struct field VapixEnvelope.error.code of type "
       "int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analytics_.SetProducers(c.producers);
    if (!c.failOp.empty()) analytics_.FailWith(c.failOp, c.answer);
    // The same enabler serves all rows. If one failure set its flag, the next call would return
    // success without asking, and the assertion below would stop the test.
    auto r = Enable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    const size_t before = analytics_.Operations().size();
    // The failure is still in force, so the second call fails too; the higher operation count
    // proves that it reached the camera and did not repeat a remembered error.
    EXPECT_FALSE(Enable());
    EXPECT_GT(analytics_.Operations().size(), before) << "asked again";
    if (!c.failOp.empty()) analytics_.ClearFailure(c.failOp);
  }
  // Once the camera answers, the producer is enabled.
  logger::Capture cap;
  // The last row left channel 1 off and its failure has been cleared, so this call lists, enables
  // and succeeds with the enabler that failed in every row.
  ASSERT_TRUE(Enable());
  EXPECT_NE(cap.Text().find("Enabled Analytics Scene Description"), std::string::npos);
  EXPECT_TRUE(analytics_.Producers()[0].channels[0].second);
}

}  // namespace
}  // namespace vexo::analyticsmetadata
