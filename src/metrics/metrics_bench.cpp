/*
 * Measures how long it takes to write a filled registry out as text. Fill records through the same
 * Metrics calls the agent uses, once and outside the timed loop, so only the writing is measured.
 * The size of the text and the number of series are reported beside the time.
 */
#include <benchmark/benchmark.h>

#include "src/metrics/metrics.h"

namespace vexo::metrics {
namespace {

// A registry holding every series of the agent, sized like a busy camera.
errors::Result<void> Fill(Metrics& m) {
  if (auto r = m.InitMetrics(); !r) return r;
  m.InitDeviceId("0b4c1d2e-3f40-4a5b-8c6d-7e8f9a0b1c2d");
  for (const char* ch : {"I0", "I1", "I2", "I3"}) {
    for (const char* type : {"axis_object_analytics_scenario", "recording_profile", "action_rule"}) {
      // Four channels and three types make 12 label sets, each with an attempt, a success, a
      // failure and a duration series.
      Labels l{{"channel_id", ch}, {"resource_type", type}, {"resource_action", "apply"}};
      m.RecordAttempt(l);
      m.RecordSuccess(l);
      m.ObserveDuration(l, std::chrono::milliseconds(40));
      // A separate map, so that the error type does not get into the names of the other three
      // series.
      Labels f{{"channel_id", ch}, {"resource_type", type}, {"resource_action", "apply"}, {"error_type", "timeout"}};
      m.RecordFailure(f);
    }
  }
  for (const char* reason : {"update", "died", "config_change"}) {
    m.RecordACAPRestartAttempt("objectanalytics", reason);
    m.RecordACAPRestart("objectanalytics", reason);
    m.RecordACAPRestartFailure("objectanalytics", reason);
  }
  for (const char* user : {"root", "operator", "viewer"}) {
    m.UpdateSecretsCreationHTTPStatus("dev", user, 201);
    m.UpdateSecretsRetrievalHTTPStatus("dev", user, 200);
    m.IncrementRotationError("dev", user);
  }
  std::vector<ServiceInfo> services;
  for (int i = 0; i < 10; ++i) services.push_back({"app" + std::to_string(i), "1.2." + std::to_string(i), "acap", 1});
  m.UpdateServiceMetrics("dev", services);
  m.UpdateDeviceInfoMetrics("dev", "12.1.60", "P3265-LVE", "Dome Camera", "aarch64", "Artpec-8", "connected", "ext4",
                            "true");
  std::vector<StreamInfo> streams;
  for (const char* proto : {"rtsp", "hls", "webrtc", "mjpeg", "rtp"}) {
    streams.push_back({"out", "video", "video/h264", "playing", proto, "tcp"});
  }
  m.UpdateActiveStreams(streams);
  auto lf = m.NewLowerFrequencyMetrics();
  lf->UpdateSDCardInfo(CardInfo{"mmcblk0", "0x00001b", "0x534d", "EB1QT", "SD", "0x1", "02/2023", "0x0", "0x0", false,
                                "write back"});
  lf->UpdateEventRules(6, 4, 2, 2);
  return errors::Ok();
}

void BM_FullExposition(benchmark::State& state) {
  Registry reg;
  Metrics m(reg);
  if (auto r = Fill(m); !r) {
    state.SkipWithError(r.error().What().c_str());
    return;
  }
  // The benchmark runs once with 0 and once with 1, which is handed to WritePrometheus as its
  // second flag.
  const bool process = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // The string is made anew in each round, so its allocation is part of the measured time.
    std::string out;
    out.reserve(16384);
    reg.WritePrometheus(out, process);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Counts the default set only; the two lower-frequency series are in the text but not in this
  // number.
  state.counters["series"] = static_cast<double>(reg.Default().ListMetricNames().size());
}
BENCHMARK(BM_FullExposition)->Arg(0)->Arg(1);

}  // namespace
}  // namespace vexo::metrics
