#include "tests/fakes/camera_pingtest.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vexo::fakes {

namespace {

// The hosts a camera on this machine's loopback could ping: loopback addresses
// and the names that mean them without asking a name server.
bool Loopback(const std::string& host) {
  // The suffix has 10 characters, and the size test demands at least one more in front of it.
  if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

CameraPingTest::CameraPingTest(CameraDouble& camera, CameraDouble::Access access) {
  camera.On(
      "GET", "axis-cgi/pingtest.cgi", [this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); }, access);
}

void CameraPingTest::SetReachable(const std::string& host, bool reachable) {
  std::lock_guard lk(mu_);
  // A host sits in at most one set, since Serve tries the reachable one first.
  if (reachable) {
    unreachable_.erase(host);
    reachable_.insert(host);
  } else {
    reachable_.erase(host);
    unreachable_.insert(host);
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
    } else if (reachable_.count(ip) || (Loopback(ip) && !unreachable_.count(ip))) {
      a = Answer::Text(ip + " got response\r\n");
    } else {
      a = Answer::Text(ip + " no response\r\n");
    }
  }
  WriteAnswer(w, a);
}

}  // namespace vexo::fakes
