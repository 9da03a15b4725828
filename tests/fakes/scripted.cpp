/*
 * Turns HTTP requests into log records, keeps them in the order they were added and writes fixed
 * answers. One mutex guards the list, and each added record wakes the threads waiting for a count.
 * Readers get copies, which stay valid while more requests arrive.
 */
#include "tests/fakes/scripted.h"

namespace vexo::fakes {

RecordedRequest RecordOf(const http::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.url.path;
  rec.raw_query = req.url.raw_query;
  rec.header = req.header;
  rec.body = req.body;
  rec.remote_addr = req.remote_addr;
  return rec;
}

void RequestLog::Add(RecordedRequest r) {
  std::lock_guard<std::mutex> lk(mu_);
  items_.push_back(std::move(r));
  cv_.notify_all();
}

std::vector<RecordedRequest> RequestLog::All() const {
  std::lock_guard<std::mutex> lk(mu_);
  return items_;
}

std::vector<RecordedRequest> RequestLog::Find(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : items_) {
    if ((method.empty() || r.method == method) && r.path == path) out.push_back(r);
  }
  return out;
}

size_t RequestLog::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return items_.size();
}

void RequestLog::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  items_.clear();
}

bool RequestLog::WaitFor(const std::string& method, const std::string& path, size_t n,
                         std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate recounts the list on each wake, so records from before the call count too and n
  // = 0 succeeds at once. After the limit it returns the last check's result.
  return cv_.wait_for(lk, limit, [&] {
    size_t c = 0;
    for (const auto& r : items_) {
      if ((method.empty() || r.method == method) && r.path == path) ++c;
    }
    return c >= n;
  });
}

void WriteAnswer(http::ResponseWriter& w, const Answer& a) {
  // Headers come first because HTTP sends them ahead of the body.
  for (const auto& [k, v] : a.header.Entries()) w.Headers().Add(k, v);
  if (!a.content_type.empty()) w.Headers().Set("Content-Type", a.content_type);
  w.WriteHeader(a.status);
  if (!a.body.empty()) (void)w.Write(a.body);
}

}  // namespace vexo::fakes
