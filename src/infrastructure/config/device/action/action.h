// Client of the camera's action service (SOAP over HTTP): the action
// configurations (what to do, such as recording a stream to the SD card) and
// the action rules (when to do it). Stateless; every call sends one request.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/cameraconfig/cameraconfig.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::action {

// One action configuration as the camera lists it.
struct ActionConfiguration {
  std::string Name;
  std::string ConfigurationID;
  std::string TemplateToken;
  std::map<std::string, std::string> Parameters;

  // The template token, lower-cased, contains "recording".
  bool IsRecording() const;
  // IsRecording and the parameter "storage_id" is "SD_DISK" in any case.
  bool RecordsToSDCard() const;
  bool operator==(const ActionConfiguration&) const = default;
};

// One action rule as the camera lists it (Name, RuleID, PrimaryAction, Enabled).
using ActionRule = cameraconfig::ActionRule;
// Configurations by ConfigurationID.
using ActionConfigurations = std::map<std::string, ActionConfiguration>;
// Rules by Name; of several rules of one name the last listed.
using ActionRules = cameraconfig::ActionRules;

errors::Result<ActionConfigurations> GetActionConfigurations(const Context& ctx, devicerequester::Requester& req);
// Adds a configuration that records the stream profile of the camera number to
// the SD card; gives the new configuration's id.
errors::Result<std::string> AddActionConfiguration(const Context& ctx, devicerequester::Requester& req,
                                                   const std::string& profileName, int64_t cameraNumber);
errors::Result<ActionRules> GetActionRules(const Context& ctx, devicerequester::Requester& req);
// Adds an enabled rule that runs the configuration while the camera reports
// itself ready; gives the new rule's id (empty when the camera names none).
errors::Result<std::string> AddActionRule(const Context& ctx, devicerequester::Requester& req,
                                          const std::string& name, const std::string& primaryAction);
errors::Result<void> RemoveActionRule(const Context& ctx, devicerequester::Requester& req,
                                      const std::string& ruleID);

// The request bodies, as sent (every inserted value XML-escaped).
std::string GetActionConfigurationsBody();
std::string GetActionRulesBody();
std::string AddActionConfigurationBody(const std::string& profileName, int64_t cameraNumber);
std::string AddActionRuleBody(const std::string& name, const std::string& primaryAction);
std::string RemoveActionRuleBody(const std::string& ruleID);

}  // namespace vexo::action
