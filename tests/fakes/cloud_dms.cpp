#include "tests/fakes/cloud_dms.h"

namespace vexo::fakes {

namespace {
constexpr const char* kCapabilities = "/v1/device/{guid}/capabilities";
constexpr const char* kChannels = "/v1/device/{guid}/channels";
}  // namespace

DMSDouble::DMSDouble(CloudDouble& cloud, Options opts) : cloud_(cloud), opts_(std::move(opts)) {
  cloud_.Mount("POST", cloud_paths::kDmsDevice, [this](http::ResponseWriter& w, http::Request& req) {
    if (!Authorized(w, req)) return;
    std::unique_lock lk(mu_);
    devices_.push_back(req.body);
    Answer a = device_answer_;
    lk.unlock();
    WriteAnswer(w, a);
  });
  cloud_.Mount("POST", kCapabilities, [this](http::ResponseWriter& w, http::Request& req) {
    if (!Authorized(w, req)) return;
    std::unique_lock lk(mu_);
    caps_.push_back(req.body);
    Answer a = caps_answer_;
    lk.unlock();
    WriteAnswer(w, a);
  });
  cloud_.Mount("GET", kChannels, [this](http::ResponseWriter& w, http::Request& req) {
    if (!Authorized(w, req)) return;
    std::unique_lock lk(mu_);
    ++channel_requests_;
    Answer a = channels_answer_ ? *channels_answer_ : Answer::Json(opts_.channels);
    lk.unlock();
    WriteAnswer(w, a);
  });
}

bool DMSDouble::Authorized(http::ResponseWriter& w, const http::Request& req) {
  const std::string auth = req.header.Get("Authorization");
  std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
  bool ok = !token.empty() && (!opts_.authorize || opts_.authorize(token));
  if (!ok) WriteAnswer(w, Answer::Json("{\"error\":\"unauthorized\"}", 401));
  return ok;
}

void DMSDouble::ScriptDevice(Answer a) {
  std::lock_guard lk(mu_);
  device_answer_ = std::move(a);
}
void DMSDouble::ScriptCapabilities(Answer a) {
  std::lock_guard lk(mu_);
  caps_answer_ = std::move(a);
}
void DMSDouble::ScriptChannels(std::optional<Answer> a) {
  std::lock_guard lk(mu_);
  channels_answer_ = std::move(a);
}
void DMSDouble::SetChannels(std::string body) {
  std::lock_guard lk(mu_);
  opts_.channels = std::move(body);
}
std::vector<std::string> DMSDouble::Devices() const {
  std::lock_guard lk(mu_);
  return devices_;
}
std::vector<std::string> DMSDouble::Capabilities() const {
  std::lock_guard lk(mu_);
  return caps_;
}
int DMSDouble::ChannelRequests() const {
  std::lock_guard lk(mu_);
  return channel_requests_;
}

}  // namespace vexo::fakes
