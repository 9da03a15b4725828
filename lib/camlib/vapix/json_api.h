// The members of an answer of the camera's JSON APIs that every such answer
// carries: the texts "apiVersion", "context" and "method", and "error", an object
// with the integer "code" and the text "message", absent or null when all is well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/platform/gojson/fields.h"

namespace vexo::vapix {

struct APIError {
  bool present = false;  // "error" is an object
  int64_t code = 0;
  std::string message;
};

// Reads "error" of answer through r, the reader of the answer's members; type
// names the error record in decoding errors.
inline void ReadAPIError(gojson::FieldReader& r, const nlohmann::json& answer, std::string_view type, APIError& out) {
  const nlohmann::json* err = r.Object(answer, "error", type);
  if (!err) return;
  out.present = true;
  gojson::FieldReader inError = r.In("error");
  inError.Int(*err, "code", out.code);
  inError.Text(*err, "message", out.message);
}

// Reads the envelope of answer through r: its texts (checked, not kept) and its
// "error".
inline void ReadEnvelope(gojson::FieldReader& r, const nlohmann::json& answer, std::string_view error_type,
                         APIError& out) {
  std::string apiVersion, context, method;
  r.Text(answer, "apiVersion", apiVersion);
  r.Text(answer, "context", context);
  r.Text(answer, "method", method);
  ReadAPIError(r, answer, error_type, out);
}

}  // namespace vexo::vapix
