// Parses arbitrary template text and runs what parses over a small data set with
// every library name bound to a cheap stand-in, so the lexer, the parser and the
// executor's control flow see hostile input without slow functions in the way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/platform/texttemplate/template.h"

using namespace vexo::texttemplate;

namespace {

const FuncMap& StandIns() {
  static const FuncMap m = [] {
    FuncMap f = GenericFuncMap();
    for (auto& [name, fn] : f) {
      fn.fn = [](Args& a) -> vexo::errors::Result<Value> { return a.empty() ? Value() : a.back(); };
    }
    for (auto& [name, fn] : YamlFuncMap()) f[name] = fn;
    return f;
  }();
  return m;
}

const Value& Data() {
  static const Value v = [] {
    Map m{{"arch", Value("aarch64")},
          {"env", Value("")},
          {"list", Value(List{Value::Int(1), Value("two"), Value::Nil(), Value(Map{{"k", Value(3.5)}})})},
          {"map", Value(Map{{"a", Value(true)}, {"b", Value(List{})}})}};
    return Value(std::move(m));
  }();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Template t("current");
  t.Funcs(StandIns());
  if (!t.Parse(text)) return 0;
  (void)t.Execute(Data());
  return 0;
}
