// The camera's recording and motion-detection configuration, as the rest of the
// agent drives it.
#pragma once

#include <map>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::cameraconfig {

// One stream profile as the camera reports it.
struct ProfileInfo {
  bool Exists = false;
  std::string Description;
  std::string Parameters;  // key=value pairs joined by "&"
  bool operator==(const ProfileInfo&) const = default;
};

using Profiles = std::map<std::string, ProfileInfo>;

// One rule of the camera's action service.
struct ActionRule {
  std::string Name;
  std::string RuleID;
  std::string PrimaryAction;  // id of the rule's primary action configuration
  bool Enabled = false;
  bool operator==(const ActionRule&) const = default;
};

// Rules by name, as the rule set-ups take them.
using ActionRules = std::map<std::string, ActionRule>;

class Config {
 public:
  virtual ~Config() = default;
  virtual errors::Result<void> ApplyAxisObjectAnalyticsScenarios(const Context& ctx,
                                                                 devicerequester::Requester& req) = 0;
  virtual errors::Result<void> ApplyDefaultRecordingSplit(const Context& ctx, devicerequester::Requester& req) = 0;
  virtual errors::Result<void> ApplyMotionDetectionRules(const Context& ctx, devicerequester::Requester& req,
                                                         const ActionRules& rules) = 0;
  // The parameter text of the default recording stream profile.
  virtual std::string DefaultProfileParameters() const = 0;
  virtual errors::Result<void> EnsureDefaultRecordingProfile(const Context& ctx, devicerequester::Requester& req) = 0;
  virtual errors::Result<void> EnsureRecordingRule(const Context& ctx, devicerequester::Requester& req,
                                                   const ActionRules& rules) = 0;
  // Stream profiles by name.
  virtual errors::Result<Profiles> GetProfileInfo(const Context& ctx, devicerequester::Requester& req) = 0;
};

}  // namespace vexo::cameraconfig
