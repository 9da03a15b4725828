// The error body of the cloud services: {"error": "...", "data": ...}.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vexo::httplib_response {

struct ErrorResponse {
  std::string Error;
  nlohmann::json Data;  // null when absent; omitted from the JSON then
};

inline void to_json(nlohmann::json& j, const ErrorResponse& r) {
  j = nlohmann::json{{"error", r.Error}};
  if (!r.Data.is_null()) j["data"] = r.Data;
}

// Missing keys keep their zero values; a key of the wrong type is an error
// (nlohmann::json::type_error).
inline void from_json(const nlohmann::json& j, ErrorResponse& r) {
  if (j.is_null()) return;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "cannot decode " + std::string(j.type_name()) + " into ErrorResponse", &j);
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) r.Error = it->get<std::string>();
  if (auto it = j.find("data"); it != j.end()) r.Data = *it;
}

}  // namespace vexo::httplib_response
