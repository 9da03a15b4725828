// Test rig of the camera-configuration tests: the camera double with one Digest
// user, its configuration, action-service and analytics APIs, and a camera
// requester.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/metrics/registry.h"
#include "tests/fakes/camera_actions.h"
#include "tests/fakes/camera_analytics.h"
#include "tests/fakes/camera_config.h"
#include "tests/fakes/camera_double.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::rigs {

inline constexpr const char* kRigUser = "root";
inline constexpr const char* kRigPassword = "rig-pass";

// Counted series of the process-wide metrics whose exposition line starts with
// `series` (name and labels, "k3k_x{a=\"b\",...}"): the sum of their values.
double MetricValue(const std::string& series);

class CameraRig : public ::testing::Test {
 protected:
  void SetUp() override {
    cam_.AddDigestUser(kRigUser, kRigPassword);
    ASSERT_TRUE(cam_.Start());
    req_ = CameraRequester(cam_.URL(), {.user = kRigUser, .password = kRigPassword});
  }
  // Requests the camera received, all routes, as "METHOD /path?query".
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& r : const_cast<fakes::CameraDouble&>(cam_).Log().All()) {
      if (r.status == 401) continue;  // Digest challenges
      out.push_back(r.method + " " + r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query));
    }
    return out;
  }
  fakes::CameraDouble cam_;
  fakes::CameraConfig config_{cam_};
  fakes::CameraActions actions_{cam_};
  fakes::CameraAnalytics analytics_{cam_};
  std::shared_ptr<requester::Requester> req_;
};

inline double MetricValue(const std::string& series) {
  std::string out;
  metrics::DefaultRegistry().WritePrometheus(out, false);
  double sum = 0;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    for (size_t p; (p = line.find(", ")) != std::string::npos;) line.erase(p + 1, 1);  // "a=\"1\", b" -> "a=\"1\",b"
    if (line.rfind(series, 0) == 0) sum += std::stod(line.substr(line.rfind(' ') + 1));
    at = end + 1;
  }
  return sum;
}

}  // namespace vexo::rigs
