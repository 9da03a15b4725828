/*
 * Sends a status and text along one of two paths, chosen by whether the writer is also a
 * FullWriter. A failed write is logged and not returned, so callers cannot react to it.
 */
#include "src/util/write_message.h"

#include <nlohmann/json.hpp>

#include "lib/platform/gojson/gojson.h"
#include "src/logger/logger.h"

namespace vexo::util {

void WriteMessage(http::ResponseWriter& w, int status, const HeaderMap* headers, std::string_view message) {
  std::string text(message);
  if (status != 200) text = "{\"message\": " + gojson::QuoteString(message, /*escape_html=*/false) + "}";

  if (auto* full = dynamic_cast<http::FullWriter*>(&w)) {
    auto r = full->FullWrite(status, text);
    if (!r) logger::Error("failed to write WebSocket response", {logger::Err(r.error())});
    return;
  }
  if (headers != nullptr) {
    for (const auto& [key, values] : *headers) {
      // Values after the first are dropped, and a name with an empty list is skipped.
      if (!values.empty()) w.Headers().Set(key, values.front());
    }
  }
  w.WriteHeader(status);
  auto r = w.Write(text);
  if (!r) logger::Error("failed to write HTTP response", {logger::Err(r.error())});
}

}  // namespace vexo::util
