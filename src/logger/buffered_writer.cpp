#include "src/logger/buffered_writer.h"

#include <pthread.h>

#include <utility>

namespace vexo::logger {

BufferedWriter::BufferedWriter(Sink sink, size_t size, std::chrono::nanoseconds interval, ErrorFn on_error,
                               HoldFn hold)
    : sink_(std::move(sink)),
      size_(size == 0 ? 1 : size),
      interval_(interval),
      on_error_(std::move(on_error)),
      hold_(std::move(hold)) {
  buf_.reserve(size_);
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "vexo-logflush");
    Run();
  });
}

BufferedWriter::~BufferedWriter() { (void)Stop(); }

errors::Result<void> BufferedWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (stopped_) return errors::Fail(errors::Error::New("write buffer is stopped"));
  errors::Result<void> res;
  if (!buf_.empty() && buf_.size() + data.size() > size_) res = FlushLocked();
  if (data.size() >= size_) {
    auto r = sink_(data);
    if (!r) return r;
    return res;
  }
  const bool was_empty = buf_.empty();
  buf_.append(data);
  if (was_empty) cv_.notify_all();  // the flushing task starts counting its period
  if (buf_.size() >= size_) {
    auto r = FlushLocked();
    if (!r) return r;
  }
  return res;
}

errors::Result<void> BufferedWriter::Flush() {
  std::lock_guard lk(mu_);
  return FlushLocked();
}

// A failed flush drops what was held: keeping it would make every later write
// fail the same way and grow the buffer without bound.
errors::Result<void> BufferedWriter::FlushLocked() {
  if (buf_.empty()) return {};
  auto r = sink_(buf_);
  buf_.clear();
  if (held_) {
    held_ = false;
    cv_.notify_all();
  }
  return r;
}

errors::Result<void> BufferedWriter::Stop() {
  errors::Result<void> r;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return {};
    stopped_ = true;
    r = FlushLocked();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return r;
}

// With nothing held the task sleeps without a timer: an idle log wakes nobody.
// Once something is held it goes out at the latest one period later, unless
// the sink is on hold: then the task sleeps, again without a timer, until a
// write-out by someone else (a full buffer, Flush, Stop) has emptied it.
void BufferedWriter::Run() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    cv_.wait(lk, [this] { return stopped_ || (!buf_.empty() && !held_); });
    if (stopped_) break;
    if (cv_.wait_for(lk, interval_, [this] { return stopped_; })) break;
    if (hold_ && hold_()) {
      held_ = true;
      continue;
    }
    auto r = FlushLocked();
    if (!r && on_error_) on_error_(r.error());
  }
}

}  // namespace vexo::logger
