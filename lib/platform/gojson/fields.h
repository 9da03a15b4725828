// Typed members of decoded JSON, read as Go's decoder fills a struct: the one
// field reader of every decoder of camera and cloud answers, with the decoder's
// error texts.
//
// A member of the wrong kind fails with "json: cannot unmarshal <kind> into Go
// struct field <where><key> of type <type>"; an absent or null member leaves the
// field as it was, unless the member is required ("json: missing required field
// <where><key>"). The first error is kept and later reads of the same reader do
// nothing, so a decoder reads its fields in a row and checks once.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/errors/error.h"

namespace vexo::gojson {

enum class Presence { Optional, Required };

// "json: cannot unmarshal <kind> into Go value of type <type>": a whole value of
// the wrong kind.
template <class J>
errors::Error ValueTypeError(const J& v, std::string_view type);
// "json: cannot unmarshal <kind> into Go struct field <field> of type <type>".
template <class J>
errors::Error FieldTypeError(const J& v, std::string_view field, std::string_view type);

// What a from_json that reads through a field reader throws, so that the JSON
// target of a request (network::Into) reports the reader's error unchanged.
class DecodeError : public std::exception {
 public:
  explicit DecodeError(errors::Error err) : err_(std::move(err)), text_(err_.What()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const errors::Error& error() const { return err_; }

 private:
  errors::Error err_;
  std::string text_;
};

template <class J>
class BasicFieldReader {
 public:
  // where: what the field names in error texts start with ("Claims.", or empty).
  explicit BasicFieldReader(std::string where = {}) : where_(std::move(where)) {}

  void Text(const J& obj, std::string_view key, std::string& out, Presence p = Presence::Optional);
  // Int names the Go type "int" in errors, Int64 "int64"; both take an integer
  // that fits 64 bits.
  void Int(const J& obj, std::string_view key, int64_t& out, Presence p = Presence::Optional);
  void Int64(const J& obj, std::string_view key, int64_t& out, Presence p = Presence::Optional);
  void Real(const J& obj, std::string_view key, double& out, Presence p = Presence::Optional);
  void Bool(const J& obj, std::string_view key, bool& out, Presence p = Presence::Optional);
  // A list of texts; type names the list in errors ("[]string").
  void Texts(const J& obj, std::string_view key, std::vector<std::string>& out, Presence p = Presence::Optional);
  // The member when it is an object (Object) or a list (Array); null when it is
  // absent or null, or of another kind (then the error names `type`).
  const J* Object(const J& obj, std::string_view key, std::string_view type, Presence p = Presence::Optional);
  const J* Array(const J& obj, std::string_view key, std::string_view type, Presence p = Presence::Optional);
  // True when a list element of member `key` is an object; otherwise the error
  // names `type` and the answer is false.
  bool Element(const J& e, std::string_view key, std::string_view type);

  // Keeps err when no error was kept yet (a nested reader's, say).
  void Fail(errors::Error err);
  const errors::Error& Err() const { return err_; }
  bool ok() const { return !err_; }
  // The kept error, or success.
  errors::Result<void> Result() const;
  // Throws the kept error as a DecodeError (for from_json).
  void ThrowIfFailed() const {
    if (err_) throw DecodeError(err_);
  }

 private:
  // The member to read, or null (absent, null, or an error already kept).
  const J* Member(const J& obj, std::string_view key, Presence p);
  void Mismatch(const J& v, std::string_view key, std::string_view type);
  void Integer(const J& obj, std::string_view key, int64_t& out, Presence p, std::string_view type);
  const J* Compound(const J& obj, std::string_view key, std::string_view type, Presence p, typename J::value_t kind);

  std::string where_;
  errors::Error err_;
};

using FieldReader = BasicFieldReader<nlohmann::json>;
using OrderedFieldReader = BasicFieldReader<nlohmann::ordered_json>;

}  // namespace vexo::gojson
