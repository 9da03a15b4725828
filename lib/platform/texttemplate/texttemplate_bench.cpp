// Rendering a realistic edge manifest of about 200 lines, as the manifest manager
// does on every check: parse with a fresh function map, execute, and (separately)
// execute an already parsed template.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/platform/texttemplate/template.h"

namespace vexo::texttemplate {
namespace {

std::string ManifestTemplate() {
  auto path = std::filesystem::path(VEXO_TESTDATA_DIR) / "manifest.tmpl";
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Value ManifestData() {
  List apps;
  for (int i = 0; i < 8; ++i) {
    Map env{{"MODEL", Value("detector-v" + std::to_string(i))},
            {"THREADS", Value(std::to_string(i % 4 + 1))},
            {"PORT", Value(std::to_string(8080 + i))},
            {"MODE", Value(i % 2 ? "yes" : "no")}};
    Map global{{"sensitivity", Value::Int(i)},
               {"zones", Value(List{Value("entrance"), Value("parking"), Value("gate")})},
               {"threshold", Value(0.25 * i)}};
    List channels{Value(Map{{"id", Value::Int(1)}, {"enabled", Value(true)}}),
                  Value(Map{{"id", Value::Int(2)}, {"enabled", Value(false)}})};
    apps.emplace_back(Map{{"name", Value("app-" + std::to_string(i))},
                          {"id", Value("svc-" + std::to_string(100 + i))},
                          {"version", Value("1." + std::to_string(i) + ".*")},
                          {"restart", Value(i % 2 == 0)},
                          {"env", Value(std::move(env))},
                          {"settings", Value(Map{{"global", Value(std::move(global))}, {"channels", Value(std::move(channels))}})}});
  }
  return Value(Map{{"arch", Value("aarch64")},
                   {"env", Value("prod")},
                   {"hostname", Value("axis-ACCC8E010203")},
                   {"apps", Value(std::move(apps))}});
}

void BM_RenderManifest(benchmark::State& state) {
  const std::string text = ManifestTemplate();
  const Value data = ManifestData();
  size_t lines = 0;
  for (auto _ : state) {
    Template t("current");
    t.Funcs(GenericFuncMap());
    t.Funcs(YamlFuncMap());
    if (!t.Parse(text)) state.SkipWithError("parse failed");
    auto out = t.Execute(data);
    if (!out) state.SkipWithError(out.error().What().c_str());
    lines = static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
    benchmark::DoNotOptimize(out);
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_RenderManifest)->Unit(benchmark::kMicrosecond);

void BM_ExecuteParsedManifest(benchmark::State& state) {
  const Value data = ManifestData();
  Template t("current");
  t.Funcs(GenericFuncMap());
  t.Funcs(YamlFuncMap());
  if (!t.Parse(ManifestTemplate())) state.SkipWithError("parse failed");
  for (auto _ : state) {
    auto out = t.Execute(data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExecuteParsedManifest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vexo::texttemplate
