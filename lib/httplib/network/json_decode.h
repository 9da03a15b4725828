// Decoding of JSON answers: the first JSON value of a body, as a stream decoder
// reads it (trailing data is left alone; a body of only white space is "EOF").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "lib/httplib/network/json_target.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/gojson/fields.h"

namespace vexo::network {

// For nlohmann::json and nlohmann::ordered_json, both compiled once, in
// json_decode.cpp, so that the library's stream parser is not compiled again
// in every unit that decodes an answer.
template <class Json = nlohmann::json>
errors::Result<Json> DecodeJSON(std::string_view body);
extern template errors::Result<nlohmann::json> DecodeJSON<nlohmann::json>(std::string_view body);
extern template errors::Result<nlohmann::ordered_json> DecodeJSON<nlohmann::ordered_json>(std::string_view body);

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

template <class T>
struct IntoTarget {
  static Target Make(T* out) { return Into(out); }
};

}  // namespace vexo::network
