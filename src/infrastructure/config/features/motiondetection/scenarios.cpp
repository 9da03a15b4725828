/*
 * Makes sure that each configured channel with a camera device has its motion scenario in the
 * analytics application. A run gets the filter types through the process-wide cache, reads the
 * current configuration, matches channels to devices and looks scenarios up by name. If one is
 * missing, it writes the whole configuration back in a single request with the new scenarios
 * appended. The ids go into the analytics store only when no write was needed or the camera has
 * accepted it, and applyMotionDetectionRules builds its rules from them. Control carries all three
 * kinds of request.
 */
#include <chrono>
#include <mutex>

#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "lib/platform/logging/json_field.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/features/motiondetection/motiondetection.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"
#include "src/metrics/metrics.h"

namespace vexo::motiondetection {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kControlPath = "local/objectanalytics/control.cgi";

// The message stays the cause's own; the type is what recordAoAMetric uses as the error_type
// label.
errors::Error ScenarioError(std::string type, const errors::Error& cause) {
  return errors::Error::WithPayload(cause.What(), AxisObjectAnalyticsError{std::move(type)}, cause);
}

void recordAoAMetric(const std::string& channel, Clock::time_point start, const errors::Error& err) {
  metrics::Labels labels{{"resource_type", "axis_object_analytics_scenario"},
                         {"channel_id", channel},
                         {"resource_action", "apply"}};
  // The attempt is counted whatever the outcome. error_type is added for a failure only, and the
  // duration observed last then has it too.
  metrics::Global().RecordAttempt(labels);
  if (!err) {
    metrics::Global().RecordSuccess(labels);
  } else {
    const auto* typed = err.As<AxisObjectAnalyticsError>();
    labels["error_type"] = typed ? typed->ErrorType : "unknown";
    metrics::Global().RecordFailure(labels);
  }
  metrics::Global().ObserveDuration(labels, Clock::now() - start);
}

// The working record of one channel during one run.
struct channelScenarios {
  std::string channelID;
  int64_t deviceID = 0;
  std::string motionScenarioName;
  int64_t motionScenarioID = 0;  // 0: to be created
  bool needsMotionCreation() const { return motionScenarioID == 0; }
};

// Labels a channel with its cloud id if the channel store knows it, else with the on-device id.
// The channels are handled together and share one start, so each is given the duration of the
// whole run.
void recordAoAMetricForChannels(const channel::ChannelStore& store, const std::vector<channelScenarios>& channels,
                                Clock::time_point start, const errors::Error& err) {
  for (const auto& c : channels) {
    auto [cfg, found] = store.Get(c.channelID);
    recordAoAMetric(found ? cfg.ID : c.channelID, start, err);
  }
}

void updateStoreFromChannelScenarios(channel::AnalyticsStore& store, const std::vector<channelScenarios>& channels) {
  for (const auto& c : channels) {
    store.UpdateChannel(c.channelID, [&c](channel::AxisObjectAnalyticsConfig cfg) {
      cfg.DeviceID = std::to_string(c.deviceID);
      // 0 means that no scenario was found or made; the stored id is then left alone instead of
      // being overwritten with a zero.
      if (c.motionScenarioID != 0) cfg.MotionScenarioID = std::to_string(c.motionScenarioID);
      return cfg;
    });
  }
}

// Sends one control request; the answer's JSON value, or the requester's error.
errors::Result<ordered_json> Control(const Context& ctx, devicerequester::Requester& req, const ordered_json& body) {
  ordered_json answer;
  auto reply = req.Request(ctx, "POST", req.URL({kControlPath}), interface_options::JSON(body),
                           devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(reply.Err);
  return answer;
}

errors::Result<ConfigurationCapabilitiesResp> getAoAConfigurationCapabilities(const Context& ctx,
                                                                              devicerequester::Requester& req) {
  auto answer = Control(ctx, req, {{"apiVersion", "1.0"}, {"method", "getConfigurationCapabilities"}});
  if (!answer) {
    return errors::Fail(ScenarioError("get_axis_object_analytics_config_capabilities",
                              Errorf("failed to get AxisObjectAnalytics configuration capabilities %w", answer.error())));
  }
  ConfigurationCapabilitiesResp out;
  // An answer without a usable filter list gives empty FilterTypes and no error, and new scenarios
  // then get no filters. Entries whose type is missing or not a string are passed over.
  if (answer->is_object() && answer->contains("data") && (*answer)["data"].is_object()) {
    const auto& data = (*answer)["data"];
    if (data.contains("filters") && data["filters"].is_array()) {
      for (const auto& f : data["filters"]) {
        if (f.is_object() && f.contains("type") && f["type"].is_string()) out.FilterTypes.push_back(f["type"]);
      }
    }
  }
  return out;
}

// The configuration's "data" object (empty when the answer has none).
errors::Result<ordered_json> getAoAConfiguration(const Context& ctx, devicerequester::Requester& req) {
  auto answer = Control(ctx, req, {{"apiVersion", "1.0"}, {"method", "getConfiguration"}});
  if (!answer) {
    return errors::Fail(
        ScenarioError("get_axis_object_analytics_config", Errorf("failed to get AxisObjectAnalytics configuration %w", answer.error())));
  }
  if (answer->is_object() && answer->contains("data") && (*answer)["data"].is_object()) return (*answer)["data"];
  // With an empty object no device is found, so the run skips every channel and writes nothing.
  return ordered_json::object();
}

errors::Result<void> patchAoAConfiguration(const Context& ctx, devicerequester::Requester& req, const ordered_json& request) {
  auto answer = Control(ctx, req, request);
  if (!answer) return errors::Fail(ScenarioError("path_axis_object_analytics_config", Errorf("%w", answer.error())));
  // A request can get through and still be refused in the answer's error member. A null error
  // counts as none.
  if (answer->is_object() && answer->contains("error") && !(*answer)["error"].is_null()) {
    const auto& e = (*answer)["error"];
    auto text = [&](const char* key) -> std::string {
      if (!e.is_object() || !e.contains(key)) return "";
      // Strings are taken without their quotes and other values as JSON text, so a numeric code of
      // 42 reads as code: 42.
      return e[key].is_string() ? e[key].get<std::string>() : e[key].dump();
    };
    return errors::Fail(ScenarioError("path_axis_object_analytics_config",
                              errors::Error::New(Sprintf("code: %s, message: %s", text("code"), text("message")))));
  }
  return {};
}

// Returns a reference into data, so data has to outlive its use. A missing key or a value that is
// no array gives the shared empty array, which is static so that the reference stays valid after
// the return. Callers can therefore loop without checking.
const ordered_json& list(const ordered_json& data, const char* key) {
  static const ordered_json empty = ordered_json::array();
  if (!data.is_object()) return empty;
  auto it = data.find(key);
  return it != data.end() && it->is_array() ? *it : empty;
}

// On-device id ("I" and the device number minus 1) of every camera device.
std::map<std::string, int64_t> getChannelDeviceIdMap(const ordered_json& data) {
  std::map<std::string, int64_t> out;
  for (const auto& d : list(data, "devices")) {
    // A missing type reads as null, which differs from camera, so such a device is passed over.
    if (!d.is_object() || d.value("type", ordered_json()) != "camera") continue;
    if (!d.contains("id") || !d["id"].is_number_integer()) continue;
    const int64_t id = d["id"];
    // Device 1 becomes I0 and device 2 becomes I1, which is how the channel stores key their
    // entries.
    out["I" + std::to_string(id - 1)] = id;
  }
  return out;
}

// The filter members the default scenario gives each offered filter type.
const std::map<std::string, json>& defaultFilters() {
  // A type that the camera offers but this table lacks is dropped when the scenario is built.
  static const std::map<std::string, json> table = {
      {"timeShortLivedLimit", json{{"type", "timeShortLivedLimit"}, {"time", 1}}},
      {"distanceSwayingObject", json{{"type", "distanceSwayingObject"}, {"distance", 5}}},
      {"sizePercentage", json{{"type", "sizePercentage"}, {"width", 3}, {"height", 3}}},
  };
  return table;
}

}  // namespace

errors::Result<ConfigurationCapabilitiesResp> CapabilitiesCache::GetData(const Context& ctx, devicerequester::Requester& req) {
  {
    // The shared lock lets several callers read a filled cache at once. Its scope has to end
    // before refreshData, which takes the same mutex exclusively and could not get it while this
    // thread still held its share.
    std::shared_lock lk(mutex_);
    if (cache_) return *cache_;
  }
  return refreshData(ctx, req);
}

errors::Result<ConfigurationCapabilitiesResp> CapabilitiesCache::refreshData(const Context& ctx,
                                                                             devicerequester::Requester& req) {
  // Held during the request as well, so callers that arrive meanwhile wait and then use the one
  // answer. After a failure cache_ stays empty.
  std::unique_lock lk(mutex_);
  if (cache_) return *cache_;  // another caller filled it meanwhile
  auto got = getAoAConfigurationCapabilities(ctx, req);
  if (!got) return errors::Fail(got.error());
  cache_ = *got;
  return *got;
}

void CapabilitiesCache::reset() {
  std::unique_lock lk(mutex_);
  cache_.reset();
}

CapabilitiesCache& GetCapabilitiesCacheInstance() {
  // Built on the first call; C++ guarantees that this happens once even when several threads
  // arrive together.
  static CapabilitiesCache instance;
  return instance;
}

std::pair<bool, int64_t> findExistingScenario(const ordered_json& data, const std::string& name) {
  for (const auto& s : list(data, "scenarios")) {
    if (!s.is_object()) continue;
    const ordered_json n = s.value("name", ordered_json());
    if (!n.is_string()) {
      logger::Warn("failed to extract scenario name", {logging::Any("scenarioNameInterface", n)});
      continue;
    }
    if (n.get<std::string>() != name) continue;
    const ordered_json id = s.value("id", ordered_json());
    // A floating-point id is cut to its whole part, so 3.0 gives 3.
    if (id.is_number()) return {true, id.is_number_float() ? static_cast<int64_t>(id.get<double>()) : id.get<int64_t>()};
    // The search goes on from here: a later scenario of the same name with a numeric id can still
    // match.
    logger::Warn("failed to extract scenario ID", {logging::String("scenarioName", name), logging::Any("id", id)});
  }
  return {false, 0};
}

int64_t getNewScenarioId(const ordered_json& data) {
  // Starting at 0 makes the first id 1 when there are no scenarios. Gaps are not reused: ids 1 and
  // 7 give 8.
  int64_t highest = 0;
  for (const auto& s : list(data, "scenarios")) {
    const ordered_json id = s.is_object() ? s.value("id", ordered_json()) : ordered_json();
    if (!id.is_number()) {
      // Such a scenario cannot collide with a numeric id; it is passed over.
      logger::Error("failed to retrieve AOA scenario ID", {logging::Any("id", id)});
      continue;
    }
    const int64_t v = id.is_number_float() ? static_cast<int64_t>(id.get<double>()) : id.get<int64_t>();
    if (v > highest) highest = v;
  }
  return highest + 1;
}

ordered_json generateDefaultVelmoraMotionScenario(const ordered_json& data, const ConfigurationCapabilitiesResp& caps,
                                                  int64_t id, const std::string& name, int64_t deviceID) {
  // Starts as an array so that it is written as an empty list, not as null, when no offered type
  // is in the table. The order in which the camera lists the types is kept.
  json filters = json::array();
  for (const auto& type : caps.FilterTypes) {
    if (auto it = defaultFilters().find(type); it != defaultFilters().end()) filters.push_back(it->second);
  }
  // Stays null unless the first overlay has an id.
  json overlay = nullptr;
  const auto& overlays = list(data, "metadataOverlay");
  if (!overlays.empty() && overlays[0].is_object() && overlays[0].contains("id")) overlay = json(overlays[0]["id"]);
  // Members sorted by name, as a generic object is written.
  json scenario{{"devices", json::array({{{"id", deviceID}}})},
                {"filters", filters},
                {"id", id},
                {"metadataOverlay", overlay},
                {"name", name},
                {"objectClassifications", json::array()},
                {"triggers", json::array({{{"type", "includeArea"},
                                           {"vertices", json::array({{-0.97, -0.97}, {-0.97, 0.97}, {0.97, 0.97}, {0.97, -0.97}})}}})},
                {"type", "motion"}};
  // json keeps members sorted and ordered_json keeps them as inserted, so going through text
  // carries the sorted order over.
  return ordered_json::parse(scenario.dump());
}

errors::Result<void> applyAxisObjectAnalyticsScenarios(const Context& ctx, devicerequester::Requester& req,
                                                       const channel::Stores& stores) {
  const auto start = Clock::now();
  const auto configs = stores.analytics->GetAll();
  // This failure and the two below come before any channel is matched, so each is counted once
  // with an empty channel label.
  if (!configs || configs->empty()) {
    auto err = ScenarioError("no_channels", errors::Error::New("no channels found in AxisObjectAnalyticsConfigStore"));
    recordAoAMetric("", start, err);
    return errors::Fail(err);
  }
  auto caps = GetCapabilitiesCacheInstance().GetData(ctx, req);
  if (!caps) {
    auto err = ScenarioError("get_capabilities", Errorf("failed to retrieve AOA config capabilities: %w", caps.error()));
    recordAoAMetric("", start, err);
    return errors::Fail(err);
  }
  auto data = getAoAConfiguration(ctx, req);
  if (!data) {
    // getAoAConfiguration has already attached the type, so the error goes up unchanged.
    recordAoAMetric("", start, data.error());
    return errors::Fail(data.error());
  }
  const auto devices = getChannelDeviceIdMap(*data);

  // Channels without a camera device do not enter this list, so they are neither stored nor
  // counted.
  std::vector<channelScenarios> channels;
  for (const auto& [id, cfg] : *configs) {
    auto dev = devices.find(id);
    if (dev == devices.end()) {
      logger::Warn("no device ID found for channel, skipping", {logging::String("channelID", id)});
      continue;
    }
    channelScenarios c{id, dev->second, cfg.MotionScenarioName, 0};
    // Matched by name alone, so a scenario whose settings were changed on the camera is kept as it
    // is.
    auto [found, scenarioID] = findExistingScenario(*data, cfg.MotionScenarioName);
    if (found) {
      c.motionScenarioID = scenarioID;
      logger::Debug("Motion scenario already exists", {logging::String("scenarioName", cfg.MotionScenarioName),
                                                        logging::String("channelID", id), logging::Int("scenarioID", scenarioID)});
    }
    channels.push_back(std::move(c));
  }

  bool anyMissing = false;
  for (const auto& c : channels) anyMissing = anyMissing || c.needsMotionCreation();
  // With nothing to create there is no write, so a repeated run does not touch the camera's
  // configuration. The store is still updated, since it may not have the ids found on the camera
  // yet.
  if (!anyMissing) {
    logger::Debug("All AoA scenarios already exist. Updating store with existing values.");
    updateStoreFromChannelScenarios(*stores.analytics, channels);
    recordAoAMetricForChannels(*stores.channels, channels, start, {});
    return {};
  }

  // A copy, so that *data keeps the configuration as it was read while new scenarios are appended.
  ordered_json scenarios = list(*data, "scenarios");
  // Asked once and then counted up, because *data does not receive the new scenarios: with a
  // highest id of 4, two missing ones get 5 and 6.
  int64_t next = getNewScenarioId(*data);
  for (auto& c : channels) {
    if (!c.needsMotionCreation()) continue;
    scenarios.push_back(generateDefaultVelmoraMotionScenario(*data, *caps, next, c.motionScenarioName, c.deviceID));
    // Set before the camera has agreed, but in the working record only; the store gets it after
    // the write has succeeded.
    c.motionScenarioID = next;
    logger::Debug("Created motion scenario", {logging::String("scenarioName", c.motionScenarioName),
                                              logging::Int("scenarioID", next), logging::String("channelID", c.channelID)});
    next++;
  }

  // The configuration goes back as the camera gave it: every member, every
  // device (only camera devices are switched active) and every scenario, the
  // new ones appended, so nothing that others configured is lost.
  ordered_json params = *data;
  ordered_json devs = ordered_json::array();
  // Each device is taken by value, so isActive is set on the copy and *data stays as read.
  for (auto d : list(*data, "devices")) {
    if (d.is_object() && d.value("type", ordered_json()) == "camera") d["isActive"] = true;
    devs.push_back(std::move(d));
  }
  // These four are placed separately below. Left in params, they would overwrite the reworked
  // values in the loop that copies the remaining members.
  params.erase("devices");
  params.erase("perspectives");
  params.erase("scenarios");
  params.erase("metadataOverlay");
  // Insertion order is kept, so devices, perspectives, scenarios and metadataOverlay come first
  // and the remaining members follow. The first three are left out when empty, while an empty
  // metadataOverlay is written as null.
  ordered_json ordered = ordered_json::object();
  if (!devs.empty()) ordered["devices"] = devs;
  if (!list(*data, "perspectives").empty()) ordered["perspectives"] = list(*data, "perspectives");
  if (!scenarios.empty()) ordered["scenarios"] = scenarios;
  const auto overlays = data->is_object() ? data->value("metadataOverlay", ordered_json()) : ordered_json();
  ordered["metadataOverlay"] = overlays.is_array() && !overlays.empty() ? overlays : ordered_json();
  for (auto it = params.begin(); it != params.end(); ++it) ordered[it.key()] = it.value();
  const ordered_json request{{"apiVersion", "1.0"}, {"context", ""}, {"method", "setConfiguration"}, {"params", ordered}};

  // A refused write counts as a failure for each matched channel, even one whose scenario already
  // existed. The store stays untouched, so the id of a scenario that was not created cannot end up
  // in a rule.
  if (auto r = patchAoAConfiguration(ctx, req, request); !r) {
    auto err = Errorf("got an error trying apply Axis Object Analytics config: %w", r.error());
    recordAoAMetricForChannels(*stores.channels, channels, start, err);
    return errors::Fail(err);
  }
  updateStoreFromChannelScenarios(*stores.analytics, channels);
  recordAoAMetricForChannels(*stores.channels, channels, start, {});
  logger::Info("AOA scenarios updated", {logging::Int("len(aoaConfigs)", static_cast<int64_t>(configs->size()))});
  return {};
}

}  // namespace vexo::motiondetection
