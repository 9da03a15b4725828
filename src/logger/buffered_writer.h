// A write buffer in front of a slow sink (the log file): writes collect in memory
// and go out in one piece when the buffer is full, on Flush, on Stop, and at the
// latest one `interval` after the first of them came, from the buffer's own
// flushing task (named "vexo-logflush"), which sleeps without a timer while the
// buffer is empty. While the sink says it is on hold (its file let go, its card
// out), the task keeps what is held instead of writing it out, so that the next
// file gets it: the lines of a card pulled before their batch went out reach the
// card set up next. Writes that fill the buffer, Flush and Stop still write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/platform/errors/error.h"

namespace vexo::logger {

class BufferedWriter {
 public:
  using Sink = std::function<errors::Result<void>(std::string_view)>;
  // Receives the errors of flushes made by the flushing task (nobody else sees them).
  using ErrorFn = std::function<void(const errors::Error&)>;

  // True while the sink cannot keep what it is given (see the top); asked under
  // the buffer's lock.
  using HoldFn = std::function<bool()>;

  BufferedWriter(Sink sink, size_t size, std::chrono::nanoseconds interval, ErrorFn on_error = nullptr,
                 HoldFn hold = nullptr);
  ~BufferedWriter();
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Buffers data; a write that does not fit first flushes what is held, and one
  // at least as large as the whole buffer goes straight to the sink. After Stop
  // writes are refused.
  errors::Result<void> Write(std::string_view data);
  errors::Result<void> Flush();
  // Flushes, ends the flushing task and refuses later writes. Idempotent.
  errors::Result<void> Stop();

 private:
  errors::Result<void> FlushLocked();
  void Run();

  Sink sink_;
  size_t size_;
  std::chrono::nanoseconds interval_;
  ErrorFn on_error_;
  HoldFn hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool stopped_ = false;
  bool held_ = false;  // the task keeps buf_ until another write-out empties it
  std::thread thread_;
};

}  // namespace vexo::logger
