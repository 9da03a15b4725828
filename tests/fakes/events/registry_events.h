// The global registry's device events on the cloud double: the latest event of a
// device ("GET /v2/device/event/latest/{device}", 200 with {"uuid","action"} or
// 204 when there is none) and its acknowledgement ("DELETE
// /v2/device/event/acknowledge/{event}", 200 by default, which removes the event).
// Every request is recorded with its raw target and "Authorization" header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/cloud_double.h"

namespace vexo::fakes {

class RegistryEvents {
 public:
  struct Seen {
    std::string method;
    std::string target;  // as sent, escaping included
    std::string authorization;
    int status = 0;
  };

  explicit RegistryEvents(CloudDouble& cloud);

  // The device's latest event from now on (replacing one not yet acknowledged).
  void SetEvent(const std::string& deviceID, const std::string& uuid, const std::string& action);
  // The status of the following acknowledgements (200 removes the event).
  void SetAckStatus(int status);

  std::vector<Seen> Requests() const;
  std::vector<std::string> Acknowledged() const;  // event ids answered 200
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Event {
    std::string uuid, action;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Event> events_;
  int ack_status_ = 200;
  std::vector<Seen> seen_;
  std::vector<std::string> acked_;
};

}  // namespace vexo::fakes
