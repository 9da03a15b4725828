/*
 * Measures how fast Parser::Parse turns a frame into a header and a request, for data frames with
 * bodies of 1 KiB and 64 KiB and for a legacy frame whose request comes from the header alone.
 */
#include <benchmark/benchmark.h>

#include "lib/wstunnel/request/request.h"
#include "tests/fakes/tunnel/tunnel_double.h"

namespace vexo::request {
namespace {

void BM_ParseDataFrame(benchmark::State& state) {
  http::Request req;
  req.method = "POST";
  req.request_uri = "/local/app/v1/config?channel=1";
  req.host = "device";
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-Request-Id", "3f1c8a52-77c1-4b7e-9d55-1a2b3c4d5e6f");
  req.body.assign(static_cast<size_t>(state.range(0)), 'x');
  // The frame is built once, ahead of the loop, so the timing covers parsing and not
  // serialization.
  std::string frame = tunnel::MakeRequestFrame(123456, req);
  Parser p;
  for (auto _ : state) {
    auto f = p.Parse(frame);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_ParseDataFrame)->Arg(1024)->Arg(64 * 1024);

void BM_ParseLegacyFrame(benchmark::State& state) {
  std::string frame = tunnel::MakeFrame(R"({"id":9,"msg":"live","channel_id":"c1","action":"1"})", "");
  Parser p;
  for (auto _ : state) {
    auto f = p.Parse(frame);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ParseLegacyFrame);

}  // namespace
}  // namespace vexo::request
