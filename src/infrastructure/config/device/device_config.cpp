/*
 * Brings a camera's recording setup in line with the configured values: the default split
 * duration, the stream profiles and the action rules. The recording store says what each channel
 * needs; the methods compare that with what the camera reports and add what is absent. Profiles
 * and rules are matched by name, and a rule's configuration refers to its profile by name as well.
 * The ids of the rules go back into the store, which may be missing, in which case there is
 * nothing to ensure. Motion detection is passed on with the same stores.
 */
#include "src/infrastructure/config/device/device_config.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/json_api.h"
#include "lib/camlib/vapix/operations.h"
#include "lib/camlib/vapix/paramcgi/paramcgi.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/strings/strings.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/device/action/action.h"
#include "src/infrastructure/config/features/motiondetection/motiondetection.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"

namespace vexo::device {

namespace {

// The name serves both as the group to list and as the key to update, so the comparison and the
// write concern the same parameter.
constexpr const char* kSplitParam = "root.Recording.DefaultSplitDuration";

// The camera's current default split duration; 0 with every error.
errors::Result<int64_t> getDefaultRecordingSplit(const Context& ctx, devicerequester::Requester& req) {
  std::string body;
  devicerequester::Reply reply =
      req.Request(ctx, vapix::kParam.Method, req.URL({std::string(vapix::kParam.Path)}), std::nullopt,
                  devicerequester::Target::Raw(&body).OnlyStatus(200),
                  {interface_options::Query("action", "list"), interface_options::Query("group", kSplitParam)});
  // The checks go from the special to the general: a request that could not be built and an
  // unexpected status get texts of their own before Err catches what is left.
  if (reply.Unbuilt) {
    return errors::Fail(Errorf("failed to create request (GetDefaultRecordingSplit): %w", reply.Cause()));
  }
  if (devicerequester::UnexpectedStatus(reply)) {
    return errors::Fail(errors::Error::New(Sprintf("non-200 response(GetDefaultRecordingSplit): %d", reply.Status)));
  }
  if (reply.Err) return errors::Fail(reply.Cause());
  const paramcgi::Single answer = paramcgi::ReadSingle(body);
  // Without a single value in the answer there is nothing to parse, so the error quotes the
  // answer's text instead.
  if (!answer.Value) {
    return errors::Fail(
        errors::Error::New(Sprintf("unexpected response format (GetDefaultRecordingSplit): %s", answer.Text)));
  }
  auto n = strings::Atoi(*answer.Value);
  if (!n) {
    return errors::Fail(
        Errorf("failed to parse default recording split duration (GetDefaultRecordingSplit: %w", n.error()));
  }
  return *n;
}

// One profile of a list answer.
struct listedProfile {
  std::string name, description, parameters;
};

// The stream profile list answer as far as it is used.
struct ProfileListAnswer {
  bool hasData = false;  // "data" is an object
  vapix::APIError error;
  // A vector keeps repeated names as well; GetProfileInfo settles them when it fills its map.
  std::vector<std::pair<std::string, cameraconfig::ProfileInfo>> profiles;  // in listed order
};

// nlohmann finds this function by argument-dependent lookup, so it has to stay in the namespace of
// ProfileListAnswer.
void from_json(const nlohmann::json& j, ProfileListAnswer& a) {
  gojson::FieldReader r("streamProfileListResponse.");
  if (r.Whole(j, "deviceconfig.streamProfileListResponse")) {
    vapix::ReadAPIError(r, j, "deviceconfig.apiError", a.error);
    // Without a data object hasData stays false, which lets the caller tell an error answer from a
    // list with no profiles.
    if (const nlohmann::json* data = r.Object(j, "data", "deviceconfig.streamProfileListData")) {
      a.hasData = true;
      gojson::FieldReader inData = r.In("data");
      inData.Records(*data, "streamProfile", "deviceconfig.streamProfile",
                     [&](gojson::FieldReader& in, const nlohmann::json& p) {
                       std::string name;
                       cameraconfig::ProfileInfo info{true, "", ""};
                       in.Text(p, "name", name);
                       in.Text(p, "description", info.Description);
                       in.Text(p, "parameters", info.Parameters);
                       a.profiles.emplace_back(std::move(name), std::move(info));
                     });
    }
  }
  r.ThrowIfFailed();
}

// What the recording setup keeps per channel while it works on the rules.
struct channelRuleState {
  // The two ids come either from a rule the camera already has or from the additions made later;
  // storeRuleIDs then writes both kinds back in the same way.
  std::string channelID;
  channel::RecordingConfig config;
  std::string ruleID;
  std::string primaryActionID;
  bool needsCreation = false;
};

// The store's entries; none without a store.
std::optional<channel::RecordingStore::Map> allRecordings(const std::shared_ptr<channel::RecordingStore>& store) {
  // The result holds a map of its own, so callers can go through it without touching the store's
  // entries.
  if (!store) return std::nullopt;
  return store->GetAll();
}

void storeRuleIDs(channel::RecordingStore* store, const std::vector<channelRuleState>& states) {
  if (!store) return;
  for (const auto& s : states) {
    // The callback changes just the two ids of the configuration it is handed. Writing back the
    // copy in s.config instead would overwrite the other fields with the values read earlier.
    store->UpdateChannel(s.channelID, [&s](channel::RecordingConfig c) {
      c.RecordingRuleID = s.ruleID;
      c.RecordingRulePrimaryActionID = s.primaryActionID;
      return c;
    });
  }
}

}  // namespace

std::string deviceConfig::DefaultProfileParameters() const {
  // The arguments must follow the order of the placeholders. fps appears twice, as the frame rate
  // and as the key frame interval, so 15 gives fps=15 and videokeyframeinterval=15.
  std::string p = Sprintf(
      "resolution=%v&fps=%v&compression=%v&videokeyframeinterval=%v&videocodec=%v&videobitratemode=abr"
      "&videoabrtargetbitrate=%v&videoabrretentiontime=7&videoabrmaxbitrate=%v&overlays=all",
      resolution, fps, compression, fps, codec, targetBitRate, maxBitRate);
  // Both an empty strength and "off" leave the parameter out altogether; a strength of "20"
  // appends &videozstrength=20.
  if (!zipStreamStrength.empty() && zipStreamStrength != "off") p += Sprintf("&videozstrength=%v", zipStreamStrength);
  return p;
}

errors::Result<void> deviceConfig::ApplyDefaultRecordingSplit(const Context& ctx, devicerequester::Requester& req) {
  int64_t current = 0;
  if (auto got = getDefaultRecordingSplit(ctx, req)) {
    current = *got;
  } else {
    // A failed read is logged and does not end the method. current then stays 0, so any nonzero
    // recordingSplit is still sent.
    logger::Error("failed to get current default recording split", {logging::Err(got.error())});
  }
  // Equal values end the method here, which spares the camera a needless write.
  if (current == recordingSplit) return {};
  // With a recordingSplit of 300 the form body reads
  // action=update&root.Recording.DefaultSplitDuration=300.
  auto reply = req.Request(ctx, vapix::kParamUpdate.Method, req.URL({std::string(vapix::kParamUpdate.Path)}),
                           interface_options::WWWFormURLEncoded(Sprintf("action=update&%s=%v", kSplitParam, recordingSplit)),
                           devicerequester::Target{});
  if (reply.Err) return errors::Fail(reply.Err);
  return {};
}

errors::Result<cameraconfig::Profiles> deviceConfig::GetProfileInfo(const Context& ctx, devicerequester::Requester& req) {
  ProfileListAnswer answer;
  // ordered_json keeps the keys in the order written here. The request names no profile, and the
  // answer is taken as the full list of them.
  const nlohmann::ordered_json list{{"apiVersion", "1.0"},
                                    {"method", "list"},
                                    {"params", {{"streamProfileName", nlohmann::ordered_json::array()}}}};
  auto reply = req.Request(ctx, vapix::kStreamProfile.Method, req.URL({std::string(vapix::kStreamProfile.Path)}),
                           interface_options::JSON(list), devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(Errorf("failed to list profiles %w", reply.Err));
  // An answer may decode well and still carry an error in place of data, so this check is separate
  // from the one on Err. The error's message is added when it isn't empty.
  if (!answer.hasData) {
    return errors::Fail(errors::Error::New(Sprintf("failed to list profiles: answer without data%s",
                                                   answer.error.message.empty() ? std::string() : ": " + answer.error.message)));
  }
  cameraconfig::Profiles out;
  // A name listed twice keeps its last entry.
  for (auto& [name, info] : answer.profiles) out[name] = std::move(info);
  return out;
}

errors::Result<void> deviceConfig::EnsureDefaultRecordingProfile(const Context& ctx, devicerequester::Requester& req) {
  auto profiles = GetProfileInfo(ctx, req);
  // This has to stop the method: with an unknown list every profile would look missing and be
  // created again.
  if (!profiles) {
    return errors::Fail(errors::Error::New(
        Sprintf("[EnsureDefaultRecordingProfile] failed get recording profile: %v", profiles.error())));
  }
  std::vector<std::string> missing;
  if (auto all = allRecordings(stores.recordings)) {
    for (const auto& [id, rc] : *all) {
      // Only the name is looked up, so an existing profile is left alone even when its parameters
      // differ from the default ones.
      if (!profiles->count(rc.RecordingProfileName)) missing.push_back(rc.RecordingProfileName);
    }
  }
  // This also covers a missing or empty store, which counts as success.
  if (missing.empty()) {
    logger::Debug("all recording profiles exist");
    return {};
  }
  // The text depends on the members alone, so one copy serves all new profiles.
  const std::string parameters = DefaultProfileParameters();
  for (const auto& name : missing) {
    logger::Debug("creating recording profile", {logging::String("profile", name)});
    const nlohmann::ordered_json create{
        {"apiVersion", "1.0"},
        {"method", "create"},
        {"params",
         {{"streamProfile",
           nlohmann::ordered_json::array({{{"name", name}, {"description", ""}, {"parameters", parameters}}})}}}};
    auto reply = req.Request(ctx, vapix::kStreamProfile.Method, req.URL({std::string(vapix::kStreamProfile.Path)}),
                             interface_options::JSON(create), devicerequester::Target{});
    // The first failure ends the loop. Profiles created before it stay on the camera, and a later
    // call finds them in the list and goes on with the rest.
    if (reply.Err) {
      auto cause = Errorf("failed to add new profile %w", reply.Err);
      return errors::Fail(errors::Error::New(
          Sprintf("[EnsureDefaultRecordingProfile] failed to create recording profile %s: %v", name, cause)));
    }
  }
  return {};
}

errors::Result<void> deviceConfig::EnsureRecordingRule(const Context& ctx, devicerequester::Requester& req,
                                                       const cameraconfig::ActionRules& rules) {
  // The work takes two passes: the first sorts the channels into those with a rule and those
  // without, the second adds what is missing. The rules passed in should be a fresh listing, since
  // a rule absent from them is added even if the camera has it by now.
  std::vector<channelRuleState> states;
  bool anyMissing = false;
  if (auto all = allRecordings(stores.recordings)) {
    for (const auto& [id, rc] : *all) {
      channelRuleState s{id, rc, "", "", false};
      // The rule's name decides alone; whether the rule is enabled or what its configuration does
      // is not compared.
      if (auto it = rules.find(rc.RecordingRuleName); it != rules.end()) {
        s.ruleID = it->second.RuleID;
        s.primaryActionID = it->second.PrimaryAction;
        logger::Debug("action rule already exists for recording policy",
                      {logging::String("channel", id), logging::String("ruleName", rc.RecordingRuleName),
                       logging::String("ruleID", s.ruleID), logging::String("primaryActionID", s.primaryActionID)});
      } else {
        s.needsCreation = true;
        anyMissing = true;
      }
      states.push_back(std::move(s));
    }
  }
  if (!anyMissing) {
    logger::Debug("all recording rules exist");
    // The ids are stored even when nothing was added, because the camera may list a rule under
    // another id than the one the store holds.
    storeRuleIDs(stores.recordings.get(), states);
    return {};
  }
  logger::Debug("creating recording policy rules");
  for (auto& s : states) {
    if (!s.needsCreation) continue;
    // The configuration must come first, because the rule takes its id as the primary action.
    auto cfg = action::AddActionConfiguration(ctx, req, s.config.RecordingProfileName, s.config.CameraID);
    // Returning here or after a failed rule skips storeRuleIDs, so the store keeps its former ids,
    // while whatever was already added remains on the camera.
    if (!cfg) {
      return errors::Fail(errors::Error::New(Sprintf("[EnsureRecordingRule] failed to add action configuration for profile %v: %v",
                                                     s.config.RecordingProfileName, cfg.error())));
    }
    auto rule = action::AddActionRule(ctx, req, s.config.RecordingRuleName, *cfg);
    if (!rule) {
      return errors::Fail(errors::Error::New(
          Sprintf("[EnsureRecordingRule] failed to add action rule %v: %v", s.config.RecordingRuleName, rule.error())));
    }
    // The rule's id may be empty, since AddActionRule succeeds even when the answer names none;
    // the configuration's id was required to be in its answer.
    s.ruleID = *rule;
    s.primaryActionID = *cfg;
    logger::Debug("recording rule added", {logging::String("name", s.config.RecordingRuleName),
                                           logging::String("id", s.ruleID),
                                           logging::String("primaryActionID", s.primaryActionID)});
  }
  // states covers the channels whose rules existed as well as the new ones, so a single pass
  // updates them all.
  storeRuleIDs(stores.recordings.get(), states);
  return {};
}

errors::Result<void> deviceConfig::ApplyAxisObjectAnalyticsScenarios(const Context& ctx, devicerequester::Requester& req) {
  return motiondetection::applyAxisObjectAnalyticsScenarios(ctx, req, stores);
}

errors::Result<void> deviceConfig::ApplyMotionDetectionRules(const Context& ctx, devicerequester::Requester& req,
                                                             const cameraconfig::ActionRules& rules) {
  // The braces build the last argument from the motion host and port held by this object; the
  // rules are the caller's listing, as in EnsureRecordingRule.
  return motiondetection::applyMotionDetectionRules(ctx, req, rules, stores, {motionHost, motionPort});
}

std::shared_ptr<deviceConfig> DefaultRecordingProfile(channel::Stores stores) {
  auto d = std::make_shared<deviceConfig>();
  // Only the stores are set, and the other members keep their defaults. The recording store is
  // held by shared pointer, so ids written through this object are visible to its other holders.
  d->stores = std::move(stores);
  return d;
}

}  // namespace vexo::device
