/*
 * Builds the error for an unsuccessful HTTP answer, with its text, payload and status.
 */
#include "src/interface/httperror/httperror.h"

#include "lib/platform/format/format.h"

namespace vexo::httperror {

std::string Error::What() const { return Sprintf("%d %s: %s", StatusCode, Err, body_); }

errors::Error NewHTTPError(int status, const errors::Result<std::string>& body) {
  Error value(status, "", "");
  if (body) {
    value = Error(status, "", *body);
  } else {
    value = Error(status, Sprintf("error reading response body: %v", body.error()), "");
  }
  // Taken before value is moved into the payload, because the move may empty the strings the text
  // is made from.
  std::string text = value.What();
  return errors::Error::WithPayload(std::move(text), std::move(value)).WithHttpStatus(status);
}

}  // namespace vexo::httperror
