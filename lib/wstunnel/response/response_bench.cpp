#include <benchmark/benchmark.h>

#include "lib/wstunnel/response/response.h"

namespace vexo::response {
namespace {

// One answer frame as a handler produces it: a few headers of its own plus the
// required ones (already in the map after the first frame, as in a writer).
void BM_WireFormat(benchmark::State& state) {
  request::Header req{123456, "data", "", ""};
  http::Header h;
  h.Set("Content-Type", "application/json");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string body(static_cast<size_t>(state.range(0)), 'x');
  size_t n = 0;
  for (auto _ : state) {
    auto f = WireFormat(req, 200, h, body);
    n = f->size();
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_WireFormat)->Arg(1024)->Arg(64 * 1024);

// The whole writer call: frame plus hand-over to a callback that keeps it.
void BM_FullWrite(benchmark::State& state) {
  std::string body(static_cast<size_t>(state.range(0)), 'x');
  std::string last;
  WSSResponseWriter w(request::Header{1, "data", "", ""},
                      [&](const Context&, std::string f) -> Result<void> {
                        last = std::move(f);
                        return errors::Ok();
                      },
                      Context::Background(), nullptr);
  w.Headers().Set("Content-Type", "application/json");
  for (auto _ : state) {
    auto r = w.FullWrite(200, body);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FullWrite)->Arg(1024)->Arg(64 * 1024);

}  // namespace
}  // namespace vexo::response
