/*
 * Two handlers registered on the cloud double share one map of events, keyed by device, and log
 * what they saw under mu_. An event set by a test is reported by GET until a DELETE answered 200
 * erases it. Both handlers capture this, so the object must outlive the requests the cloud double
 * serves.
 */
#include "tests/fakes/events/registry_events.h"

#include <nlohmann/json.hpp>

namespace vexo::fakes {

RegistryEvents::RegistryEvents(CloudDouble& cloud) {
  cloud.On("GET", "/v2/device/event/latest/{device}", [this](http::ResponseWriter& w, http::Request& req) {
    std::unique_lock l(mu_);
    Seen s{"GET", req.url.RequestURI(), req.header.Get("Authorization"), 204};
    auto it = events_.find(req.PathValue("device"));
    std::string body;
    if (it != events_.end()) {
      s.status = 200;
      body = nlohmann::json{{"uuid", it->second.uuid}, {"action", it->second.action}}.dump();
    }
    // Logged before the answer is written, so a client that has its answer can rely on Requests()
    // showing it.
    seen_.push_back(s);
    l.unlock();
    cv_.notify_all();
    if (s.status == 200) w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(s.status);
    if (!body.empty()) (void)w.Write(body);
  });
  cloud.On("DELETE", "/v2/device/event/acknowledge/{event}", [this](http::ResponseWriter& w, http::Request& req) {
    std::unique_lock l(mu_);
    Seen s{"DELETE", req.url.RequestURI(), req.header.Get("Authorization"), ack_status_};
    const std::string id = req.PathValue("event");
    if (s.status == 200) {
      acked_.push_back(id);
      // The route names an event, not a device, so the whole map is searched. An id no device
      // holds still counts as acknowledged.
      for (auto it = events_.begin(); it != events_.end();) {
        it = it->second.uuid == id ? events_.erase(it) : std::next(it);
      }
    }
    seen_.push_back(s);
    l.unlock();
    cv_.notify_all();
    w.WriteHeader(s.status);
  });
}

void RegistryEvents::SetEvent(const std::string& deviceID, const std::string& uuid, const std::string& action) {
  std::lock_guard l(mu_);
  events_[deviceID] = Event{uuid, action};
}

void RegistryEvents::SetAckStatus(int status) {
  std::lock_guard l(mu_);
  ack_status_ = status;
}

std::vector<RegistryEvents::Seen> RegistryEvents::Requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

std::vector<std::string> RegistryEvents::Acknowledged() const {
  std::lock_guard l(mu_);
  return acked_;
}

bool RegistryEvents::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  // n counts GETs and DELETEs together since construction, not since this call.
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return seen_.size() >= n; });
}

}  // namespace vexo::fakes
