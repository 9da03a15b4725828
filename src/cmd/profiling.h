// Profiling mode: a CPU profile (gperftools), an execution trace (our own sampled
// per-thread record, format below), a heap report (glibc's malloc_info) and the
// profiling HTTP endpoint.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/platform/errors/error.h"

namespace vexo::cmd {

// The CPU profiler's library, looked up by the loader's usual search.
inline constexpr const char* kProfilerLibrary = "libprofiler.so.0";

// Loads the CPU profiler from library (once per process and name); the error says
// why it cannot be loaded.
errors::Result<void> LoadCPUProfiler(const std::string& library = kProfilerLibrary);
// CPU profile into the file at path (gperftools' format, read with pprof), by the
// profiler of library. One at a time per process.
errors::Result<void> StartCPUProfile(const std::string& path, const std::string& library = kProfilerLibrary);
void StopCPUProfile();
bool CPUProfileRunning();

// Heap report into out: free memory is handed back first (malloc_trim), then
// malloc_info's XML report is written.
errors::Result<void> WriteHeapProfile(std::FILE* out);

// The execution trace: every `period` the tracer reads /proc/self/task/*/stat and
// writes one line per thread. The text format, one record per line, fields
// separated by single spaces:
//
//   vexo-trace 1                       header, once
//   clk_tck <ticks per second>         unit of utime and stime, once
//   period_ns <sampling period>        once
//   S <t_ns> <tid> <state> <utime> <stime> <minflt> <majflt> <name>
//                                      one sample of one thread: t_ns is nanoseconds
//                                      since the trace started (monotonic clock),
//                                      state the kernel's one-letter state (R, S, D,
//                                      ...), utime and stime the thread's CPU time so
//                                      far in clock ticks, minflt and majflt its page
//                                      faults so far, name the thread's name (may
//                                      hold spaces; it runs to the end of the line)
//   E <t_ns> <samples>                 trailer, once, when the trace stops
//
// Differences of utime/stime between two samples of a tid give its CPU use over
// the period; the states show where threads were blocked.
class ExecutionTracer {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::chrono::milliseconds kDefaultPeriod{50};

  ExecutionTracer() = default;
  ~ExecutionTracer();
  ExecutionTracer(const ExecutionTracer&) = delete;
  ExecutionTracer& operator=(const ExecutionTracer&) = delete;

  // Writes the header at once and then samples in a background thread until Stop.
  errors::Result<void> Start(Sink sink, std::chrono::nanoseconds period = kDefaultPeriod);
  // Stops sampling, writes the trailer and returns when the thread has ended.
  void Stop();
  bool Running() const { return thread_.joinable(); }

 private:
  void Loop();
  void Sample();

  Sink sink_;
  std::chrono::nanoseconds period_{0};
  std::chrono::steady_clock::time_point start_;
  uint64_t samples_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The process-wide tracer of profiling mode.
ExecutionTracer& GlobalTracer();

}  // namespace vexo::cmd
