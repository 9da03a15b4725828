/*
 * Runs the default recording configuration against a simulated camera and checks what it sends,
 * what the camera ends up holding and which rule ids land in the channels' store. The fixture
 * fills the stores with two channels and hands them to fresh configurations, so ids written by a
 * set-up can be read back through the test's own pointer. RunAll performs the split, profile and
 * rule steps in order and turns the request log into readable lines, which the first camera test
 * compares in full. The remaining tests make single operations fail, or empty the store, and check
 * the error text and that the stored ids stay as they were.
 */
#include "src/infrastructure/config/device/device_config.h"

#include <gtest/gtest.h>

#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/device/action/action.h"
#include "tests/support/rigs/camera_rig.h"
#include "src/logger/logger.h"

namespace vexo::device {
namespace {

using fakes::CameraActions;

TEST(DeviceConfig, DefaultProfileParameters) {
  channel::Stores stores;
  auto d = DefaultRecordingProfile(stores);
  // The configuration has to share the caller's stores, not hold copies of their content, because
  // the set-ups write rule ids that others read back.
  EXPECT_EQ(d->stores.recordings, stores.recordings);
  EXPECT_EQ(d->stores.channels, stores.channels);
  EXPECT_EQ(d->stores.analytics, stores.analytics);
  // The key frame interval follows the frame rate: fps 10 gives videokeyframeinterval=10, and fps
  // 25 further down gives 25. With the strength at "off" the videozstrength parameter is left out
  // altogether.
  EXPECT_EQ(d->DefaultProfileParameters(),
            "resolution=1920x1080&fps=10&compression=30&videokeyframeinterval=10&videocodec=h264"
            "&videobitratemode=abr&videoabrtargetbitrate=2000&videoabrretentiontime=7&videoabrmaxbitrate=5000"
            "&overlays=all");
  EXPECT_EQ(d->recordingSplit, 10);
  EXPECT_EQ(d->index, 0);
  d->zipStreamStrength = "10";
  d->fps = 25;
  EXPECT_EQ(d->DefaultProfileParameters(),
            "resolution=1920x1080&fps=25&compression=30&videokeyframeinterval=25&videocodec=h264"
            "&videobitratemode=abr&videoabrtargetbitrate=2000&videoabrretentiontime=7&videoabrmaxbitrate=5000"
            "&overlays=all&videozstrength=10");
  // The comparison with "off" is case sensitive, so "Off" counts as a strength and is sent to the
  // camera as it stands.
  d->zipStreamStrength = "Off";
  EXPECT_NE(d->DefaultProfileParameters().find("&videozstrength=Off"), std::string::npos);
}

// Gives the tests a camera and stores for two channels. I0 is paired with the plain profile and
// rule names, I1 with the same names ending in "-2".
class RecordingSetup : public rigs::CameraRig {
 protected:
  void SetUp() override {
    CameraRig::SetUp();
    // Fills the existing recording store in place. recordings_ took its pointer when the fixture
    // was constructed, before SetUp, so a store swapped in here would not be the one the tests
    // look at.
    channel::InitConfigStores(stores_, {"I0", "I1"});
  }
  // A default configuration over this test's stores.
  deviceConfig Config() {
    deviceConfig d;
    // The stores are reached through shared pointers, so separate Config() objects in one test
    // work on the same channel entries.
    d.stores = stores_;
    return d;
  }
  channel::Stores stores_;
  // Must stay declared after stores_: members are initialised in declaration order, and this one
  // copies a pointer out of stores_.
  std::shared_ptr<channel::RecordingStore> recordings_ = stores_.recordings;
  // Runs the three steps as the device checker does, with the camera's rules.
  std::vector<std::string> RunAll(deviceConfig& d) {
    // Drops requests left from the fixture or an earlier run, so that the returned lines belong to
    // this run alone.
    cam_.Log().Clear();
    EXPECT_TRUE(d.ApplyDefaultRecordingSplit(ctx_, *req_));
    EXPECT_TRUE(d.EnsureDefaultRecordingProfile(ctx_, *req_));
    auto rules = action::GetActionRules(ctx_, *req_);
    EXPECT_TRUE(rules);
    // Taken after the rule listing and before the rule step, so the count already includes the
    // listing's own SOAP operation.
    const size_t opsBefore = actions_.Operations().size();
    // A failed listing has been reported by the expectation above; the empty rule list then avoids
    // dereferencing a result that holds no value.
    EXPECT_TRUE(d.EnsureRecordingRule(ctx_, *req_, rules ? *rules : action::ActionRules{}));
    std::vector<std::string> out;
    for (const auto& r : cam_.Log().All()) {
      // An attempt answered 401 was turned away for missing authentication and is logged besides
      // the accepted one. Counting it would double lines and shift the pairing with the SOAP
      // operations below.
      if (r.status == 401) continue;
      out.push_back(r.method + " " + r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query) +
                    (r.path == "/vapix/services" || r.body.empty() ? "" : " " + r.body));
    }
    // The SOAP requests by operation, in place of their bodies.
    auto ops = actions_.Operations();
    // With one operation logged so far, opsBefore is 1 and k starts at 0, the GetActionRules
    // entry. This relies on the listing having logged exactly one operation.
    size_t k = opsBefore - 1;  // the rule listing just before
    for (auto& line : out) {
      // Lines and operations are paired purely by order. at() throws if there are more SOAP lines
      // than operations, where plain indexing would read past the end.
      if (line == "POST /vapix/services") line += " " + ops.at(k++);
    }
    cam_.Log().Clear();
    return out;
  }
  const Context ctx_ = Context::Background();
};

// Runs the three steps three times on one camera: first with nothing in place, then with
// everything in place, then with one rule replaced under a new id.
TEST_F(RecordingSetup, EmptyCameraGetsEverythingOnceAndTheStoreFollows) {
  deviceConfig d = Config();
  // JSON as the agent writes it: "&" as \u0026.
  std::string params;
  for (char c : d.DefaultProfileParameters()) params += c == '&' ? std::string("\\u0026") : std::string(1, c);
  const std::vector<std::string> first = RunAll(d);
  // The order matters within the rule step: the action configuration is added before its rule,
  // since the rule refers to the configuration by id. One profile list serves both channels, and a
  // create follows for each missing name.
  EXPECT_EQ(first,
            (std::vector<std::string>{
                "GET /axis-cgi/param.cgi?action=list&group=root.Recording.DefaultSplitDuration",
                "POST /axis-cgi/param.cgi action=update&root.Recording.DefaultSplitDuration=10",
                "POST /axis-cgi/streamprofile.cgi {\"apiVersion\":\"1.0\",\"method\":\"list\",\"params\":{\"streamProfileName\":[]}}\n",
                "POST /axis-cgi/streamprofile.cgi {\"apiVersion\":\"1.0\",\"method\":\"create\",\"params\":{\"streamProfile\":[{\"name\":\"DefaultProfile\",\"description\":\"\",\"parameters\":\"" +
                    params + "\"}]}}\n",
                "POST /axis-cgi/streamprofile.cgi {\"apiVersion\":\"1.0\",\"method\":\"create\",\"params\":{\"streamProfile\":[{\"name\":\"DefaultProfile-2\",\"description\":\"\",\"parameters\":\"" +
                    params + "\"}]}}\n",
                "POST /vapix/services GetActionRules",
                "POST /vapix/services AddActionConfiguration Record video while the rule is active",
                "POST /vapix/services AddActionRule VELMORA-RECORD-always",
                "POST /vapix/services AddActionConfiguration Record video while the rule is active",
                "POST /vapix/services AddActionRule VELMORA-RECORD-always-2",
            }));
  EXPECT_EQ(config_.params.Value("root.Recording.DefaultSplitDuration"), "10");
  auto configs = actions_.Configurations();
  ASSERT_EQ(configs.size(), 2u);
  // The second channel's recording must name its own profile and its own camera number; mixing
  // them up would record the wrong view without any request failing.
  EXPECT_EQ(configs[1].Parameter("stream_options"), "&streamprofile=DefaultProfile-2&camera=2");
  auto rules = actions_.Rules();
  ASSERT_EQ(rules.size(), 2u);
  auto i1 = recordings_->Get("I1").first;
  // Both ids are kept for the channel: the rule's, and that of the action configuration the rule
  // starts. They come from the camera's answers, so they are compared with what the camera holds.
  EXPECT_EQ(i1.RecordingRuleID, rules[1].id);
  EXPECT_EQ(i1.RecordingRulePrimaryActionID, configs[1].id);
  EXPECT_EQ(recordings_->Get("I0").first.RecordingRuleID, rules[0].id);

  // Everything is in place: only the reads are sent.
  EXPECT_EQ(RunAll(d), (std::vector<std::string>{
                           "GET /axis-cgi/param.cgi?action=list&group=root.Recording.DefaultSplitDuration",
                           "POST /axis-cgi/streamprofile.cgi {\"apiVersion\":\"1.0\",\"method\":\"list\",\"params\":{\"streamProfileName\":[]}}\n",
                           "POST /vapix/services GetActionRules",
                       }));

  // A rule re-created elsewhere (with new ids) is found by name and its ids stored.
  actions_.SetRules({{"40", "VELMORA-RECORD-always", "true", configs[0].id}, rules[1]});
  // I0 still holds the id from the first run here. The set-up matches rules by name, so the entry
  // moves to "40", while a lookup by the stored id would find nothing.
  RunAll(d);
  EXPECT_EQ(recordings_->Get("I0").first.RecordingRuleID, "40");
}

// A failed read does not stop the step: it is logged and the value is written anyway. A failed
// write does stop it, as the end of the test shows.
TEST_F(RecordingSetup, SplitAnswersThatCannotBeReadAreLoggedAndTheValueWritten) {
  struct Case {
    std::string name;
    std::optional<fakes::Answer> answer;  // none: the parameter as stored
    std::string stored;
    bool written;
    std::string logged;
  };
  // The rows with an unreadable answer keep "10" stored, the wanted value. A write in those rows
  // can therefore come only from the failed read, not from a difference in value.
  const std::vector<Case> cases = {
      {"already 10", std::nullopt, "10", false, ""},
      {"20", std::nullopt, "20", true, ""},
      {"no equals sign", fakes::Answer::Text("nonsense\n"), "10", true,
       "unexpected response format (GetDefaultRecordingSplit): nonsense"},
      {"not a number", fakes::Answer::Text("root.Recording.DefaultSplitDuration=ten\n"), "10", true,
       "failed to parse default recording split duration (GetDefaultRecordingSplit: strconv.Atoi: parsing \\\"ten\\\": invalid syntax"},
      {"500", fakes::Answer::Text("no", 500), "10", true, "non-200 response(GetDefaultRecordingSplit): 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.params.Set("root.Recording.DefaultSplitDuration", c.stored);
    // An empty optional removes the answer set by an earlier row, so the parameter is again listed
    // as stored.
    config_.params.FailList(c.answer);
    // The camera's count keeps growing over the rows, so each row is judged by the difference.
    const size_t before = config_.params.Count("update ");
    // A new capture for each row keeps an earlier row's message from satisfying this row's search.
    logger::Capture cap;
    deviceConfig d = Config();
    ASSERT_TRUE(d.ApplyDefaultRecordingSplit(ctx_, *req_));
    EXPECT_EQ(config_.params.Count("update ") - before, c.written ? 1u : 0u);
    EXPECT_EQ(config_.params.Value("root.Recording.DefaultSplitDuration"), "10");
    if (!c.logged.empty()) {
      EXPECT_NE(cap.Text().find("failed to get current default recording split"), std::string::npos);
      // The log writes quotes escaped, which is why the expected text for "ten" carries a
      // backslash before each quote.
      EXPECT_NE(cap.Text().find(c.logged), std::string::npos) << cap.Text();
    }
  }
  // A refused write is the step's error.
  config_.params.Set("root.Recording.DefaultSplitDuration", "20");
  // The read has to succeed and return 20, so that a write is due and its refusal is the one
  // failure met.
  config_.params.FailList(std::nullopt);
  config_.params.FailUpdates(fakes::Answer::Text("broken", 500));
  auto r = Config().ApplyDefaultRecordingSplit(ctx_, *req_);
  ASSERT_FALSE(r);
  // The write's error is passed on without a prefix: the status 500 and the body "broken", joined
  // by " : ".
  EXPECT_EQ(r.error().What(), "500 : broken");
}

// A list that fails, cannot be decoded or carries no data must not be taken for an empty list, or
// the set-up would try to create profiles that may already exist.
TEST_F(RecordingSetup, ProfileFailuresChangeNothing) {
  struct Case {
    std::string name, op;
    fakes::Answer answer;
    std::string error;
    size_t created;
  };
  const std::vector<Case> cases = {
      {"list 500", fakes::CameraStreams::kProfileList, fakes::Answer::Text("down", 500),
       "[EnsureDefaultRecordingProfile] failed get recording profile: failed to list profiles 500 : down", 0},
      {"list garbage", fakes::CameraStreams::kProfileList, fakes::Answer::Json("{\"data\":"),
       "[EnsureDefaultRecordingProfile] failed get recording profile: failed to list profiles decoding json response payload failed: ", 0},
      {"list without data", fakes::CameraStreams::kProfileList,
       fakes::Answer::Json(R"({"apiVersion":"1.0","method":"list","error":{"code":2100,"message":"busy"}})"),
       "[EnsureDefaultRecordingProfile] failed get recording profile: failed to list profiles: answer without data: busy", 0},
      {"list with a profile of the wrong shape", fakes::CameraStreams::kProfileList,
       fakes::Answer::Json(R"({"data":{"streamProfile":[{"name":"DefaultProfile","parameters":7}]}})"),
       "[EnsureDefaultRecordingProfile] failed get recording profile: failed to list profiles decoding json response "
       "payload failed: json: cannot unmarshal number into Go struct field "
       "streamProfileListResponse.data.streamProfile.parameters of type string",
       0},
      {"create 500", fakes::CameraStreams::kProfileCreate, fakes::Answer::Text("full", 500),
       "[EnsureDefaultRecordingProfile] failed to create recording profile DefaultProfile: failed to add new profile 500 : full", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.streams.FailWith(c.op, c.answer);
    auto r = Config().EnsureDefaultRecordingProfile(ctx_, *req_);
    ASSERT_FALSE(r);
    // Compares the beginning alone, because the garbage row's message goes on with the JSON
    // decoder's own text.
    EXPECT_EQ(r.error().What().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(config_.streams.Profiles().empty());
    // Failures stay set until cleared, and one left on the list operation would hide the create
    // failure tested in the last row.
    config_.streams.ClearFailure(c.op);
  }
  // Existing profiles are kept as they are; only the missing one is made.
  config_.streams.SetProfiles({{"DefaultProfile", "", "resolution=640x480"}});
  ASSERT_TRUE(Config().EnsureDefaultRecordingProfile(ctx_, *req_));
  auto profiles = config_.streams.Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  // The existing parameters differ from the defaults and still survive: the set-up checks that the
  // name exists, not what the profile contains.
  EXPECT_EQ(profiles[0].parameters, "resolution=640x480");
  EXPECT_EQ(profiles[1].name, "DefaultProfile-2");
  auto info = Config().GetProfileInfo(ctx_, *req_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("DefaultProfile"), (cameraconfig::ProfileInfo{true, "", "resolution=640x480"}));
  // Looking up an absent name with [] adds a default entry, whose Exists is false; at(), used
  // above, would throw instead.
  EXPECT_FALSE((*info)["missing"].Exists);
}

// Rule ids are stored after the rules for all channels are in place, so a failure at any point
// leaves every channel's entry untouched.
TEST_F(RecordingSetup, RuleFailuresStoreNoIDs) {
  recordings_->UpdateChannel("I0", [](channel::RecordingConfig c) {
    // A recognisable old id shows up both a cleared entry and a new id written too early. I1
    // starts empty, which covers a channel that never had a rule.
    c.RecordingRuleID = "old-0";
    return c;
  });
  struct Case {
    std::string name, op;
    fakes::Answer answer;
    std::string error;
  };
  const fakes::Answer fault{500, "application/soap+xml", "<Envelope/>", {}};
  const std::vector<Case> cases = {
      {"configuration refused", CameraActions::kAddConfiguration, fault,
       "[EnsureRecordingRule] failed to add action configuration for profile DefaultProfile: error creating action "
       "configuration: 500 : <Envelope/>"},
      {"garbage", CameraActions::kAddConfiguration, {200, "application/soap+xml", "<Envelope", {}},
       "[EnsureRecordingRule] failed to add action configuration for profile DefaultProfile: error creating action "
       "configuration: decoding xml response payload failed: "},
      {"rule refused", CameraActions::kAddRule, fault,
       "[EnsureRecordingRule] failed to add action rule VELMORA-RECORD-always: error creating rule: 500 : <Envelope/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actions_.FailWith(c.op, c.answer);
    // The empty rule list says that the camera has no rules, so both channels need one and the
    // first channel meets the failure.
    auto r = Config().EnsureRecordingRule(ctx_, *req_, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What().substr(0, c.error.size()), c.error);
    EXPECT_EQ(recordings_->Get("I0").first.RecordingRuleID, "old-0");
    EXPECT_EQ(recordings_->Get("I1").first.RecordingRuleID, "");
    actions_.ClearFailure(c.op);
  }
  // The first channel's rule made, the second refused: the error names the
  // second, and neither channel's entry changes.
  actions_.FailWith(CameraActions::kAddRule, fault, 1);
  auto r = Config().EnsureRecordingRule(ctx_, *req_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("[EnsureRecordingRule] failed to add action rule VELMORA-RECORD-always-2: ", 0), 0u)
      << r.error().What();
  // The one rule is I0's from this call; it also shows that the failing rows above left no rule
  // behind.
  EXPECT_EQ(actions_.Rules().size(), 1u);
  // I0's rule now exists on the camera while the store keeps "old-0". A later run can recover,
  // because it finds the rule by name and stores its id then.
  EXPECT_EQ(recordings_->Get("I0").first.RecordingRuleID, "old-0");
  EXPECT_EQ(recordings_->Get("I1").first.RecordingRuleID, "");
}

// Without channels there is nothing to create, yet the profile list is still requested, since it
// is read before the channels are gone through. Both steps succeed and log that everything exists.
TEST_F(RecordingSetup, EmptyStoreSendsOnlyTheProfileList) {
  recordings_->Set({});
  logger::Capture cap;
  // Clears what the fixture's set-up may have sent, so that Requests() shows just the two steps
  // below.
  cam_.Log().Clear();
  ASSERT_TRUE(Config().EnsureDefaultRecordingProfile(ctx_, *req_));
  ASSERT_TRUE(Config().EnsureRecordingRule(ctx_, *req_, {}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"POST /axis-cgi/streamprofile.cgi"}));
  EXPECT_EQ(cam_.Log().Count("POST", "/vapix/services"), 0u);
  EXPECT_NE(cap.Text().find("all recording profiles exist"), std::string::npos);
  EXPECT_NE(cap.Text().find("all recording rules exist"), std::string::npos);
}

}  // namespace
}  // namespace vexo::device
