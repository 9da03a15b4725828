/*
 * Checks the per-channel capability providers of channel 0 against a fake camera whose parameters,
 * stream profiles and shutter-gain answers the cases set up by hand. Reads get a ReadData built in
 * the case, writes go through NewWriteData, and the results are then looked up in the fakes: the
 * stored values and the list of operations sent. Simple providers come from the fixture's table,
 * while those that remember something from a read are built fresh in the case. Steps within a case
 * build on each other, since the fakes keep what earlier writes left there.
 */
#include "src/models/axis_capabilities/image_providers.h"

#include <gtest/gtest.h>

#include "src/infrastructure/config/channel/channel.h"
#include "src/models/axis_capabilities/camera_requests.h"
#include "src/models/axis_capabilities/camera_rig_test.h"
#include "src/models/axis_capabilities/providers.h"
#include "src/models/axis_capabilities/shutter_gain.h"

namespace vexo::axis_capabilities {
namespace {

using fakes::ParamDefinition;

// The helpers turn a failed result into text, so one string comparison covers both a value and an
// error. The fakes come from the base rig.
class ChannelProviders : public testing::CameraRig {
 protected:
  // The base has to run first, because the stores filled here for I0 and I1 belong to it.
  void SetUp() override {
    CameraRig::SetUp();
    channel::InitConfigStores(stores_, {"I0", "I1"});
    table_ = getChannelCapabilityProviders(0, false);
  }
  // The recording is filed under "I0", the id of the channel that the table serves. The three
  // fields stay text, so malformed values can be passed in as well.
  ReadData WithRecording(std::string width, std::string height, std::string fps) {
    ReadData rd = NewReadData();
    rd.defaultConfig = config_;
    recordings::Recording r;
    r.Width = std::move(width);
    r.Height = std::move(height);
    r.FrameRate = std::move(fps);
    rd.recordings = std::make_shared<const RecordingMap>(RecordingMap{{"I0", r}});
    return rd;
  }
  // A key that is not in the table makes at() throw, which fails the case instead of calling
  // through a missing provider.
  std::string Current(const std::string& key, const ReadData& rd) {
    auto c = table_.at(key)->Read(rd);
    return c ? c->CurrentValue : "error: " + c.error().What();
  }
  // The whole JSON text is compared, so the order of the allowed values counts too.
  std::string Allowed(const std::string& key, const ReadData& rd) {
    auto c = table_.at(key)->Read(rd);
    return c ? c->AllowedValues.dump() : "error: " + c.error().What();
  }
  // A successful write gives the empty string.
  std::string Write(const std::string& key, const std::string& value) {
    return errors::ErrOf(table_.at(key)->Write(NewWriteData(), value)).What();
  }
  ProviderMap table_;
};

// A frame rate "15:1" reads as "15", while "12:2" stays as it is. A size gets its ratio label when
// it is 16:9 and none at 640x480, and a height that is no number gives an empty resolution, not an
// error.
TEST_F(ChannelProviders, RecordingValuesFromTheNewestRecording) {
  struct Case {
    const char* w;
    const char* h;
    const char* fps;
    const char* resolution;
    const char* frameRate;
  } cases[] = {
      {"1920", "1080", "15:1", "1920x1080 (16:9)", "15"},
      {"1080", "1920", "25", "1920x1080 (16:9)", "25"},  // portrait: larger first
      {"1280", "x", "", "", ""},
      {"640", "480", "12:2", "640x480", "12:2"},
  };
  for (const auto& c : cases) {
    auto rd = WithRecording(c.w, c.h, c.fps);
    EXPECT_EQ(Current("recording_resolution", rd), c.resolution) << c.w << "x" << c.h;
    EXPECT_EQ(Current("recording_fps", rd), c.frameRate) << c.fps;
  }
  // The range does not depend on the recording: one with a rate of 1 still lists 2 to 30, and
  // writing 1 is refused as just below it.
  EXPECT_EQ(Allowed("recording_fps", WithRecording("1", "1", "1")), R"({"min_value":2,"max_value":30})");
  EXPECT_EQ(Write("recording_fps", "1"), "fps value is out of the allowed range: '1' is not in the range [2-30]");
  EXPECT_TRUE(table_.at("recording_fps")->Write(NewWriteData(), "1").error().Is(ErrFPSOutOfRange()));
  // The ratio label belongs to the displayed value only; the profile receives the bare "1280x720".
  ASSERT_EQ(Write("recording_resolution", "1280x720 (16:9)"), "");
  EXPECT_NE(streams_->Profile("DefaultProfile")->parameters.find("resolution=1280x720"), std::string::npos);
}

// The recording passed in plays no part here: its fields are all "1", yet the value follows the
// profile's parameters.
TEST_F(ChannelProviders, CompressionFromTheProfileWithinItsWholeRange) {
  EXPECT_EQ(Current("recording_compression", WithRecording("1", "1", "1")), "30");
  auto profiles = streams_->Profiles();
  profiles[0].parameters = "videocodec=h264&fps=10&resolution=1920x1080";
  streams_->SetProfiles(profiles);
  EXPECT_EQ(Current("recording_compression", WithRecording("1", "1", "1")), "0");  // no "compression" in the profile
  EXPECT_EQ(Allowed("recording_compression", WithRecording("1", "1", "1")), R"({"min_value":0,"max_value":100})");
  // Both ends of the range are accepted. "compression=0" is not contained in "compression=100", so
  // the second pass proves that the first value was replaced.
  for (const char* top : {"100", "0"}) {
    SCOPED_TRACE(top);
    ASSERT_EQ(Write("recording_compression", top), "");
    EXPECT_NE(streams_->Profile("DefaultProfile")->parameters.find(std::string("compression=") + top),
              std::string::npos);
  }
  EXPECT_EQ(Write("recording_compression", "101"), "invalid compression value \"101\": must be in range [0-100]");
}

// Only I0 and I1 have stores, so "I5" has no profile to change. The profiles are listed once to
// find that out, and no update is sent.
TEST_F(ChannelProviders, AChannelWithoutARecordingConfigurationChangesNoProfile) {
  streams_->ClearOperations();
  // The count is compared with its earlier value, so listings made during the set-up do not
  // matter.
  const int listingsBefore = config_->listings;
  EXPECT_EQ(errors::ErrOf(updateStreamProfile(NewWriteData(), {{"fps", "15"}}, "I5")).What(),
            "unable to change profile of channel 'I5', error: profile does not exist");
  EXPECT_EQ(config_->listings, listingsBefore + 1);  // after the listing
  EXPECT_EQ(streams_->Count("streamprofile update"), 0u);
}

// The names appear only when the camera offers exactly the six strengths, in whatever order it
// lists them. With a seventh value, or with one missing, the camera's own words are passed through
// unchanged.
TEST_F(ChannelProviders, ZipstreamStrengths) {
  struct Case {
    std::vector<std::string> camera;
    std::string profileStrength;  // "" leaves it out
    std::string allowed;
    std::string current;
  } cases[] = {
      {{"off", "10", "20", "30", "40", "50"}, "", R"(["Off","Low","Medium","High","Higher","Extreme"])", "Off"},
      {{"50", "40", "30", "20", "10", "off"}, "30", R"(["Extreme","Higher","High","Medium","Low","Off"])", "High"},
      {{"off", "10", "20", "30", "40", "50", "60"}, "", R"(["off","10","20","30","40","50","60"])", "off"},
      {{"off", "10", "20", "30", "40"}, "20", R"(["off","10","20","30","40"])", "20"},
  };
  for (const auto& c : cases) {
    streams_->SetStrengths(c.camera);
    // A strength of "30" gives "fps=10&videozstrength=30". Without one the key is absent, and the
    // current value is then the off entry in the form the list uses.
    std::string params = "fps=10" + (c.profileStrength.empty() ? "" : "&videozstrength=" + c.profileStrength);
    streams_->SetProfiles({{"DefaultProfile", "d", params}});
    ChannelRecordingZipStreamStrengthCapabilityProvider p(0);  // a fresh one asks the camera
    ReadData rd = NewReadData();
    rd.defaultConfig = config_;
    auto cap = p.Read(rd);
    ASSERT_TRUE(cap) << cap.error().What();
    EXPECT_EQ(cap->AllowedValues["values"].dump(), c.allowed);
    EXPECT_EQ(cap->CurrentValue, c.current);
  }
  // This provider has read nothing: NormaliseValue works without a list from the camera. It
  // ignores case, maps "30" to "High" and returns the unknown "25" as given.
  ChannelRecordingZipStreamStrengthCapabilityProvider p(0);
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"high", "High"}, {"HIGH", "High"}, {"30", "High"}, {"25", "25"}}) {
    EXPECT_EQ(p.NormaliseValue(in), out) << in;
  }
}

// One overlay write reaches two places with different words: "All synchronised" becomes "all-sync"
// in the image parameter and "overlays=all" in the stream profile.
TEST_F(ChannelProviders, OverlaysAndRotation) {
  ReadData rd = NewReadData();
  ASSERT_EQ(Current("overlays", rd), "All");
  ASSERT_EQ(Write("overlays", "All synchronised"), "");
  EXPECT_EQ(params_->Value("root.Image.I0.Appearance.Overlays"), "all-sync");
  EXPECT_NE(streams_->Profile("DefaultProfile")->parameters.find("overlays=all"), std::string::npos);
  // The earlier write is cleared away, so the list shows only what the refused value causes. The
  // mapping is checked before anything is sent.
  params_->ClearOperations();
  EXPECT_EQ(Write("overlays", "Bogus"), "[Write] unable to map [bogus] to a stream profile setting");
  EXPECT_TRUE(params_->Operations().empty()) << "nothing is written for an unmapped value";

  EXPECT_EQ(Allowed("rotation", rd), R"({"values":["Auto","0","180"]})");
  // With the automatic rotation parameter set to "yes", the current value is "Auto", ahead of any
  // fixed angle.
  params_->Define("root.Image.I0.Appearance.AutoRotationEnabled", [] {
    ParamDefinition d;
    d.kind = ParamDefinition::Kind::Bool;
    d.value = "yes";
    return d;
  }());
  EXPECT_EQ(Current("rotation", rd), "Auto");
  // Without that parameter "Auto" is no longer offered.
  params_->Remove("root.Image.I0.Appearance.AutoRotationEnabled");
  EXPECT_EQ(Allowed("rotation", rd), R"({"values":["0","180"]})");
  params_->ClearOperations();
  // Values match without regard to case, and "aUtO" is written even though the parameter has just
  // been removed. Each of the two writes sends one update, to a different parameter.
  ASSERT_EQ(Write("rotation", "aUtO"), "");
  ASSERT_EQ(Write("rotation", "180"), "");
  EXPECT_EQ(params_->Operations(), (std::vector<std::string>{"update root.Image.I0.Appearance.AutoRotationEnabled=yes",
                                                             "update root.Image.I0.Appearance.Rotation=180"}));
}

// Order matters in this case: a write needs the list that a read fetched, because the camera is
// sent an internal value rather than decibels or seconds.
TEST_F(ChannelProviders, GainAndShutter) {
  ChannelMaxGainCapabilityProvider gain(0);
  ChannelMaxShutterCapabilityProvider shutter(0);
  EXPECT_EQ(errors::ErrOf(gain.Write(NewWriteData(), "6")).What(),
            "internal error writing max gain, Read() must be called first");
  EXPECT_EQ(errors::ErrOf(shutter.Write(NewWriteData(), "1/8")).What(),
            "internal error writing max shutter, Read() must be called first");
  // The refused writes did not reach the camera.
  EXPECT_EQ(streams_->Count("shuttergain"), 0u);

  auto g = gain.Read(NewReadData());
  ASSERT_TRUE(g) << g.error().What();
  EXPECT_EQ(g->CurrentValue, "12");
  EXPECT_EQ(g->AllowedValues.dump(), R"({"values":["0","6","12","48"]})");
  auto s = shutter.Read(NewReadData());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CurrentValue, "1/15");
  EXPECT_EQ(streams_->Count(R"(shuttergain getShutter {"flags":["approximate"],"property":"max","source":0})"), 1u);

  // Gain is compared as a number: "+6" and "06" both parse to 6, whose internal value is 1. "6dB"
  // does not parse, and 7 parses but is not among 0, 6, 12 and 48.
  struct Case {
    const char* value;
    std::string err;
    int64_t internal;
  } gains[] = {{"+6", "", 1}, {"06", "", 1}, {"0", "", 0}, {"6dB", "error writing max gain: strconv.Atoi: parsing \"6dB\": invalid syntax", 0},
               {"7", "internal value not found for max gain Db 7", 0}};
  for (const auto& c : gains) {
    EXPECT_EQ(errors::ErrOf(gain.Write(NewWriteData(), c.value)).What(), c.err) << c.value;
    if (c.err.empty()) { EXPECT_EQ(streams_->CurrentGain(0), c.internal) << c.value; }
  }
  auto ops = streams_->Operations();
  EXPECT_NE(std::find(ops.begin(), ops.end(), R"(shuttergain setGain {"property":"max","source":0,"value":0})"), ops.end())
      << "an internal value of 0 is sent";
  // Shutter times are compared as text, so a trailing space is enough to miss "1/8".
  EXPECT_EQ(errors::ErrOf(shutter.Write(NewWriteData(), "1/8 ")).What(),
            "internal value not found for max shutter seconds 1/8 ");
  ASSERT_TRUE(shutter.Write(NewWriteData(), "1/8"));
  EXPECT_EQ(streams_->CurrentShutter(0), 2);

  // With the previous capability and the parameter in the list: no request.
  ReadData rd = NewReadData();
  // The parameter holds the internal value, so 3 reads as 48 dB from what the provider already
  // knows.
  rd.cachedCapability = *g;
  rd.parameters = std::make_shared<const ParameterMap>(ParameterMap{{"root.ImageSource.I0.Sensor.MaxGain", "3"}});
  streams_->ClearOperations();
  auto quick = gain.Read(rd);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->CurrentValue, "48");
  EXPECT_EQ(streams_->Count("shuttergain"), 0u);
  // With 9 in the parameter the read goes back to the camera, with a single getGain.
  rd.parameters = std::make_shared<const ParameterMap>(ParameterMap{{"root.ImageSource.I0.Sensor.MaxGain", "9"}});
  ASSERT_TRUE(gain.Read(rd));
  EXPECT_EQ(streams_->Count("shuttergain getGain"), 1u);
}

// Answers of the shutter-gain API that do not decode fail the read with the
// decoder's text, and leave the provider without a list.
TEST_F(ChannelProviders, GainAndShutterAnswersThatDoNotDecode) {
  struct Case {
    const char* answer;
    std::string err;
  } cases[] = {
      {"nope", "error during unmarshal: invalid JSON"},
      {"[1]", "error during unmarshal: json: cannot unmarshal array into Go value of type struct"},
      {R"({"data":[]})", "error during unmarshal: json: cannot unmarshal array into Go struct field data of type struct"},
      {R"({"method":7,"data":{}})",
       "error during unmarshal: json: cannot unmarshal number into Go struct field method of type string"},
      {R"({"data":{"items":{}}})",
       "error during unmarshal: json: cannot unmarshal object into Go struct field items of type []"},
      {R"({"data":{"items":[1]}})",
       "error during unmarshal: json: cannot unmarshal number into Go struct field items of type struct"},
      {R"({"data":{"items":[{"internal":"1","db":6}]}})",
       "error during unmarshal: json: cannot unmarshal string into Go struct field internal of type int"},
      {R"({"data":{"items":[{"internal":1,"db":6.5}]}})",
       "error during unmarshal: json: cannot unmarshal number into Go struct field db of type int"},
  };
  // Each answer gets a new provider, so a list from an earlier pass cannot hide a failed read.
  for (const auto& c : cases) {
    camera_->On("POST", "axis-cgi/shuttergain.cgi", fakes::Answer::Json(c.answer));
    ChannelMaxGainCapabilityProvider gain(0);
    EXPECT_EQ(errors::ErrOf(gain.Read(NewReadData())).What(), c.err) << c.answer;
    // After a failed read the provider still behaves as if it had not been read at all.
    EXPECT_EQ(errors::ErrOf(gain.Write(NewWriteData(), "6")).What(),
              "internal error writing max gain, Read() must be called first")
        << c.answer;
  }
  camera_->On("POST", "axis-cgi/shuttergain.cgi",
              fakes::Answer::Json(R"({"data":{"items":[{"internal":1,"seconds":0.5}]}})"));
  ChannelMaxShutterCapabilityProvider shutter(0);
  EXPECT_EQ(errors::ErrOf(shutter.Read(NewReadData())).What(),
            "error during unmarshal: json: cannot unmarshal number into Go struct field seconds of type string");
  // No "data": an empty list, and the get answer's zero values.
  camera_->On("POST", "axis-cgi/shuttergain.cgi", fakes::Answer::Json(R"({"apiVersion":"2.0"})"));
  // An empty list still counts as read: the write gets past the check for an earlier Read() and
  // fails in the lookup instead.
  ChannelMaxGainCapabilityProvider empty(0);
  auto c = empty.Read(NewReadData());
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->CurrentValue, "0");
  EXPECT_EQ(c->AllowedValues.dump(), R"({"values":null})");
  EXPECT_EQ(errors::ErrOf(empty.Write(NewWriteData(), "0")).What(), "internal value not found for max gain Db 0");
}

}  // namespace
}  // namespace vexo::axis_capabilities
