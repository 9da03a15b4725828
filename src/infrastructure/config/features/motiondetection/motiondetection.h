// Motion detection on every video channel: one motion scenario per channel in
// the camera's Object Analytics application, and one camera action rule per
// channel that sends a TCP notification to the local video manager while the
// channel's scenario is active (the message is the channel's cloud channel id).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/cameraconfig/cameraconfig.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::motiondetection {

// Carried by the scenario step's errors: the label under which a failure is counted.
struct AxisObjectAnalyticsError {
  std::string ErrorType;
};
// Carried by the rule step's errors.
struct AxisRulesError {
  std::string ErrorType;
};

// Where the camera sends motion notifications (the local video manager).
struct NotificationTarget {
  std::string Host = "0.0.0.0";
  std::string Port = "8098";
};

// Object Analytics' configuration capabilities; only the filter types are used.
struct ConfigurationCapabilitiesResp {
  std::vector<std::string> FilterTypes;
};

// The capabilities, fetched once per process (a failed fetch is asked again).
class CapabilitiesCache {
 public:
  errors::Result<ConfigurationCapabilitiesResp> GetData(const Context& ctx, devicerequester::Requester& req);
  // Tests: forget the cached answer.
  void reset();

 private:
  errors::Result<ConfigurationCapabilitiesResp> refreshData(const Context& ctx, devicerequester::Requester& req);
  std::optional<ConfigurationCapabilitiesResp> cache_;
  std::shared_mutex mutex_;
};

CapabilitiesCache& GetCapabilitiesCacheInstance();

// Finds or creates the motion scenario of each channel of the analytics store,
// writes the configuration back when one was created, and records scenario and
// device ids in that store (the channel store gives the cloud ids of the
// metrics).
errors::Result<void> applyAxisObjectAnalyticsScenarios(const Context& ctx, devicerequester::Requester& req,
                                                       const channel::Stores& stores);

// Creates the notification rule of every channel of the stores that has its
// scenario and a cloud channel id and whose rule (by name) the camera lacks.
errors::Result<void> applyMotionDetectionRules(const Context& ctx, devicerequester::Requester& req,
                                               const cameraconfig::ActionRules& rules, const channel::Stores& stores,
                                               const NotificationTarget& target = {});

// Parts exposed for tests.
// The id of the first scenario of that name whose id is a number.
std::pair<bool, int64_t> findExistingScenario(const nlohmann::ordered_json& data, const std::string& name);
// One more than the largest numeric scenario id (ids that are no number are
// passed over), at least 1.
int64_t getNewScenarioId(const nlohmann::ordered_json& data);
// The default scenario of a channel, as the generic object that is written.
nlohmann::ordered_json generateDefaultVelmoraMotionScenario(const nlohmann::ordered_json& data,
                                                            const ConfigurationCapabilitiesResp& caps, int64_t id,
                                                            const std::string& name, int64_t deviceID);
// The two SOAP bodies of a notification rule (every inserted value XML-escaped).
std::string actionConfigurationBody(const std::string& ruleName, const std::string& host, const std::string& port,
                                    const std::string& message);
std::string actionRuleBody(const std::string& deviceID, const std::string& scenarioID, const std::string& ruleName,
                           const std::string& configurationID);

}  // namespace vexo::motiondetection
