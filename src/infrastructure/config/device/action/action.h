// One rule of the camera's action service.
#pragma once

#include <map>
#include <string>

namespace vexo::action {

struct ActionRule {
  std::string Name;
  std::string RuleID;
  std::string PrimaryAction;  // id of the rule's primary action configuration
  bool Enabled = false;
  bool operator==(const ActionRule&) const = default;
};

// Rules by name, as the rule set-ups take them.
using ActionRules = std::map<std::string, ActionRule>;

}  // namespace vexo::action
