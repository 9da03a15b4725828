/*
 * Records each health-status post and answers it, while a test can change, refuse or delay the
 * answer. Requests come in through the mounted lambda to Serve, and the test calls the setters and
 * readers from its own side. One mutex guards the state they share, and the condition variable
 * wakes both WaitFor and held requests.
 */
#include "tests/fakes/cloud_health_status.h"

namespace vexo::fakes {

std::shared_ptr<HealthStatusRoute> HealthStatusRoute::Install(CloudDouble& cloud) {
  auto route = std::make_shared<HealthStatusRoute>();
  // The cloud keeps the handler, so the handler holds a weak pointer: the test's pointer decides
  // how long the route lives, and later posts get a plain 204.
  std::weak_ptr<HealthStatusRoute> weak = route;
  cloud.Mount("POST", cloud_paths::kHealthStatus, [weak](http::ResponseWriter& w, http::Request& req) {
    if (auto r = weak.lock()) {
      r->Serve(w, req);
    } else {
      w.WriteHeader(204);
    }
  });
  return route;
}

HealthStatusRoute::~HealthStatusRoute() {
  std::lock_guard l(mu_);
  gone_ = true;
  cv_.notify_all();
}

void HealthStatusRoute::AnswerWith(int status) {
  std::lock_guard l(mu_);
  status_ = status;
}

void HealthStatusRoute::Authorize(std::function<bool(const std::string& authorization)> accepts) {
  std::lock_guard l(mu_);
  accepts_ = std::move(accepts);
}

void HealthStatusRoute::Hold(bool hold) {
  std::lock_guard l(mu_);
  hold_ = hold;
  cv_.notify_all();
}

std::vector<HealthStatusRoute::Report> HealthStatusRoute::Reports() const {
  std::lock_guard l(mu_);
  return reports_;
}

size_t HealthStatusRoute::Count() const {
  std::lock_guard l(mu_);
  return reports_.size();
}

bool HealthStatusRoute::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return reports_.size() >= n; });
}

void HealthStatusRoute::Serve(http::ResponseWriter& w, http::Request& req) {
  Report r;
  r.authorization = req.header.Get("Authorization");
  r.content_type = req.header.Get("Content-Type");
  r.body = req.body;
  r.batch = nlohmann::json::parse(req.body, nullptr, false);
  if (r.batch.is_discarded()) r.batch = nullptr;
  r.at = std::chrono::steady_clock::now();
  std::unique_lock l(mu_);
  // accepts_ runs with mu_ held, so it must not call this object's methods, which would lock mu_
  // again.
  if (accepts_ && !accepts_(r.authorization)) {
    r.status = 401;
    reports_.push_back(std::move(r));
    cv_.notify_all();
    l.unlock();
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    (void)w.Write(R"({"error":"token revoked"})");
    return;
  }
  r.status = status_;
  reports_.push_back(std::move(r));
  // Announced before any hold, so WaitFor sees a request whose answer is still held back.
  cv_.notify_all();
  // A held answer waits until released, the client goes away or the route goes
  // (bounded by the test's own waits: the client's deadline ends the request).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hold_ && !gone_ && !req.ctx.Done() && std::chrono::steady_clock::now() < until) {
    // Short slices, because neither the end of the request's context nor the deadline notifies
    // cv_. Waiting releases mu_, so Hold can get in.
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
  const int status = status_;
  l.unlock();
  w.WriteHeader(status);
}

}  // namespace vexo::fakes
