// Go-compatible text formatting. The agent's messages are contracts with its peers,
// so the formats are written Go-style ("%v", "%s", "%d", "%q", "%w", ...) and this
// package prints them byte for byte as the peers expect, for the value kinds we use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "lib/platform/errors/error.h"

namespace vexo::format {

// Double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, other control
// bytes as \x.., non-printable runes as \u.... or \U........; printable
// non-ASCII stays UTF-8, invalid bytes become \x.. escapes.
std::string Quote(std::string_view s);
// As Quote, with every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// The shortest text that reads back as the same double: exponent form ("1e+21",
// "1e-05") below 1e-4 and from 1e21 on, plain digits between; also what %v
// prints for a double.
std::string FormatFloatShortest(double f);

// One formatted argument, type-erased. Sprintf builds these from C++ values; the
// template engine builds them from its dynamic values, so both print through the
// one printer below.
struct Arg {
  enum class Kind {
    String,
    Int,
    Uint,
    Float,
    Bool,
    Error,
    Nil,
    Custom,  // a value with a String() text (a Go Stringer): %v, %s, %q, %x format that text
    List,    // elems are the elements
    Map,     // elems are key, value, key, value, ... in print order
    Struct,  // elems are the field values, fields their names (%+v prints them)
  };
  Kind kind = Kind::Nil;
  std::string s;  // String; Custom's text
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  bool is_float32 = false;
  errors::Error err;
  // The type's name in %T and bad-verb texts ("%!d(string=x)"); empty: the kind's usual name.
  std::string type;
  std::vector<Arg> elems;
  std::vector<std::string> fields;
};

// Formatting of user types: a type that has a member `std::string GoString() const`
// or an ADL-visible free function `std::string GoString(const T&)` prints that text for %v/%s.
template <class T, class = void>
struct HasMemberGoString : std::false_type {};
template <class T>
struct HasMemberGoString<T, std::void_t<decltype(std::declval<const T&>().GoString())>> : std::true_type {};

std::string DurationString(std::chrono::nanoseconds d);

template <class T>
Arg MakeArg(const T& v);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

std::string VText(const Arg& a);  // the %v text of an argument

// The Go type name an argument made from a T reports.
template <class T>
std::string GoTypeName() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<D, char> || (std::is_integral_v<D> && std::is_signed_v<D>) ||
                       std::is_enum_v<D>) {
    return "int";
  } else if constexpr (std::is_integral_v<D>) {
    return "uint";
  } else if constexpr (std::is_floating_point_v<D>) {
    return std::is_same_v<D, float> ? "float32" : "float64";
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    return "*errors.errorString";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return "string";
  } else if constexpr (IsOptional<D>::value) {
    return GoTypeName<typename D::value_type>();
  } else if constexpr (IsVector<D>::value) {
    return "[]" + GoTypeName<typename D::value_type>();
  } else if constexpr (IsMap<D>::value) {
    return "map[" + GoTypeName<typename D::key_type>() + "]" + GoTypeName<typename D::mapped_type>();
  } else {
    return "value";
  }
}
}  // namespace detail

template <class T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::Int;  // Go has no char type; a byte prints as a number
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::Float;
    a.f = v;
    a.is_float32 = std::is_same_v<D, float>;
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    if (v) {
      a.kind = Arg::Kind::Error;
      a.err = v;
    } else {
      a.kind = Arg::Kind::Nil;
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::Nil;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::Kind::String;
    a.s = std::string(std::string_view(v));
  } else if constexpr (detail::IsDuration<D>::value) {
    a.kind = Arg::Kind::Custom;
    a.s = DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::IsOptional<D>::value) {
    if (v) return MakeArg(*v);
    a.kind = Arg::Kind::Nil;
  } else if constexpr (detail::IsVector<D>::value) {
    a.kind = Arg::Kind::List;
    a.elems.reserve(v.size());
    for (const auto& e : v) a.elems.push_back(MakeArg(e));
    a.type = "[]" + detail::GoTypeName<typename D::value_type>();
  } else if constexpr (detail::IsMap<D>::value) {
    a.kind = Arg::Kind::Map;
    a.elems.reserve(2 * v.size());
    for (const auto& [k, e] : v) {
      a.elems.push_back(MakeArg(k));
      a.elems.push_back(MakeArg(e));
    }
    a.type = "map[" + detail::GoTypeName<typename D::key_type>() + "]" + detail::GoTypeName<typename D::mapped_type>();
  } else if constexpr (HasMemberGoString<D>::value) {
    a.kind = Arg::Kind::Custom;
    a.s = v.GoString();
  } else {
    a.kind = Arg::Kind::Custom;
    a.s = GoString(v);  // ADL
  }
  return a;
}

// How the printer treats %w.
struct PrintOptions {
  // true (Errorf): %w prints its operand as %v does. false (Sprintf, template
  // printf): %w is a bad verb.
  bool wrap_verb = true;
  // When not 0, the text stops growing past this many bytes (a width or precision
  // can ask for megabytes per operand).
  size_t max_len = 0;
};

// Formats `fmt` with printf-style verbs (flags, width, precision, "*", "[n]" argument
// indexes) over already converted arguments, with fmt's texts for what does not
// fit ("%!d(string=x)", "%!d(MISSING)", "%!(EXTRA int=1)", ...). When `wrapped` is
// given, it receives the indexes of the operands of %w verbs; `overflow` tells
// whether options.max_len cut the text short.
std::string FormatArgs(std::string_view fmt, const std::vector<Arg>& args, const PrintOptions& options = {},
                       std::vector<size_t>* wrapped = nullptr, bool* overflow = nullptr);
// The text of one value as %v prints it.
std::string PrintArg(const Arg& a);

template <class... Ts>
std::string Sprintf(std::string_view fmt, const Ts&... args) {
  return FormatArgs(fmt, std::vector<Arg>{MakeArg(args)...});
}

// Errorf: the text as Sprintf gives it; every %w operand becomes a cause
// (one %w wraps it, several join them for Is/As while the text stays as printed).
errors::Error ErrorfArgs(std::string_view fmt, const std::vector<Arg>& args);
template <class... Ts>
errors::Error Errorf(std::string_view fmt, const Ts&... args) {
  return ErrorfArgs(fmt, std::vector<Arg>{MakeArg(args)...});
}

}  // namespace vexo::format

namespace vexo {
using format::Errorf;
using format::Sprintf;
}  // namespace vexo
