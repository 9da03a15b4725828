// The single answer of a route that may run behind the cloud tunnel or on the
// local HTTP server: on the tunnel's writer it leaves as one response frame.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/http/http.h"

namespace vexo::util {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Writes status and message in one go. A status other than 200 wraps the message
// as {"message": "<message>"}. On a http::FullWriter the header map is not applied.
void WriteMessage(http::ResponseWriter& w, int status, const HeaderMap* headers, std::string_view message);
inline void WriteMessage(http::ResponseWriter& w, int status, std::string_view message) {
  WriteMessage(w, status, nullptr, message);
}

}  // namespace vexo::util
