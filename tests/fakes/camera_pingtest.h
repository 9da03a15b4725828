// The camera double's ping test, "axis-cgi/pingtest.cgi?ip=<host>": the camera
// pings the host itself and answers in plain text: "<host> got response" for a
// host it reaches, "<host> no response" otherwise. It reaches the loopback
// addresses and "localhost" (as the test machine's camera would) and the hosts
// made reachable, and no other; any host can be made unreachable, and any
// host's answer replaced by a fixed one.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/camera_double.h"

namespace vexo::fakes {

class CameraPingTest {
 public:
  explicit CameraPingTest(CameraDouble& camera, CameraDouble::Access access = CameraDouble::Access::Authenticated);

  void SetReachable(const std::string& host, bool reachable = true);
  // A fixed answer for one host (status and text).
  void SetAnswer(const std::string& host, Answer answer);
  // The "ip" values asked for, in arrival order.
  std::vector<std::string> Asked() const;

 private:
  void Serve(http::ResponseWriter& w, http::Request& req);

  mutable std::mutex mu_;
  std::set<std::string> reachable_;
  std::set<std::string> unreachable_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> asked_;
};

}  // namespace vexo::fakes
