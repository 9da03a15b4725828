// The DMS of the cloud double (under the API gateway): the device announcement,
// the capability publication and the channel map, each behind a bearer access
// token. Mounted on a CloudDouble, it is the one owner of these three routes;
// every request stays in its log, and the time each one arrived is kept by route.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/cloud_double.h"

namespace vexo::fakes {

class DMSDouble {
 public:
  struct Options {
    // Decides whether a bearer token is accepted; any non-empty token when unset.
    std::function<bool(const std::string& token)> authorize;
    // The channels answer body (a JSON object of channel id to channel).
    std::string channels = "{}";
  };
  enum class Route { Device, Capabilities, Channels };
  using Clock = std::chrono::steady_clock;

  DMSDouble(CloudDouble& cloud, Options opts);
  explicit DMSDouble(CloudDouble& cloud) : DMSDouble(cloud, Options{}) {}

  // Answers for the three routes (a busy DMS: a 503 with its Retry-After, say);
  // nullopt gives the usual answer again: 201 "{}", 204, and 200 with the
  // channels of Options (or SetChannels).
  void ScriptDevice(std::optional<Answer> a);
  void ScriptCapabilities(std::optional<Answer> a);
  void ScriptChannels(std::optional<Answer> a);
  void SetChannels(std::string body);

  // The bodies received with an accepted token, in order.
  std::vector<std::string> Devices() const;
  std::vector<std::string> Capabilities() const;
  int ChannelRequests() const;
  // When each request of the route arrived, whatever its token and answer.
  std::vector<Clock::time_point> Times(Route r) const;
  // Waits (bounded) until at least n requests of the route arrived.
  bool WaitFor(Route r, size_t n, std::chrono::milliseconds limit) const;

 private:
  bool Authorized(http::ResponseWriter& w, const http::Request& req);
  // Notes the request's time; the answer scripted for the route, if any.
  std::optional<Answer> Arrived(Route r);

  CloudDouble& cloud_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  Options opts_;
  std::optional<Answer> device_answer_, caps_answer_, channels_answer_;
  std::vector<std::string> devices_, caps_;
  int channel_requests_ = 0;
  std::vector<Clock::time_point> times_[3];
};

}  // namespace vexo::fakes
