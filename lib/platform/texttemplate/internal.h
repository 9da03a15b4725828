// Shared helpers of the engine and its function library (not a public interface).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"
#include "lib/platform/format/format.h"
#include "lib/platform/lookup/lookup.h"
#include "lib/platform/texttemplate/template.h"

namespace vexo::texttemplate::internal {

// ---- the running render's budget ----------------------------------------------
// A render binds its Limits to its thread while it runs; the engine and the
// functions draw on them through these calls. Past a limit they throw
// LimitExceeded (not a std::exception, so that no function's own error handling
// turns it into a value), and the failure sticks: every later draw of that render
// throws again. Outside a render they cost nothing and never throw.
struct LimitExceeded {
  std::string msg;
};
// Spends steps of work; checks the deadline and the caller's Context every few
// hundred steps.
void Spend(uint64_t steps);
// A costly call is about to start: spends its steps and checks the clock now.
void SpendCostly(uint64_t steps);
// Checks the deadline and the Context at once (inside long single calls).
void CheckTime();
// Whether the running render has ended (deadline, Context or a limit): what
// long-running library code (key generation) polls to give up early.
bool Expired();
// Fails unless `bytes` more would still fit the value budget; called before a
// large allocation, so that it is never made.
void Reserve(size_t bytes);
// Charges a value payload of `bytes`; returns the render's id (0 outside a
// render) for Refund when the payload is freed.
uint64_t Charge(size_t bytes);
void Refund(uint64_t render, size_t bytes);
// The room left in the value budget (unbounded outside a render).
size_t ValueRoom();

// Values nest at most this deep inside a render: every walk over them (printing,
// comparing, copying, freeing) recurses once a level.
inline constexpr int kMaxValueDepth = 100;
// Fails the render when a value being built nests deeper than kMaxValueDepth.
void CheckDepth(int depth);

// One node of a walk over a value (printing, comparing, converting). One list can
// be held many times over, so that a small value can stand for a huge tree: each
// node visited is a step, the bytes the walk builds for it (a format or JSON node,
// its text) count against the room in the value budget while the walk runs, and
// the walk's nesting is bounded.
class WalkStep {
 public:
  explicit WalkStep(size_t node_bytes = 0);
  ~WalkStep();
  WalkStep(const WalkStep&) = delete;
  WalkStep& operator=(const WalkStep&) = delete;

 private:
  bool counted_ = false;
};

// Binds a render's limits to this thread for its lifetime (the previous binding
// comes back after it).
class RenderScope {
 public:
  RenderScope(const Context& ctx, const Limits& limits);
  ~RenderScope();
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;

 private:
  void* state_;
  void* previous_;
};
// "2 MiB", "512 KiB", "100 bytes"; "5s", "250ms".
std::string SizeText(size_t bytes);
std::string DurationText(std::chrono::milliseconds d);

// What one map entry costs beside its key: the tree node, the key and the value.
inline constexpr size_t kMapEntryBytes = 64 + sizeof(std::string) + sizeof(Value);

// What one piece of a split text costs while it is built: the string, its Value
// and its share of the list.
inline constexpr size_t kPieceBytes = 64 + sizeof(std::string) + sizeof(Value);

// Step costs of the costly functions, in units of one range iteration or call
// (about a microsecond of work on the device each).
inline constexpr uint64_t kCostRSA4096 = 200000;
inline constexpr uint64_t kCostRSA2048 = 40000;
inline constexpr uint64_t kCostDSA = 200000;
inline constexpr uint64_t kCostSmallKey = 200;  // ECDSA P-256, Ed25519
inline constexpr uint64_t kCostBcrypt = 20000;
inline constexpr uint64_t kCostScrypt = 40000;
// Bytes of argument text (or list and map entries) a call may touch per step.
inline constexpr uint64_t kArgBytesPerStep = 1024;
inline constexpr uint64_t kArgItemsPerStep = 1024;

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
// `limit`; the lookup's error ("lookup <name>: no such host", its time-out, ...)
// when it fails or takes longer.
errors::Result<std::string> LookupFirstHost(std::string_view name, std::chrono::milliseconds limit);
// The same over another resolver (tests).
errors::Result<std::string> LookupFirstHost(std::string_view name, std::chrono::milliseconds limit,
                                            lookup::Blocking resolve);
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
