// An error value with context for JSON error answers: a message, an optional
// cause, free-form fields (the HTTP helpers keep the status code there), the time
// it was made and an optional stack excerpt that is kept but never sent.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/errors/error.h"

namespace vexo::errorsx {

struct ContextErr {
  std::string Msg;
  errors::Error Err;  // the cause, may be nil
  std::map<std::string, nlohmann::json> Fields;
  std::chrono::system_clock::time_point Timestamp;
  std::string Stack;

  // Msg, or "Msg: <cause>" when there is a cause.
  std::string Text() const;
  // The same as a vexo::Error: the text, the cause kept for Is, and this value as
  // a payload for As<ContextErr>().
  errors::Error ToError() const;
};

// Changes a ContextErr after it was made.
using Option = std::function<void(ContextErr&)>;

ContextErr New(std::string msg, const std::vector<Option>& opts = {});
ContextErr Wrap(errors::Error cause, std::string msg, const std::vector<Option>& opts = {});

// Replaces Fields with the given map.
Option WithFields(std::map<std::string, nlohmann::json> fields);

}  // namespace vexo::errorsx
