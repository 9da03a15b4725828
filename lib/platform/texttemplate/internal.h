// Shared helpers of the engine and its function library (not a public interface).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/format/format.h"
#include "lib/platform/texttemplate/template.h"

namespace vexo::texttemplate::internal {

// The engine's own functions (and, or, not, len, index, print, eq, ...).
const FuncMap& Builtins();
// Methods callable on values of a type (time.Time, *semver.Version), receiver first.
const FuncMap* MethodsFor(GoType t);
const FuncMap& TimeMethods();
const FuncMap& SemverMethods();

// Registration helpers.
inline Function Fn(std::vector<Param> params, FuncImpl f, bool variadic = false) {
  return Function{Signature{std::move(params), variadic}, std::move(f)};
}
inline errors::Result<Value> Ok(Value v) { return v; }
inline tl::unexpected<Error> Err(std::string msg) { return errors::Fail(Error::New(std::move(msg))); }

// The generic library's conversions (spf13/cast style: lenient, zero on failure).
int64_t ToInt64(const Value& v);
double ToFloat64(const Value& v);
// The text of a value: strings as they are, others as %v prints them.
std::string Strval(const Value& v);
// Lists of strings from any list (nil elements dropped) or a single value.
std::vector<std::string> Strslice(const Value& v);
// The generic library's emptiness (zero numbers, empty texts and collections, nil).
bool Empty(const Value& v);
Value StringList(std::vector<std::string> v);
// Cryptographically random bytes, and a random number below n (n > 0).
std::string RandomBytes(size_t n);
uint64_t RandomUint(uint64_t n);
// Checks a "$2a$" bcrypt hash against a password.
bool BcryptVerify(const std::string& password, const std::string& hash);
// The printer's view of a value (format::Sprintf prints through it).
format::Arg ToFormatArg(const Value& v);
// The first address the system resolver gives for a name, waiting at most
// `limit`; nothing when the lookup fails or takes longer.
std::optional<std::string> LookupFirstHost(std::string_view name, std::chrono::milliseconds limit);
// The same over another resolver (tests).
std::optional<std::string> LookupFirstHost(std::string_view name, std::chrono::milliseconds limit,
                                           std::function<std::optional<std::string>(const std::string&)> resolve);
inline constexpr std::chrono::milliseconds kHostLookupLimit{2000};
// Go %q of a string.
std::string GoQuote(std::string_view s);

// Registration of each family into one map.
void AddStringFuncs(FuncMap& m);
void AddListFuncs(FuncMap& m);
void AddDictFuncs(FuncMap& m);
void AddMathFuncs(FuncMap& m);
void AddConvFuncs(FuncMap& m);
void AddEncodingFuncs(FuncMap& m);
void AddDateFuncs(FuncMap& m);
void AddRegexFuncs(FuncMap& m);
void AddSemverFuncs(FuncMap& m);
void AddCryptoFuncs(FuncMap& m);

}  // namespace vexo::texttemplate::internal
