// The error of an HTTP answer whose status is not a success: its status code, an
// optional read failure and the whole body. It travels inside a vexo::Error as a
// payload (found along a wrapped chain with As<httperror::Error>() for the body);
// the status is read as every error's is, with errors::Error::HttpStatus().
#pragma once

#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"

namespace vexo::httperror {

class Error {
 public:
  Error(int status, std::string err, std::string body)
      : StatusCode(status), Err(std::move(err)), body_(std::move(body)) {}

  // "<status> <Err>: <body>"; with an empty Err, "<status> : <body>".
  std::string What() const;
  // The whole response body.
  const std::string& Message() const { return body_; }
  int Status() const { return StatusCode; }

  int StatusCode = 0;
  // Empty, or "error reading response body: ..." when the body could not be read.
  std::string Err;

 private:
  std::string body_;
};

// The error value for an answer of `status` whose body was read as `body` (or
// failed to read). The returned error carries the httperror::Error payload and the
// HTTP status.
errors::Error NewHTTPError(int status, const errors::Result<std::string>& body);
inline errors::Error NewHTTPError(int status, const std::string& body) {
  return NewHTTPError(status, errors::Result<std::string>(body));
}

}  // namespace vexo::httperror
