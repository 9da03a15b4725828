/*
 * Builds errors that carry context and converts them to errors::Error; New is Wrap with an empty
 * cause, so both stamp the time and apply options alike.
 */
#include "lib/errorsx/errorsx.h"

namespace vexo::errorsx {

std::string ContextErr::Text() const {
  if (!Err) return Msg;
  return Msg + ": " + Err.What();
}

errors::Error ContextErr::ToError() const { return errors::Error::WithPayload(Text(), *this, Err); }

ContextErr Wrap(errors::Error cause, std::string msg, const std::vector<Option>& opts) {
  ContextErr e;
  e.Msg = std::move(msg);
  e.Err = std::move(cause);
  e.Timestamp = std::chrono::system_clock::now();
  for (const auto& opt : opts) {
    // Calling an empty std::function throws, so empty options are skipped. Options run after the
    // other fields are set and may overwrite them.
    if (opt) opt(e);
  }
  return e;
}

ContextErr New(std::string msg, const std::vector<Option>& opts) { return Wrap(errors::Error{}, std::move(msg), opts); }

Option WithFields(std::map<std::string, nlohmann::json> fields) {
  return [fields = std::move(fields)](ContextErr& e) { e.Fields = fields; };
}

}  // namespace vexo::errorsx
