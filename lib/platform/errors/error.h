// Errors as values: an Error is a cheap,
// immutable handle that is either nil (default constructed) or carries a text,
// an optional wrapped cause, optional joined members, an optional HTTP status and
// an optional typed payload that callers can look up along the chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace vexo::errors {

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil

  // A new error with a fixed text. Two calls give two distinct errors;
  // keep a sentinel in a function-local static to compare by identity.
  static Error New(std::string text);
  // A wrapping error: `text` is the whole text (the cause's text is already in it),
  // `cause` stays reachable through Unwrap/Is/As.
  static Error Wrap(std::string text, Error cause);
  // errors.Join: nil members are dropped; all nil gives nil; text is one member per line.
  static Error Join(std::vector<Error> members);
  // An error that carries a typed value (for As lookups) beside its text.
  template <class T>
  static Error WithPayload(std::string text, T value, Error cause = {}) {
    Error e = Wrap(std::move(text), std::move(cause));
    e.node_->payload = std::make_shared<T>(std::move(value));
    e.node_->payload_type = std::type_index(typeid(T));
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The full text, causes included as wrapped ("" when nil).
  const std::string& What() const;
  // Same as What(); reads naturally at call sites that print errors.
  const std::string& Text() const { return What(); }

  // The directly wrapped cause (nil when none).
  Error Unwrap() const;
  // Joined members (empty unless made by Join).
  const std::vector<Error>& Members() const;

  // True when `target` is this error or anything reachable from it through causes
  // and joined members, compared by identity.
  bool Is(const Error& target) const;
  // True when the text of this error contains `fragment` (sentinel errors that
  // match by their fixed message text).
  bool Contains(std::string_view fragment) const;

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindPayload(std::type_index(typeid(T))));
  }

  // The HTTP status of the first error in the chain that has one, else 0.
  int HttpStatus() const;
  Error WithHttpStatus(int status) const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::vector<Error> members;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
    int http_status = 0;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  const void* FindPayload(std::type_index t) const;

  std::shared_ptr<Node> node_;
};

// Result<T> is the return of every fallible operation; Result<void> for those
// that only report success or failure. It is tl::expected<T, Error> under a name
// of its own so that dropping one unread is a compile-time warning (and an error
// in our builds: -Werror=unused-result).
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Convenience for Result<void> returns: `return errors::Ok();`
inline Result<void> Ok() { return {}; }

// Turns a Result<void> into a (possibly nil) Error.
inline Error ErrOf(const Result<void>& r) { return r ? Error{} : r.error(); }
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}

}  // namespace vexo::errors

namespace vexo {
using errors::Error;
using errors::Result;
}  // namespace vexo
