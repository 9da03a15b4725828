// JSON text as the cloud's peers write it: compact, object keys in the order the
// value holds them (use ordered_json where the order is observable), "<", ">", "&",
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and numbers in
// their shortest form (3 not 3.0, 1e+21 not 1e21).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vexo::gojson {

struct Options {
  bool escape_html = true;  // "<", ">", "&" as \u003c, \u003e, \u0026
  std::string prefix;       // MarshalIndent's prefix
  std::string indent;       // MarshalIndent's indent; empty means compact
};

std::string Marshal(const nlohmann::json& v, const Options& opt = {});
std::string Marshal(const nlohmann::ordered_json& v, const Options& opt = {});
inline std::string MarshalIndent(const nlohmann::ordered_json& v, std::string prefix, std::string indent) {
  return Marshal(v, Options{true, std::move(prefix), std::move(indent)});
}
// A Go string literal in JSON (the quoted form of one text).
std::string QuoteString(std::string_view s, bool escape_html = true);
// A double in the shortest text that reads back the same (exponent form below 1e-6 and from 1e21).
std::string FormatNumber(double f);

// The kind of a JSON value as decoding errors name it in "json: cannot unmarshal <kind> into ..."
// errors: "bool", "number", "array", "object" or "string".
const char* Kind(const nlohmann::json& v);

}  // namespace vexo::gojson
