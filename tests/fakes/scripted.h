// Pieces shared by the doubles: a log of the requests they got and scripted answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/platform/http/http.h"

namespace vexo::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;       // decoded path, "/axis-cgi/param.cgi"
  std::string raw_query;  // "action=list"
  http::Header header;
  std::string body;
  std::string remote_addr;
  // Who the double took the request to be from ("" when not authenticated), and how
  // ("digest", "basic", "").
  std::string user;
  std::string auth_scheme;
  // The status the double answered.
  int status = 0;
};

// What a double logs of a request as it arrives: all of the above but who sent
// it and the status, which the double fills in as it decides.
RecordedRequest RecordOf(const http::Request& req);

// Thread-safe list of requests, in the order they arrived.
class RequestLog {
 public:
  void Add(RecordedRequest r);
  std::vector<RecordedRequest> All() const;
  // Those with this method and path (method "" matches any).
  std::vector<RecordedRequest> Find(const std::string& method, const std::string& path) const;
  size_t Count(const std::string& method, const std::string& path) const { return Find(method, path).size(); }
  size_t Size() const;
  void Clear();
  // Waits (bounded) until at least n requests of method+path arrived.
  bool WaitFor(const std::string& method, const std::string& path, size_t n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> items_;
};

// A fixed answer.
struct Answer {
  int status = 200;
  std::string content_type;  // none when empty
  std::string body;
  http::Header header;       // further headers

  static Answer Json(std::string body, int status = 200) {
    return Answer{status, "application/json", std::move(body), {}};
  }
  static Answer Text(std::string body, int status = 200) {
    return Answer{status, "text/plain", std::move(body), {}};
  }
  static Answer Xml(std::string body, int status = 200) { return Answer{status, "text/xml", std::move(body), {}}; }
};

void WriteAnswer(http::ResponseWriter& w, const Answer& a);

// A writer wrapper that remembers the status written through it and reports it
// once, before anything reaches the client (so a log entry is in place by the time
// the client has its answer).
class StatusRecorder : public http::ResponseWriter {
 public:
  StatusRecorder(http::ResponseWriter& inner, std::function<void(int)> on_status)
      : inner_(inner), on_status_(std::move(on_status)) {}
  http::Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int status) override {
    Report(status);
    inner_.WriteHeader(status);
  }
  errors::Result<size_t> Write(std::string_view data) override {
    Report(200);
    return inner_.Write(data);
  }
  // Reports 200 when the handler wrote nothing.
  void Finish() { Report(200); }
  int Status() const { return status_ ? status_ : 200; }

 private:
  void Report(int status) {
    if (status_) return;
    status_ = status;
    if (on_status_) on_status_(status);
  }
  http::ResponseWriter& inner_;
  std::function<void(int)> on_status_;
  int status_ = 0;
};

}  // namespace vexo::fakes
