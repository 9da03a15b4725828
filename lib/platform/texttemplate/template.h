// A text-template engine for the Go template action language: "{{ }}" actions
// with pipelines, variables, if/range/with, define/template/block and a
// function map, rendering over the dynamic Value type.
//
//   texttemplate::Template t("current");
//   t.Funcs(texttemplate::GenericFuncMap());
//   if (auto r = t.Parse(text); !r) ...;        // "template: current:3: ..."
//   auto out = t.Execute(data);                 // Result<std::string>
//   auto out = t.Execute(data, ctx, limits);    // bounded by the Context and Limits
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/texttemplate/parse.h"
#include "lib/platform/texttemplate/value.h"

namespace vexo::texttemplate {

// The Go parameter type a function declares; arguments are converted and checked
// against it the way the Go engine does (so `upper 3` fails, `indent 4 .x` works).
enum class Param : uint8_t {
  Any,     // interface{}: a missing value arrives as Nil
  Raw,     // reflect.Value: the value as it is, Invalid included (builtins)
  String,  // string
  Int,     // int
  Uint32,  // uint32
  Float64,
  Bool,
  Map,   // map[string]interface {}
  List,  // []interface {}
  Time,  // time.Time
  Cert,  // a certificate record
};

struct Signature {
  std::vector<Param> params;  // with variadic, the last entry is the element type of the "..." part
  bool variadic = false;
};

using Args = std::vector<Value>;
// A failure is reported as "error calling NAME: <text>".
using FuncImpl = std::function<errors::Result<Value>(Args& args)>;

struct Function {
  Signature sig;
  FuncImpl fn;
};

using FuncMap = std::map<std::string, Function, std::less<>>;

// Execution limits that keep a hostile template from exhausting the device.
inline constexpr int kMaxTemplateDepth = 1000;
inline constexpr size_t kMaxListLen = 100000;
inline constexpr size_t kMaxStringLen = 16 * 1024 * 1024;

// What one render may spend, so that no template can hold its thread, the CPU or
// the device's memory. A render past any limit fails with an error naming it.
// The defaults are for cloud manifests: a real one (a dozen apps with settings)
// renders in milliseconds, takes a few thousand steps, a few hundred KiB of values
// and a few KiB of text, so each limit leaves two orders of magnitude or more.
struct Limits {
  // Wall time of the render (zero: none); the Context's deadline and cancellation
  // apply as well.
  std::chrono::milliseconds deadline{5000};
  // Work: each range iteration, template call and function call is one step; the
  // costly functions (key generation, password hashes, work over large
  // arguments) cost more.
  uint64_t steps = 1000000;
  // Bytes that the values the render builds (strings, lists, maps) hold at once.
  size_t value_bytes = 8 << 20;
  // Length of the rendered text: the YAML reader's node limit allows no more in a
  // useful manifest, and the text is held twice (rendered and parsed) at the peak.
  size_t output_bytes = 2 << 20;
};

// Payload of a render error caused by one of the Limits (deadline, steps, value
// budget, text length): the same text with the same data fails the same way
// again. A render stopped by its Context's end carries none. Look it up with As<>.
struct LimitError {};

// Limits of a YAML document read from a rendered template, checked with the
// event parser before any node is built: yaml-cpp's tree costs some 500 bytes a
// node, so the node count bounds the memory a document can take.
struct YAMLLimits {
  size_t nodes = 20000;  // scalars, collections and aliases, an alias counting as the nodes it repeats
  int depth = 64;
  size_t aliases = 100;
};
// Checks the first document of `text` against the limits, with a clear error when
// it is denser ("yaml: document exceeds the limit of 20000 nodes"); true when there
// is a document. yaml-cpp's own syntax errors are left to the reader.
errors::Result<bool> CheckYAMLDensity(std::string_view text, const YAMLLimits& limits = {});


class Template {
 public:
  explicit Template(std::string name);

  // Adds functions; a name already present (also a builtin) is replaced.
  Template& Funcs(const FuncMap& funcs);
  // Parses the text; identifiers must name known functions.
  errors::Result<void> Parse(std::string_view text);
  // Without a Context, with the default Limits but no deadline: the work and memory
  // budgets bound it whatever the machine's speed.
  errors::Result<std::string> Execute(const Value& data) const;
  errors::Result<std::string> Execute(const Value& data, const Context& ctx, const Limits& limits) const;
  errors::Result<std::string> ExecuteTemplate(std::string_view name, const Value& data) const;
  errors::Result<std::string> ExecuteTemplate(std::string_view name, const Value& data, const Context& ctx,
                                              const Limits& limits) const;
  const std::string& Name() const { return name_; }

  // For the executor.
  const Function* FindFunction(std::string_view name, bool& builtin) const;
  const Tree* Lookup(std::string_view name) const;

 private:
  std::string name_;
  FuncMap funcs_;
  TreeSet trees_;
};

// The generic function library (strings, lists, dicts, math, dates, encodings,
// regular expressions, versions, crypto, ...), a fresh copy on every call.
FuncMap GenericFuncMap();
// "toYaml" and "fromYaml".
FuncMap YamlFuncMap();
// Block-style YAML with four-space indentation, one final line break removed;
// empty when the value cannot be written.
std::string ToYAML(const Value& v);
// A YAML mapping as a map; on failure the map holds "Error" with the message.
Value FromYAML(std::string_view text);
// Reads any YAML document into a Value (mappings, sequences, typed scalars).
errors::Result<Value> DecodeYAML(std::string_view text);

// The Go %v text of arguments as fmt.Sprint, Sprintln and Sprintf give them.
std::string Sprint(const Args& args);
std::string Sprintln(const Args& args);
std::string Sprintf(std::string_view format, const Args& args);
// Sprintf for the printf builtin: fails when widths or precisions ask for more text
// than a template value may hold.
errors::Result<std::string> FormatPrintf(std::string_view format, const Args& args);

}  // namespace vexo::texttemplate
