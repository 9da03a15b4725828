// A text-template engine for the Go template action language: "{{ }}" actions
// with pipelines, variables, if/range/with, define/template/block and a
// function map, rendering over the dynamic Value type.
//
//   texttemplate::Template t("current");
//   t.Funcs(texttemplate::GenericFuncMap());
//   if (auto r = t.Parse(text); !r) ...;        // "template: current:3: ..."
//   auto out = t.Execute(data);                 // Result<std::string>
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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


class Template {
 public:
  explicit Template(std::string name);

  // Adds functions; a name already present (also a builtin) is replaced.
  Template& Funcs(const FuncMap& funcs);
  // Parses the text; identifiers must name known functions.
  errors::Result<void> Parse(std::string_view text);
  errors::Result<std::string> Execute(const Value& data) const;
  errors::Result<std::string> ExecuteTemplate(std::string_view name, const Value& data) const;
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
