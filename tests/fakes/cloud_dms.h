// The DMS of the cloud double (under the API gateway): the device announcement,
// the capability publication and the channel map, each behind a bearer access
// token. Mounted on a CloudDouble; every request stays in its log.
#pragma once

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

  DMSDouble(CloudDouble& cloud, Options opts);
  explicit DMSDouble(CloudDouble& cloud) : DMSDouble(cloud, Options{}) {}

  // Answers for the three routes; defaults: 201 "{}", 204 and 200 with the channels.
  void ScriptDevice(Answer a);
  void ScriptCapabilities(Answer a);
  // nullopt answers the channels of Options (or SetChannels).
  void ScriptChannels(std::optional<Answer> a);
  void SetChannels(std::string body);

  // The bodies received, in order.
  std::vector<std::string> Devices() const;
  std::vector<std::string> Capabilities() const;
  int ChannelRequests() const;

 private:
  bool Authorized(http::ResponseWriter& w, const http::Request& req);

  CloudDouble& cloud_;
  mutable std::mutex mu_;
  Options opts_;
  Answer device_answer_ = Answer::Json("{}", 201);
  Answer caps_answer_ = Answer{204, "", "", {}};
  std::optional<Answer> channels_answer_;
  std::vector<std::string> devices_, caps_;
  int channel_requests_ = 0;
};

}  // namespace vexo::fakes
