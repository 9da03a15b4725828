// The "error" member of a camera JSON API's answer ("code", "message"), read as
// the NTP and DNS answers carry it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/platform/gojson/fields.h"

namespace vexo::ntp {

// Reads "error" of answer through r; absent or null leaves code and message as they are.
inline void ReadAPIError(gojson::FieldReader& r, const nlohmann::json& answer, int64_t& code, std::string& message) {
  const nlohmann::json* err = r.Object(answer, "error", "ntp.APIError");
  if (!err) return;
  gojson::FieldReader inError = r.In("error");
  inError.Int(*err, "code", code);
  inError.Text(*err, "message", message);
}

}  // namespace vexo::ntp
