// Body options of camera calls that the requester takes wherever it takes a body.
#pragma once

#include <string>
#include <utility>

#include "lib/platform/errors/error.h"

namespace vexo::vapix_options {

// A form body: the text unchanged (the caller builds and escapes it), content type
// "application/x-www-form-urlencoded".
class FormBody {
 public:
  explicit FormBody(std::string text) : text_(std::move(text)) {}
  // The body and its content type.
  errors::Result<std::pair<std::string, std::string>> Request() const {
    return std::pair<std::string, std::string>(text_, "application/x-www-form-urlencoded");
  }

 private:
  std::string text_;
};

inline FormBody WWWFormURLEncoded(std::string text) { return FormBody(std::move(text)); }

}  // namespace vexo::vapix_options
