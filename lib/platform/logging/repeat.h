// Keeps a burst of one repeated line from flooding the log: the first occurrence
// of a kind (a message from one peer) is logged at once; further ones within the
// interval are only counted, and one line then stands for all of them with their
// count. There is no timer: a kind's count goes out at its next occurrence after
// the interval, when any other line passes through the limiter after the interval,
// or at Flush (say, when the connection that produced them ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/logging/logging.h"

namespace vexo::logging {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes the line of one kind; `repeated` is 0 for a first occurrence, else the
  // number of occurrences the line stands for (the fields being the latest's)
  // and `over` the time since the kind's previous line.
  using Emit = std::function<void(uint64_t repeated, Clock::duration over)>;

  struct Options {
    Clock::duration interval = std::chrono::seconds(10);
    // Kinds remembered at once; the least recently logged one makes room.
    size_t max_kinds = 16;
    // For tests; Clock::now when empty.
    std::function<Clock::time_point()> now{};
  };

  RepeatLimiter();
  explicit RepeatLimiter(Options opt);
  // Flushes.
  ~RepeatLimiter();
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;

  // One occurrence of `kind`: emit runs now when a line is due, else it is kept as
  // the kind's latest (to run once its count goes out).
  void Report(std::string_view kind, Emit emit);
  // Writes the count of every kind with occurrences not yet logged.
  void Flush();

  // Logs msg at level through log, limited per (msg, source); a line that stands
  // for several occurrences carries "repeated" (how many, itself included) and
  // "repeated_over" (seconds since the previous line of the kind).
  void Log(const LoggerPtr& log, Level level, std::string_view msg, std::string_view source, Fields fields,
           SourceLoc loc = SourceLoc::current());
  void Error(const LoggerPtr& log, std::string_view msg, std::string_view source, Fields fields,
             SourceLoc loc = SourceLoc::current()) {
    Log(log, Level::Error, msg, source, std::move(fields), loc);
  }

 private:
  struct Kind {
    std::string key;
    Clock::time_point last;  // of its previous line
    uint64_t held = 0;       // occurrences since, not yet logged
    Emit latest;
  };
  Clock::time_point Now() const;
  // Under mu_: the kind's count goes out (into `out`).
  static void Release(Kind& k, Clock::time_point now, std::vector<std::function<void()>>& out);

  Options opt_;
  std::mutex mu_;
  std::vector<Kind> kinds_;
};

}  // namespace vexo::logging
