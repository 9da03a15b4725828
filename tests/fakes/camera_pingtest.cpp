#include "tests/fakes/camera_pingtest.h"

namespace vexo::fakes {

CameraPingTest::CameraPingTest(CameraDouble& camera, CameraDouble::Access access) {
  camera.On(
      "GET", "axis-cgi/pingtest.cgi", [this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); }, access);
}

void CameraPingTest::SetReachable(const std::string& host, bool reachable) {
  std::lock_guard lk(mu_);
  if (reachable) {
    reachable_.insert(host);
  } else {
    reachable_.erase(host);
  }
}

void CameraPingTest::SetAnswer(const std::string& host, Answer answer) {
  std::lock_guard lk(mu_);
  answers_[host] = std::move(answer);
}

std::vector<std::string> CameraPingTest::Asked() const {
  std::lock_guard lk(mu_);
  return asked_;
}

void CameraPingTest::Serve(http::ResponseWriter& w, http::Request& req) {
  const std::string ip = req.url.Query().Get("ip");
  Answer a;
  {
    std::lock_guard lk(mu_);
    asked_.push_back(ip);
    if (auto it = answers_.find(ip); it != answers_.end()) {
      a = it->second;
    } else if (ip.empty()) {
      a = Answer::Text("Error: missing ip\r\n", 400);
    } else if (reachable_.count(ip)) {
      a = Answer::Text(ip + " got response\r\n");
    } else {
      a = Answer::Text(ip + " no response\r\n");
    }
  }
  WriteAnswer(w, a);
}

}  // namespace vexo::fakes
