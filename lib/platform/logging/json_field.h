// JSON-valued log fields. Kept apart from logging.h: only the units that log
// nested JSON pay for the JSON library's header.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lib/platform/logging/logging.h"

namespace vexo::logging {

struct JsonValue {
  nlohmann::ordered_json value;
};

Field Any(std::string key, nlohmann::ordered_json v);

}  // namespace vexo::logging
