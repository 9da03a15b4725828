/*
 * Reads the first JSON value of a body through the library's stream operator, which stops where
 * that value ends instead of rejecting what follows.
 */
#include "lib/httplib/network/json_decode.h"

#include <sstream>
#include <string>

namespace vexo::network {

template <class Json>
errors::Result<Json> DecodeJSON(std::string_view body) {
  size_t start = body.find_first_not_of(" \t\r\n");
  // Checked before parsing, so that an empty or blank body gives "EOF" and not a parser message.
  if (start == std::string_view::npos) return errors::Fail(errors::Error::New("EOF"));
  std::istringstream in{std::string(body.substr(start))};
  Json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::Error::New(e.what()));
  }
  return value;
}

template errors::Result<nlohmann::json> DecodeJSON<nlohmann::json>(std::string_view body);
template errors::Result<nlohmann::ordered_json> DecodeJSON<nlohmann::ordered_json>(std::string_view body);

}  // namespace vexo::network
