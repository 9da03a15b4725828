// The API gateway's health-status route for the cloud double: it keeps every
// batch it received (with its bearer token) and answers with a status that a
// test can change, or holds the answer back until told or stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/cloud_double.h"

namespace vexo::fakes {

namespace cloud_paths {
inline constexpr const char* kHealthStatus = "/api/v1/health-status";
}  // namespace cloud_paths

class HealthStatusRoute {
 public:
  struct Report {
    std::string authorization;  // the "Authorization" header as sent
    std::string content_type;
    std::string body;
    nlohmann::json batch;  // the body decoded (discarded when it is no JSON)
    std::chrono::steady_clock::time_point at;
    int status = 0;  // what the route answered
  };

  // Mounts the route on the cloud double.
  static std::shared_ptr<HealthStatusRoute> Install(CloudDouble& cloud);
  ~HealthStatusRoute();

  void AnswerWith(int status);
  // Answers 401 to a request whose "Authorization" accepts refuses (a gateway
  // that revoked tokens); every request is accepted when empty.
  void Authorize(std::function<bool(const std::string& authorization)> accepts);
  // Never answer (until Release or the route goes); each held request is still recorded.
  void Hold(bool hold);

  std::vector<Report> Reports() const;
  size_t Count() const;
  // Waits until at least n reports arrived, at most limit.
  bool WaitFor(size_t n, std::chrono::milliseconds limit) const;

 private:
  void Serve(http::ResponseWriter& w, http::Request& req);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Report> reports_;
  int status_ = 204;
  std::function<bool(const std::string&)> accepts_;
  bool hold_ = false;
  bool gone_ = false;
};

}  // namespace vexo::fakes
