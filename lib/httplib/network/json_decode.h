// Decoding of JSON answers: the first JSON value of a body, as a stream decoder
// reads it (trailing data is left alone; a body of only white space is "EOF").
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "lib/platform/errors/error.h"
#include "lib/platform/gojson/fields.h"

namespace vexo::network {

template <class Json = nlohmann::json>
errors::Result<Json> DecodeJSON(std::string_view body) {
  size_t start = body.find_first_not_of(" \t\r\n");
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

// Where a decoded answer goes: a function of the body.
using Target = std::function<errors::Result<void>(std::string_view body)>;

// A target that decodes the body's first JSON value into *out (a JSON value or any
// type with a from_json). A from_json that reads through a gojson field reader
// fails with the reader's error as it is.
template <class T>
Target Into(T* out) {
  return [out](std::string_view body) -> errors::Result<void> {
    if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
      auto value = DecodeJSON<T>(body);
      if (!value) return errors::Fail(value.error());
      *out = std::move(*value);
    } else {
      auto value = DecodeJSON<nlohmann::json>(body);
      if (!value) return errors::Fail(value.error());
      try {
        value->get_to(*out);
      } catch (const gojson::DecodeError& e) {
        return errors::Fail(e.error());
      } catch (const nlohmann::json::exception& e) {
        return errors::Fail(errors::Error::New(e.what()));
      }
    }
    return errors::Ok();
  };
}

}  // namespace vexo::network
