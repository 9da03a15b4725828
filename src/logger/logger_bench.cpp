/*
 * Measures the cost of one log call in three cases: a console line with fields, an entry below the
 * level, and a line to a buffered file.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/logger/logger.h"

namespace vexo::logger {
namespace {

void BM_ConsoleLine(benchmark::State& state) {
  // Keeps the compiler from discarding the encoded line.
  auto l = *New(Config{}, [](std::string_view s) { benchmark::DoNotOptimize(s.data()); });
  auto child = l->Named("Orchestrator");
  auto err = errors::Error::New("boom");
  for (auto _ : state) child->Error("failed to install app", {Err(err), Int("attempt", 3)});
}
BENCHMARK(BM_ConsoleLine);

void BM_BelowLevel(benchmark::State& state) {
  auto l = *New(Config{}, [](std::string_view) {});
  // Debug is below the default Info level, so the level check alone is timed.
  for (auto _ : state) l->Debug("not written");
}
BENCHMARK(BM_BelowLevel);

void BM_FileLine(benchmark::State& state) {
  char tmpl[] = "/tmp/logger_bench.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  Config cfg;
  cfg.FileEnable = true;
  cfg.FilePath = dir + "/vexo.log";
  cfg.MaxSize = 10;
  cfg.MaxBackups = 1;
  // Info entries now skip the console, leaving only the file path in the timing.
  cfg.ConsoleLevel = Level::Fatal;
  auto l = *New(cfg);
  auto child = l->Named("Orchestrator");
  for (auto _ : state) child->Info("checked apps", {String("app", "vexo-edge"), Int("count", 12)});
  (void)l->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileLine);

}  // namespace
}  // namespace vexo::logger
