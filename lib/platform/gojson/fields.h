// Typed members of decoded JSON, each read into its field by its key: the one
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
#include <map>
#include <memory>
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

// Two habits of the decoder that only some peers' error texts show; the other
// decoders keep the exact keys and name a misfit number by its kind alone.
struct ReaderOptions {
  // A member also matches its key in any case ("ID" for "id"), and every member
  // that matches is read in the object's order: the last one that is not null
  // wins, the first of the wrong kind fails.
  bool any_case = false;
  // A number that does not fit an integer field is named with its text
  // ("number 1.5", "number 18446744073709551615").
  bool number_literals = false;
};

template <class J>
class BasicFieldReader {
 public:
  // where: what the field names in error texts start with ("Claims.", or empty).
  explicit BasicFieldReader(std::string where = {}, ReaderOptions opts = {})
      : where_(std::move(where)), opts_(opts) {}

  void Text(const J& obj, std::string_view key, std::string& out, Presence p = Presence::Optional);
  // Int names the Go type "int" in errors, Int64 "int64"; both take an integer
  // that fits 64 bits.
  void Int(const J& obj, std::string_view key, int64_t& out, Presence p = Presence::Optional);
  void Int64(const J& obj, std::string_view key, int64_t& out, Presence p = Presence::Optional);
  void Real(const J& obj, std::string_view key, double& out, Presence p = Presence::Optional);
  void Bool(const J& obj, std::string_view key, bool& out, Presence p = Presence::Optional);
  // A list of texts; type names the list in errors ("[]string").
  void Texts(const J& obj, std::string_view key, std::vector<std::string>& out, Presence p = Presence::Optional);
  // An object of texts ("map[string]string"); a null value reads as "".
  void TextMap(const J& obj, std::string_view key, std::map<std::string, std::string>& out,
               Presence p = Presence::Optional);
  // The member of any kind, null when it is absent or null: for a member of the
  // decoder's own type (a time, say), which reports a wrong kind with Mismatch.
  const J* Value(const J& obj, std::string_view key, Presence p = Presence::Optional);
  // Keeps the error of member `key` holding v where a `type` was expected.
  void Mismatch(const J& v, std::string_view key, std::string_view type);
  // The member when it is an object (Object) or a list (Array); null when it is
  // absent or null, or of another kind (then the error names `type`).
  const J* Object(const J& obj, std::string_view key, std::string_view type, Presence p = Presence::Optional);
  const J* Array(const J& obj, std::string_view key, std::string_view type, Presence p = Presence::Optional);
  // True when the decoded value v as a whole is an object; false for null (the
  // record stays as it was) and for another kind (then the error names `type`
  // as the Go value's).
  bool Whole(const J& v, std::string_view type);
  // A reader of the members of member `key`, its error texts naming the path
  // through it. It keeps its errors in this reader (as a copy of a reader
  // does), so one check of the outermost reader covers every level.
  BasicFieldReader In(std::string_view key) const {
    return BasicFieldReader(where_ + std::string(key) + ".", opts_, err_);
  }
  // True when a list element of member `key` is an object; otherwise the error
  // names `type` and the answer is false.
  bool Element(const J& e, std::string_view key, std::string_view type);
  // Calls read(in, element) for each element of the list member `key`, whose
  // elements are records of Go type `type` ("[]" + type names the list), with
  // `in` a reader of the element's members; a null element reads as an empty
  // record. Stops at the first error.
  template <class F>
  void Records(const J& obj, std::string_view key, std::string_view type, F&& read) {
    const J* list = Array(obj, key, "[]" + std::string(type));
    if (!list) return;
    BasicFieldReader in = In(key);
    for (const J& e : *list) {
      if (!e.is_null() && !Element(e, key, type)) return;
      read(in, e);
      if (!ok()) return;
    }
  }

  // Keeps err when no error was kept yet (a nested reader's, say).
  void Fail(errors::Error err);
  const errors::Error& Err() const { return *err_; }
  bool ok() const { return !*err_; }
  // The kept error, or success.
  errors::Result<void> Result() const;
  // Throws the kept error as a DecodeError (for from_json).
  void ThrowIfFailed() const {
    if (*err_) throw DecodeError(*err_);
  }

 private:
  BasicFieldReader(std::string where, ReaderOptions opts, std::shared_ptr<errors::Error> err)
      : where_(std::move(where)), opts_(opts), err_(std::move(err)) {}
  // Calls read with each member to read in turn (none when it is absent or null,
  // or an error is kept), until an error is kept.
  template <class F>
  void Each(const J& obj, std::string_view key, Presence p, F&& read);
  void Integer(const J& obj, std::string_view key, int64_t& out, Presence p, std::string_view type);
  const J* Compound(const J& obj, std::string_view key, std::string_view type, Presence p, typename J::value_t kind);

  std::string where_;
  ReaderOptions opts_;
  // The first error, shared by the readers of the nested records.
  std::shared_ptr<errors::Error> err_ = std::make_shared<errors::Error>();
};

using FieldReader = BasicFieldReader<nlohmann::json>;
using OrderedFieldReader = BasicFieldReader<nlohmann::ordered_json>;

}  // namespace vexo::gojson
